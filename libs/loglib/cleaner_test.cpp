/*
 * Tests for the log cleaner and its helpers. CleanerTest creates files in a test directory and
 * builds a listing in creation order, then runs cleanLogFiles on it and checks what `outcome_`
 * records and which names remain. The suites cover the count, size and age limits, the files that
 * are never touched, ordering by chain, compression with gzip, reading a file's first line, time
 * stamps from names and SOA lines, and how tryGzipFile behaves when a write fails or a link has
 * been planted.
 */
#include "libs/loglib/cleaner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "libs/loglib/chainmac.h"
#include "libs/loglib/testdir.h"

namespace pd::loglib {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Builds an SOA first line for chain `id` at `seq`. Seq 0 passes an empty string as the last
// soaSignable argument and any other seq passes 64 'a' characters; kSegmentStart is then appended
// as its MAC member.
std::string soaLine(const std::string& id, uint64_t seq, const std::string& time) {
  std::string line = soaSignable(time, "pd-setup", id, seq, seq ? std::string(64, 'a') : "");
  appendMACMember(&line, kSegmentStart);
  return line;
}

// An unsigned JSON line. Its "time" is the same in every file, so any ordering in these tests
// comes from name stamps or SOA lines.
std::string plainLine(std::string_view comment) {
  return R"({"time":"2025-03-04 09:15:02.118","level":"info","service":"pd-setup","comment":")" +
         std::string(comment) + "\"}\n";
}

// Returns the command's output, or "exit <code>" when it fails, so a comparison against the
// expected output also fails when the command itself failed.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  return rc == 0 ? out : "exit " + std::to_string(rc);
}

// With the defaults the chain ID is empty, so no signer segment is protected and only `target` is.
liveFiles liveAt(std::string target, std::string chainID = "", uint64_t seq = 0) {
  return liveFiles{std::move(target), std::move(chainID), seq};
}

class CleanerTest : public ::testing::Test {
 protected:
  // Creates the file and lists it (listing order is the order of creation).
  void add(const std::string& name, const std::string& content) {
    dir_.write(name, content);
    // The listed size is the content length, which is what the total-size cap adds up.
    listing_.push_back({name, static_cast<int64_t>(content.size()), {}});
  }

  // Points the settings at the test directory and returns the names left there, so a test can
  // check both what was removed and what survived.
  std::set<std::string> run(retentionSettings s, liveFiles live = {},
                            system_clock::time_point now = system_clock::now()) {
    s.logDir = dir_.path();
    cleanLogFiles(s, listing_, live, now, &outcome_);
    return dir_.names();
  }

  testDir dir_;
  std::vector<DirEntry> listing_;
  retentionOutcome outcome_;
};

TEST_F(CleanerTest, CountLimitDeletesTheOldestUnprotectedFiles) {
  for (int i = 1; i <= 8; ++i) add("pd.2025-03-0" + std::to_string(i) + "T00-00-00.jsonl", "x\n");
  retentionSettings s;
  s.maxFilesToKeep = 5;
  // Eight files with a limit of five: the newest is the link target, five older ones are kept and
  // the two oldest go, which leaves six.
  auto left = run(s, liveAt("pd.2025-03-08T00-00-00.jsonl"));
  EXPECT_THAT(outcome_.removed,
              ElementsAre("pd.2025-03-01T00-00-00.jsonl", "pd.2025-03-02T00-00-00.jsonl"));
  EXPECT_EQ(left.size(), 6u);
}

TEST_F(CleanerTest, KeepZeroLeavesOnlyProtectedFiles) {
  add("pd.2025-03-01T00-00-00.jsonl", soaLine("c1", 4, "2025-03-01 00:00:00.000"));  // live
  add("pd.2025-03-02T00-00-00.jsonl", "");                                           // empty
  add("pd.2025-03-03T00-00-00.jsonl", plainLine("old"));
  add("pd.2025-03-04T00-00-00.jsonl", plainLine("target"));  // link target
  add("pd.2025-03-05T00-00-00.jsonl", plainLine("old"));
  add("pd.2025-03-06T00-00-00.jsonl", plainLine("newest"));
  // Default settings keep zero older files. Only the live segment (c1 at seq 4), the empty file,
  // the link target and the newest name survive.
  auto left = run({}, liveAt("pd.2025-03-04T00-00-00.jsonl", "c1", 4));
  EXPECT_THAT(left,
              UnorderedElementsAre("pd.2025-03-01T00-00-00.jsonl", "pd.2025-03-02T00-00-00.jsonl",
                                   "pd.2025-03-04T00-00-00.jsonl", "pd.2025-03-06T00-00-00.jsonl"));
}

