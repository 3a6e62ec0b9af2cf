// Signed and W3C log files written through whole writer chains: the logger's
// own configuration, and a chain under load with rotation and retention.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "libs/loglib/asyncwriter.h"
#include "libs/loglib/chainverify.h"
#include "libs/loglib/cleaner.h"
#include "libs/loglib/options.h"
#include "libs/loglib/signingwriter.h"
#include "libs/loglib/testdir.h"

namespace pd::loglib {
namespace {

using ::testing::SizeIs;

const std::string kKey = "load-test-secret";

std::vector<chainFile> readAll(const testDir& dir, std::string_view prefix) {
  std::vector<chainFile> files;
  for (const std::string& name : dir.names()) {
    if (name.rfind(prefix, 0) != 0 || name.find(".jsonl") == std::string::npos) continue;
    std::string path = dir.file(name);
    char buf[1];
    if (readlink(path.c_str(), buf, sizeof buf) >= 0) continue;  // the current-file link
    chainFile f{name, {}};
    EXPECT_TRUE(readLogFile(path, &f.data).ok()) << name;
    files.push_back(std::move(f));
  }
  return files;
}

TEST(ChainLogTest, FileLoggerWritesAVerifiableChainWithCheckpoints) {
  testDir dir;
  std::mutex mu;
  std::vector<ChainAnchor> anchors;
  FileOptions fo;
  fo.LogDir = dir.path();
  fo.MaxFilesToKeep = 100;
  fo.MaxSizeInBytes = 2000;  // several segments, in one file or several
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(New("pd-setup",
                  {OptDestination(DstFile), OptFileOptions(fo), OptChainSecret(kKey),
                   OptChainAnchorSink([&](const ChainAnchor& a) {
                     std::lock_guard lock(mu);
                     anchors.push_back(a);
                   })},
                  &log)
                  .ok());
  for (int i = 0; i < 100; ++i) {
    log->Inf().Svc("installer").Fn("Install").Str("step", std::to_string(i)).Write();
  }
  ASSERT_TRUE(log->Close().ok());

  auto files = readAll(dir, "pd-setup.");
  ASSERT_FALSE(files.empty());
  verifyReport r;
  verifyChains(kKey, files, anchors, &r);
  ASSERT_TRUE(r.ok());
  ASSERT_THAT(r.chains, SizeIs(1));
  EXPECT_GT(r.chains[0].lastSeq, 3u);
  EXPECT_EQ(r.chains[0].lines, 101 + r.chains[0].lastSeq);  // entries plus one SOA per segment
  // One final checkpoint per segment, the last one from Close.
  ASSERT_THAT(anchors, SizeIs(r.chains[0].segments));
  EXPECT_EQ(anchors.back().Seq, r.chains[0].lastSeq);
  EXPECT_TRUE(anchors.back().Final);
}

TEST(ChainLogTest, W3CFileLoggerWritesHeaderAndAccessRecords) {
  testDir dir;
  FileOptions fo;
  fo.LogDir = dir.path();
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(
      New("pd-setup", {OptDestination(DstFile), OptFileOptions(fo), OptFormatW3C(true)}, &log)
          .ok());
  log->Inf()
      .CliIP("10.0.0.1")
      .User("ann")
      .SrvIP("10.0.0.2")
      .SrvPort(8883)
      .Mtd("GET")
      .Str("path", "/a b")
      .Status(200)
      .Sess("s1")
      .Proto("HTTP/1.1")
      .Comment("say \"hi\"")
      .Write();
  ASSERT_TRUE(log->Close().ok());

  char target[256] = {};
  ASSERT_GT(readlink(dir.file("pd-setup.log").c_str(), target, sizeof target - 1), 0);
  std::string text = dir.read(target);
  static const std::regex want(
      "#pd-setup\r\n#Version: 1\\.0\r\n#Date: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\r\n"
      "#Fields: date time c-ip [^\r\n]* x-comment\r\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 10\\.0\\.0\\.1 ann 10\\.0\\.0\\.2 8883 GET /a\\+b "
      "- "
      "200 - - - - - s1 HTTP/1\\.1 pd-setup - \"say \"\"hi\"\"\"\r\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(ChainLogTest, ChainRequiredRefusesW3CAndOtherwiseSigningIsDropped) {
  testDir dir;
  FileOptions fo;
  fo.LogDir = dir.path();
  std::shared_ptr<Logger> log;
  Status s = New("x",
                 {OptDestination(DstFile), OptFileOptions(fo), OptFormatW3C(true),
                  OptChainSecret(kKey), OptChainRequired(true)},
                 &log);
  EXPECT_EQ(s.message(), "chain signature is not supported with W3C format");
  ASSERT_TRUE(
      New("x",
          {OptDestination(DstFile), OptFileOptions(fo), OptFormatW3C(true), OptChainSecret(kKey)},
          &log)
          .ok());
  log->Inf().Str("path", "/").Write();
  ASSERT_TRUE(log->Close().ok());
  char target[256] = {};
  ASSERT_GT(readlink(dir.file("x.log").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(dir.read(target).find("chain_init"), std::string::npos);
}

// Four threads log through a chain-signed rotating file writer that starts a
// new file every 64 KiB, with gzip retention keeping few files. Every second
// of the writer's clock is a new file name, so each rotation is a new file.
TEST(ChainLogLoadTest, RetentionKeepsAnUnbrokenTailOfEveryThread) {
  constexpr int kThreads = 4, kLines = 3000;
  testDir dir;
  std::atomic<int64_t> tick{1741046400};
  retentionSettings rs;
  rs.logDir = dir.path();
  rs.maxFilesToKeep = 6;
  rs.gzipOnRotation = true;
  std::shared_ptr<signingWriter> signer;
  std::atomic<int> cleanerRuns{0};

  FileWriterOptions fo;
  fo.link_name = dir.file("pd-setup.jsonl");
  fo.max_size = 64 * 1024;
  fo.backups = rs.maxFilesToKeep;
  fo.now = [&] { return std::chrono::system_clock::from_time_t(tick++); };
  fo.cleaner = [&](const std::string& link, int, const std::vector<DirEntry>& entries) {
    retentionOutcome out;
    runCleaner(rs, signer.get(), link, entries, &out);
    ++cleanerRuns;
  };
  auto fw = RotatingFileWriter::Make(std::move(fo));
  signerOptions so;
  so.secret = kKey;
  so.serviceName = "pd-setup";
  signer = std::make_shared<signingWriter>(fw, so);
  signer->writeSOAToInner();
  fw->SetHeaderHook([weak = std::weak_ptr<signingWriter>(signer)](const std::string&) {
    if (auto s = weak.lock()) s->markRotated();
    return std::string();
  });
  auto async = std::make_shared<AsyncWriter>(signer, 256);

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string line;
      for (int n = 0; n < kLines; ++n) {
        line = R"({"time":"2025-03-04 09:15:02.118","level":"info","service":"pd-setup",)"
               R"("subsystem":"installer","fn":"load","t":")" +
               std::to_string(t) + R"(","n":")" + std::to_string(n) +
               R"(","comment":"a line of about the installer's usual length"})"
               "\n";
        ASSERT_TRUE(async->WriteEntry(SeverityInfo, line).ok());
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(async->Close().ok());  // also waits for the cleaner runs

  auto files = readAll(dir, "pd-setup.");
  EXPECT_GT(cleanerRuns.load(), 1);  // the writer coalesces openings that come in a burst
  verifyReport r;
  verifyChains(kKey, files, {}, &r);
  ASSERT_TRUE(r.ok()) << (r.chains.empty() ? "no chain" : r.chains[0].broken.reason);
  ASSERT_THAT(r.chains, SizeIs(1));
  EXPECT_GT(r.chains[0].firstSeq, 0u);  // retention did delete old segments

  // Kept files hold the newest lines of the chain: for every thread that
  // still has lines (one that finished early may have none left), an unbroken
  // run of numbers that ends with the thread's last line.
  std::map<int, std::vector<int>> seen;
  static const std::regex member(R"re("t":"(\d+)","n":"(\d+)")re");
  for (const chainFile& f : files) {
    for (std::sregex_iterator it(f.data.begin(), f.data.end(), member), end; it != end; ++it) {
      seen[std::stoi((*it)[1])].push_back(std::stoi((*it)[2]));
    }
  }
  ASSERT_FALSE(seen.empty());
  size_t kept = 0;
  for (auto& [t, ns] : seen) {
    kept += ns.size();
    std::sort(ns.begin(), ns.end());
    EXPECT_EQ(ns.back(), kLines - 1) << "thread " << t;
    EXPECT_EQ(ns.back() - ns.front() + 1, static_cast<int>(ns.size())) << "thread " << t;
  }
  EXPECT_EQ(kept + r.chains[0].segments, r.chains[0].lines);
  for (const chainFile& f : files) {
    EXPECT_EQ(f.name.find(".tmp"), std::string::npos) << f.name;
  }
}

}  // namespace
}  // namespace pd::loglib
