/*
 * Tests fileNameFor and RotatingFileWriter against a real scratch folder: stamped names, opening
 * on the first line behind a relative link, size-based rotation, header hooks, the clean-up
 * listing and default clean-up, failed openings, sudo ownership and a full disk. Each writer gets
 * a stepping fake clock, so each opening reads a later stamp and the expected file names are
 * fixed. The fixture pins the umask and uses 100 backups, so modes are predictable and the default
 * clean-up deletes nothing. Tests needing root skip themselves otherwise.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "libs/loglib/writer.h"
#include "libs/utilz/testing/privatens.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd::loglib {
namespace {

using pd::testing::ReadFile;
using pd::testing::ScratchDir;
using pd::testing::WriteFile;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2025-03-04 09:15:02 UTC
const system_clock::time_point kT0 = system_clock::time_point(seconds(1741079702));

// A clock that moves on by `step` at every reading.
std::function<system_clock::time_point()> steppingClock(seconds step) {
  // The time point sits behind a shared_ptr, so every copy of the returned function advances one
  // clock. The first reading gives kT0 and each later one is `step` further on; with a zero step
  // every opening gets the same file name.
  auto t = std::make_shared<system_clock::time_point>(kT0);
  return [t, step] {
    auto now = *t;
    *t += step;
    return now;
  };
}

// Returns the link text as stored, folder part included, so a bare file name in the result shows
// the writer made a relative link.
std::string linkTarget(const std::string& link) {
  char buf[512];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Sorted so ElementsAre checks do not depend on the order readdir returns.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// lstat reads the owner of a symlink itself, not of its target; "missing" keeps a failed lookup
// comparable as text.
std::string ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

// With a limit of 100, one line (60) stays under it, two (120) pass it, so rotation follows the
// second line.
const std::string kLine60(59, 'x');  // plus the line feed: 60 bytes

class FileWriterTest : public ::testing::Test {
 protected:
  // A fixed umask keeps the mode checks independent of the environment running the tests.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // A backups count of 100 is far above the few files any test here creates, so default clean-up
  // never removes one.
  std::shared_ptr<RotatingFileWriter> make(int64_t max_size, seconds step,
                                           std::string sub = "logs/pd-setup.jsonl") {
    FileWriterOptions o;
    o.link_name = dir_ / sub;
    o.max_size = max_size;
    o.backups = 100;
    o.now = steppingClock(step);
    return RotatingFileWriter::Make(o);
  }

  ScratchDir dir_;
  mode_t oldMask_ = 0;
};

// The extension starts at the last dot of the file name only: a dot in the folder ("a.b/") gives
// no extension, and "x.tar.gz" keeps just ".gz" after the stamp.
TEST(FileNames, StampGoesBeforeTheExtension) {
  EXPECT_EQ(fileNameFor("/l/pd-setup.jsonl", kT0, false), "/l/pd-setup.2025-03-04T09-15-02.jsonl");
  EXPECT_EQ(fileNameFor("a.b/log", kT0, false), "a.b/log.2025-03-04T09-15-02");
  EXPECT_EQ(fileNameFor("x.tar.gz", kT0, false), "x.tar.2025-03-04T09-15-02.gz");
}

TEST_F(FileWriterTest, FirstLineOpensStampedFileBehindARelativeLink) {
  auto w = make(0, seconds(1));
  // Make alone touches nothing on disk; the folder appears only when the first line opens a file.
  EXPECT_FALSE(pd::testing::Exists(dir_ / "logs"));  // nothing before the first line
  ASSERT_TRUE(w->WriteEntry(SeverityInfo, "{}\n").ok());
  // Close waits for the background job, so the link exists once it returns.
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(linkTarget(dir_ / "logs/pd-setup.jsonl"), "pd-setup.2025-03-04T09-15-02.jsonl");
  EXPECT_EQ(ReadFile(dir_ / "logs/pd-setup.jsonl"), "{}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ / "logs/pd-setup.2025-03-04T09-15-02.jsonl").c_str(), &st), 0);
  // The folder is created with 0755 and the file with the writer's mode, both under the fixture's
  // umask.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Trace: the clock reads kT0 for the first opening; line two brings the count to 120 > 100, so the
// next opening reads kT0+1s and line three goes there.
TEST_F(FileWriterTest, RotatesAfterTheWriteThatPassesTheLimit) {
  auto w = make(100, seconds(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->WriteEntry(SeverityInfo, kLine60 + "\n").ok());
  ASSERT_TRUE(w->Close().ok());
  const std::string first = dir_ / "logs/pd-setup.2025-03-04T09-15-02.jsonl";
  const std::string second = dir_ / "logs/pd-setup.2025-03-04T09-15-03.jsonl";
  EXPECT_EQ(ReadFile(first), kLine60 + "\n" + kLine60 + "\n");
  EXPECT_EQ(ReadFile(second), kLine60 + "\n");
  EXPECT_EQ(linkTarget(dir_ / "logs/pd-setup.jsonl"), "pd-setup.2025-03-04T09-15-03.jsonl");
}

// With a zero step the rotation reopens the same name; O_APPEND adds to it instead of truncating,
// and a second writer in the same second does the same, so only one stamped file exists.
TEST_F(FileWriterTest, OpeningsInTheSameSecondAppendToOneFile) {
  const std::string file = dir_ / "logs/pd-setup.2025-03-04T09-15-02.jsonl";
  auto w = make(100, seconds(0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->WriteEntry(SeverityInfo, kLine60 + "\n").ok());
  ASSERT_TRUE(w->Close().ok());
  auto again = make(100, seconds(0));  // a second run in the same second
  ASSERT_TRUE(again->WriteEntry(SeverityInfo, "{}\n").ok());
  ASSERT_TRUE(again->Close().ok());
  EXPECT_EQ(ReadFile(file), kLine60 + "\n" + kLine60 + "\n" + kLine60 + "\n{}\n");
  EXPECT_THAT(dirNames(dir_ / "logs"),
              ::testing::ElementsAre("pd-setup.2025-03-04T09-15-02.jsonl", "pd-setup.jsonl"));
  EXPECT_EQ(linkTarget(dir_ / "logs/pd-setup.jsonl"), "pd-setup.2025-03-04T09-15-02.jsonl");
}

TEST_F(FileWriterTest, HeaderStartsEveryFileAndCountsTowardsTheLimit) {
  auto w = make(100, seconds(1));
  std::vector<std::string> opened;
  w->SetHeaderHook([&](const std::string& path) {
    opened.push_back(path);
    return std::string("#header 50 bytes.........................(padded)\n");
  });
  ASSERT_TRUE(w->WriteEntry(SeverityInfo, kLine60 + "\n").ok());  // 110 bytes: rotate
  ASSERT_TRUE(w->WriteEntry(SeverityInfo, "{}\n").ok());
  ASSERT_TRUE(w->RotateNow().ok());
  ASSERT_TRUE(w->Close().ok());
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(ReadFile(opened[0]).substr(0, 8), "#header ");
  EXPECT_EQ(ReadFile(opened[1]), "#header 50 bytes.........................(padded)\n{}\n");
  EXPECT_EQ(linkTarget(dir_ / "logs/pd-setup.jsonl"), std::filesystem::path(opened[2]).filename());
}

// Of the files made here only the .gz and the plain stamped file are candidates: the error file,
// another stem, a name ending ".gz.tmp" and ".txt" are all left out.
TEST_F(FileWriterTest, CleanerGetsTheOwnFilesOldestFirst) {
  std::filesystem::create_directories(dir_ / "logs");
  // Files that are not candidates, and two older candidates.
  for (const char* n : {"pd-setup.error.jsonl", "other.2020-01-01T00-00-00.jsonl",
                        "pd-setup.2020-01-01T00-00-00.jsonl.gz.tmp", "pd-setup.txt"}) {
    WriteFile(dir_ / "logs/" + n, "x");
  }
  WriteFile(dir_ / "logs/pd-setup.2020-01-02T00-00-00.jsonl.gz", "gz");
  WriteFile(dir_ / "logs/pd-setup.2020-01-01T00-00-00.jsonl", "old");
  // Gives the .gz file an older modification time than the plain file, so mtime order differs from
  // name order and the expected list shows mtime wins; the live file, just written, comes last.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (dir_ / "logs/pd-setup.2020-01-02T00-00-00.jsonl.gz").c_str(), times, 0);
  times[0].tv_sec = times[1].tv_sec = 2000;
  ::utimensat(AT_FDCWD, (dir_ / "logs/pd-setup.2020-01-01T00-00-00.jsonl").c_str(), times, 0);

  FileWriterOptions o;
  o.link_name = dir_ / "logs/pd-setup.jsonl";
  o.backups = 7;
  o.now = steppingClock(seconds(1));
  std::vector<std::string> calls;
  o.cleaner = [&](const std::string& link, int backups, const std::vector<DirEntry>& list) {
    std::string c = link + " " + std::to_string(backups) + ":";
    // The live file's size depends on whether its line was written out yet.
    for (const auto& e : list) {
      c += " " + e.name;
      if (e.name != "pd-setup.2025-03-04T09-15-02.jsonl") c += "/" + std::to_string(e.size);
    }
    calls.push_back(c);
  };
  auto w = RotatingFileWriter::Make(o);
  ASSERT_TRUE(w->WriteEntry(SeverityInfo, "{}\n").ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_THAT(calls,
              ::testing::ElementsAre(o.link_name + " 7: pd-setup.2020-01-02T00-00-00.jsonl.gz/2"
                                                   " pd-setup.2020-01-01T00-00-00.jsonl/3"
                                                   " pd-setup.2025-03-04T09-15-02.jsonl"));
}

// Openings come faster than the background task starts, so the task for the
// first file may run when newer files exist; it must still keep the newest.
// Repeated, since that order depends on the scheduler. Files are ordered by
// whole-second modification times, and a round that ran into the next second
// could rightly swap two neighbours, so each round starts early in a second
// (but not in its first milliseconds: file times come from a coarser clock
// that may still show the second before).
TEST_F(FileWriterTest, WithoutCleanerKeepsTheNewestBackupsPlusOne) {
  using std::chrono::milliseconds;
  for (int round = 0; round < 30; ++round) {
    // Rounds are aligned within a second so all seven files share one mtime second and their order
    // falls back to their names.
    auto into = system_clock::now().time_since_epoch() % seconds(1);
    if (into < milliseconds(50) || into > milliseconds(800)) {
      std::this_thread::sleep_for(seconds(1) - into + milliseconds(50));
    }
    FileWriterOptions o;
    std::string dir = dir_ / ("r" + std::to_string(round));
    o.link_name = dir + "/pd.jsonl";
    // A limit of 1 rotates after every line: six lines make seven openings stamped kT0 through
    // kT0+6s, and backups 2 keeps the newest three.
    o.max_size = 1;
    o.backups = 2;
    o.now = steppingClock(seconds(1));
    auto w = RotatingFileWriter::Make(o);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(w->WriteEntry(SeverityInfo, "{}\n").ok());
    ASSERT_TRUE(w->Close().ok());
    // Six lines opened seven files; the last (empty) one is current.
    ASSERT_THAT(dirNames(dir), ::testing::ElementsAre("pd.2025-03-04T09-15-06.jsonl",
                                                      "pd.2025-03-04T09-15-07.jsonl",
                                                      "pd.2025-03-04T09-15-08.jsonl", "pd.jsonl"))
        << "round " << round;
    // The link must name the newest file even when an earlier opening's job ran after later files
    // existed.
    EXPECT_EQ(linkTarget(o.link_name), "pd.2025-03-04T09-15-08.jsonl");
  }
}

// makeDirs fails with ENOTDIR because "logs" is a plain file; the opening fails before the line is
// appended, so "lost" is dropped and fd stays closed.
TEST_F(FileWriterTest, UnopenableFileLosesTheLineAndTheNextLineTriesAgain) {
  WriteFile(dir_ / "logs", "a file where the folder should be");
  auto w = make(0, seconds(1));
  Status st = w->WriteEntry(SeverityInfo, "lost\n");
  EXPECT_EQ(st.message(), "mkdir " + (dir_ / "logs") + ": not a directory");
  ::unlink((dir_ / "logs").c_str());
  // With fd still closed, this write tries openNew again and succeeds.
  ASSERT_TRUE(w->WriteEntry(SeverityInfo, "kept\n").ok());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(ReadFile(dir_ / "logs/pd-setup.jsonl"), "kept\n");
}

TEST_F(FileWriterTest, FilesAndLinkGoToTheSudoUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct env {
    const char* uid;
    const char* gid;
    std::string want;
  };
  // Cases: valid ids give the files to 65534; unset variables keep root; "0" is rejected by
  // parseID; an empty gid fails parsing, so nothing changes.
  for (const env& e : {env{"65534", "65534", "65534:65534"}, env{nullptr, nullptr, "0:0"},
                       env{"0", "0", "0:0"}, env{"65534", "", "0:0"}}) {
    ScratchDir d;
    if (e.uid) {
      setenv("SUDO_UID", e.uid, 1);
      setenv("SUDO_GID", e.gid, 1);
    }
    FileWriterOptions o;
    o.link_name = d / "pd-setup.jsonl";
    auto w = RotatingFileWriter::Make(o);
    ASSERT_TRUE(w->WriteEntry(SeverityInfo, "{}\n").ok());
    ASSERT_TRUE(w->Close().ok());
    unsetenv("SUDO_UID");
    unsetenv("SUDO_GID");
    // ownerOf uses lstat here, so this checks the lchown of the link rather than its target.
    EXPECT_EQ(ownerOf(d / "pd-setup.jsonl"), e.want);  // the link itself
    EXPECT_EQ(ownerOf(w->CurrentPath()), e.want);
  }
}

// Fills a 64 KiB tmpfs: writes fail while the disk is full, every line that
// made it to disk is whole, and writing resumes once there is room again.
TEST(FileWriterFullDisk, KeepsWholeLinesAndRecovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScratchDir d;
  std::string report = pd::testing::InPrivateNamespace({}, [&] {
    if (::mount("tmpfs", d.path().c_str(), "tmpfs", 0, "size=64k") != 0)
      return std::string("mount");
    FileWriterOptions o;
    o.link_name = d / "pd.jsonl";
    auto w = RotatingFileWriter::Make(o);
    // Each line is 309 bytes; 400 of them are about 124 KB, well past the 64 KiB tmpfs, so writes
    // must fail partway.
    std::string line = "{\"k\":\"" + std::string(300, 'v') + "\"}\n";
    int failures = 0;
    for (int i = 0; i < 400; ++i) {
      if (!w->WriteEntry(SeverityInfo, line).ok()) ++failures;
      // Flushing after every line writes each one out at once instead of gathering up to 64 KiB
      // first.
      if (!w->Flush().ok()) ++failures;
    }
    std::string out = failures > 0 ? "failed;" : "never failed;";
    std::istringstream in(ReadFile(w->CurrentPath()));
    int whole = 0;
    for (std::string l; std::getline(in, l);) {
      // A line cut off by a failed write would not parse, so every line must be complete JSON.
      if (!nlohmann::json::accept(l)) return out + " broken line";
      ++whole;
    }
    out += whole > 100 ? " lines whole;" : " too few lines;";
    // Emptying the current file frees the tmpfs space so the next write can succeed.
    WriteFile(w->CurrentPath(), "");  // room again
    bool resumed = w->WriteEntry(SeverityInfo, line).ok() && w->Flush().ok();
    out += resumed ? " resumed" : " stuck";
    w->Close();
    return out;
  });
  EXPECT_EQ(report, "failed; lines whole; resumed");
}

}  // namespace
}  // namespace pd::loglib