TEST_F(CleanerTest, EmptyFilesCountButAreNeverTouched) {
  add("pd.2025-03-01T00-00-00.jsonl", "");
  add("pd.2025-03-02T00-00-00.jsonl", plainLine("a"));
  add("pd.2025-03-03T00-00-00.jsonl", plainLine("b"));
  retentionSettings s;
  s.maxFilesToKeep = 1;
  s.gzipOnRotation = true;
  // Three files, keep one older: the empty file still counts, so the next one goes.
  auto left = run(s);
  EXPECT_THAT(outcome_.removed, ElementsAre("pd.2025-03-02T00-00-00.jsonl"));
  EXPECT_THAT(left,
              UnorderedElementsAre("pd.2025-03-01T00-00-00.jsonl", "pd.2025-03-03T00-00-00.jsonl"));
  EXPECT_TRUE(outcome_.compressed.empty());
}

// Sizes are 101, 101, 101 and 501 bytes, 804 in total. Removing the oldest gives 703, still over
// 650, and removing the next gives 602, so exactly two files go.
TEST_F(CleanerTest, TotalSizeCapDeletesOldestUntilUnderTheCap) {
  add("pd.2025-03-01T00-00-00.jsonl", std::string(100, 'a') + "\n");
  add("pd.2025-03-02T00-00-00.jsonl", std::string(100, 'b') + "\n");
  add("pd.2025-03-03T00-00-00.jsonl", std::string(100, 'c') + "\n");
  add("pd.2025-03-04T00-00-00.jsonl", std::string(500, 'd') + "\n");  // newest, protected
  retentionSettings s;
  s.maxFilesToKeep = 100;
  s.maxTotalBytes = 650;
  auto left = run(s);
  EXPECT_THAT(outcome_.removed,
              ElementsAre("pd.2025-03-01T00-00-00.jsonl", "pd.2025-03-02T00-00-00.jsonl"));
  // Even a cap below the newest file's size never deletes it.
  s.maxTotalBytes = 10;
  // The first run deleted the two oldest files, so they are dropped from the listing before the
  // second run.
  listing_.erase(listing_.begin(), listing_.begin() + 2);
  left = run(s);
  EXPECT_THAT(left, ElementsAre("pd.2025-03-04T00-00-00.jsonl"));
}

TEST_F(CleanerTest, AgeLimitUsesTheSuccessorsStart) {
  // Age is judged by when a file's successor began. A successor that began 72 hours before `now`
  // is over the 24-hour limit, one that began 12 hours before is not, and a successor with no time
  // keeps its predecessor.
  auto now = system_clock::from_time_t(1741046400);  // 2025-03-04 00:00:00 UTC
  add("a-nostamp.jsonl", plainLine("kept: its successor has no time"));
  add("b-nostamp.jsonl", plainLine("goes: its successor began 3 days ago"));
  add("pd.2025-03-01T00-00-00.jsonl", plainLine("goes: its successor began 2 days ago"));
  add("pd.2025-03-02T00-00-00.jsonl", plainLine("kept: its successor began 12 hours ago"));
  add("pd.2025-03-03T12-00-00.jsonl", plainLine("newest: never deleted for age"));
  retentionSettings s;
  s.maxFilesToKeep = 100;
  s.maxAge = hours(24);
  run(s, {}, now);
  EXPECT_THAT(outcome_.removed, ElementsAre("b-nostamp.jsonl", "pd.2025-03-01T00-00-00.jsonl"));
}

TEST_F(CleanerTest, ChainFilesGoInSequenceOrderPlacedByChainStart) {
  // Name stamps disagree with the chain order; the chain began before the
  // unsigned file.
  add("pd.2025-03-09T00-00-00.jsonl", soaLine("c1", 0, "2025-03-01 00:00:00.000"));
  add("pd.2025-03-07T00-00-00.jsonl", soaLine("c1", 2, "2025-03-03 00:00:00.000"));
  add("pd.2025-03-08T00-00-00.jsonl", soaLine("c1", 1, "2025-03-02 00:00:00.000"));
  add("pd.2025-03-05T00-00-00.jsonl", plainLine("unsigned"));
  add("pd.2025-03-10T00-00-00.jsonl", soaLine("c1", 3, "2025-03-04 00:00:00.000"));
  retentionSettings s;
  s.maxFilesToKeep = 0;
  s.gzipOnRotation = true;
  // The live signer is at seq 2 and the link target holds seq 3, so both survive. Seq 0 and seq 1
  // go in sequence order, and then the unsigned file goes, because the chain's start comes before
  // that file's name stamp.
  run(s, liveAt("pd.2025-03-10T00-00-00.jsonl", "c1", 2));
  EXPECT_THAT(outcome_.removed,
              ElementsAre("pd.2025-03-09T00-00-00.jsonl", "pd.2025-03-08T00-00-00.jsonl",
                          "pd.2025-03-05T00-00-00.jsonl"));
  EXPECT_TRUE(outcome_.compressed.empty());  // what is left is all protected
}

TEST_F(CleanerTest, CompressesKeptFilesAndReadsThemBackThroughGzip) {
  std::string first = soaLine("c1", 0, "2025-03-01 00:00:00.000");
  std::string body;
  for (int i = 0; i < 2000; ++i) body += plainLine("line " + std::to_string(i));
  add("pd.2025-03-01T00-00-00.jsonl", first + body);
  add("pd.2025-03-02T00-00-00.jsonl", soaLine("c1", 1, "2025-03-02 00:00:00.000"));
  add("pd.2025-03-03T00-00-00.jsonl", plainLine("newest"));
  retentionSettings s;
  s.maxFilesToKeep = 10;
  s.gzipOnRotation = true;
  auto left = run(s);
  EXPECT_THAT(left, UnorderedElementsAre("pd.2025-03-01T00-00-00.jsonl.gz",
                                         "pd.2025-03-02T00-00-00.jsonl.gz",
                                         "pd.2025-03-03T00-00-00.jsonl"));
  std::string gz = dir_.path() + "/pd.2025-03-01T00-00-00.jsonl.gz";
  // "ok" appears only when gzip -t succeeds, which checks that the archive is complete.
  EXPECT_EQ(shell("gzip -t " + gz + " && echo ok"), "ok\n");
  EXPECT_EQ(shell("zcat " + gz), first + body);

  // The first line is read through decompression, so a compressed chain file keeps its place in
  // the chain.
  retentionEntry e = readRetentionEntry(dir_.path(), "pd.2025-03-01T00-00-00.jsonl.gz", 0);
  EXPECT_TRUE(e.isSigned);
  EXPECT_EQ(e.chainID, "c1");

  // A second run orders the compressed chain files and compresses nothing again.
  listing_ = {{"pd.2025-03-01T00-00-00.jsonl.gz", 1, {}},
              {"pd.2025-03-02T00-00-00.jsonl.gz", 1, {}},
              {"pd.2025-03-03T00-00-00.jsonl", 1, {}}};
  s.maxFilesToKeep = 1;
  run(s);
  EXPECT_THAT(outcome_.removed, ElementsAre("pd.2025-03-01T00-00-00.jsonl.gz"));
  EXPECT_TRUE(outcome_.compressed.empty());
}

TEST_F(CleanerTest, ReadsTheFirstLineOfEachKindOfFile) {
  std::string soa = soaLine("c7", 12, "2025-03-01 00:00:00.000");
  dir_.write("soa.jsonl", soa + plainLine("x"));
  dir_.write("empty.jsonl", "");
  dir_.write("badheader.jsonl.gz", "not gzip at all\n");
  dir_.write("emptygz.jsonl.gz", "");
  std::string noV = soa;
  // Empties the version member, which must make the line count as unsigned rather than as an SOA
  // line.
  noV.replace(noV.find("\"chain_v\":\"2\""), 13, "\"chain_v\":\"\"");
  dir_.write("nov.jsonl", noV);
  std::string badSeq = soa;
  badSeq.replace(badSeq.find("\"12\""), 4, "\"1x\"");
  dir_.write("badseq.jsonl", badSeq);
  // The SOA line starts beyond startLineLimit, so no first line is found within the limit: the
  // file is neither empty nor signed.
  dir_.write("long.jsonl", std::string(startLineLimit, 'x') + soa);

  struct Case {
    const char* name;
    bool empty, isSigned;
  } cases[] = {
      {"soa.jsonl", false, true},          {"empty.jsonl", true, false},
      {"badheader.jsonl.gz", true, false}, {"emptygz.jsonl.gz", true, false},
      {"nov.jsonl", false, false},         {"badseq.jsonl", false, false},
      {"long.jsonl", false, false},        {"missing.jsonl", false, false},
  };
  for (const Case& c : cases) {
    retentionEntry e = readRetentionEntry(dir_.path(), c.name, 5);
    EXPECT_EQ(e.empty, c.empty) << c.name;
    EXPECT_EQ(e.isSigned, c.isSigned) << c.name;
    // The size is taken from the argument and is never measured.
    EXPECT_EQ(e.size, 5) << c.name;
  }
  retentionEntry e = readRetentionEntry(dir_.path(), "soa.jsonl", 0);
  EXPECT_EQ(e.chainID, "c7");
  EXPECT_EQ(e.seq, 12u);
  EXPECT_EQ(e.start, "2025-03-01 00:00:00.000");
}

TEST(CleanerTimeTest, NameStampsAndStartTimes) {
  EXPECT_EQ(nameTime("pd-setup.2025-03-04T09-15-02.jsonl.gz"), "2025-03-04 09:15:02");
  EXPECT_EQ(nameTime("pd-setup.jsonl"), "");
  retentionEntry e;
  e.name = "x.2025-03-04T09-15-02.jsonl";
  // Unsigned, so the stamp in the name is used, read as UTC because localTime is false.
  EXPECT_EQ(began(e, false), system_clock::from_time_t(1741079702));
  e.isSigned = true;
  e.start = "2025-03-04 09:15:03.250";
  // Signed, so the SOA time wins, milliseconds included.
  EXPECT_EQ(began(e, false),
            system_clock::from_time_t(1741079703) + std::chrono::milliseconds(250));
  e.start = "garbage";  // falls back to the name
  EXPECT_EQ(began(e, false), system_clock::from_time_t(1741079702));
  e.name = "x.jsonl";
  EXPECT_FALSE(began(e, false).has_value());
}

TEST(TryGzipFileTest, FailingPartWayLeavesTheSourceAndNoGzip) {
  testDir dir;
  // One MiB of random bytes that gzip cannot shrink, so the compressed output is sure to pass the
  // 64 KiB file-size limit.
  std::string data(1 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());  // incompressible
  dir.write("big.jsonl", data);
  std::string path = dir.path() + "/big.jsonl";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes beyond 64 KiB fail with EFBIG in this child only.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{65536, 65536};
    setrlimit(RLIMIT_FSIZE, &lim);
    tryGzipFile(path);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Only the source remains, with no ".gz" and no ".gz.tmp" left behind, and its bytes are
  // unchanged.
  EXPECT_THAT(dir.names(), ElementsAre("big.jsonl"));
  EXPECT_EQ(dir.read("big.jsonl"), data);

  tryGzipFile(path);  // without the limit it succeeds
  EXPECT_THAT(dir.names(), ElementsAre("big.jsonl.gz"));
  EXPECT_EQ(shell("zcat " + path + ".gz"), data);
}

TEST(TryGzipFileTest, FollowsNoPlantedLinks) {
  testDir dir;
  dir.write("victim", "precious");
  dir.write("a.jsonl", "line\n");
  // A link planted at the temporary name and a source that is itself a link: neither call may
  // write through a link or produce a ".gz", and both links stay where they are.
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("a.jsonl.gz.tmp").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("b.jsonl").c_str()), 0);
  tryGzipFile(dir.file("a.jsonl"));
  tryGzipFile(dir.file("b.jsonl"));
  EXPECT_EQ(dir.read("victim"), "precious");
  EXPECT_THAT(dir.names(), UnorderedElementsAre("victim", "a.jsonl", "a.jsonl.gz.tmp", "b.jsonl"));
}

}  // namespace
}  // namespace pd::loglib
