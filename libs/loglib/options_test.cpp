/*
 * Exercises the logger built by New(name, options, &out): option validation and its exact error
 * texts, default filling, the console and JSON line formats, reconfiguration, single-file
 * permissions and a multi-threaded run through the rotating file writer. Most tests attach a
 * recordingWriter through OptIOWriter and read back its Lines(). Others cast the returned Logger
 * to logger to read cfg, or read files written into a ScratchDir. Close() always comes before the
 * output is inspected.
 */
#include "libs/loglib/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "libs/loglib/console.h"
#include "libs/loglib/testwriter_test.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd::loglib {
namespace {

using pd::testing::ReadFile;
using pd::testing::ScratchDir;

// Each case breaks one rule, and the error text must match in full. Both an out-of-range
// Destination(8) and a negative Destination(-1) are rejected. Syslog with a network but an empty
// address fails on the address rule, so the checks run in a fixed order. Chain signing is rejected
// here only together with OptChainRequired(true); compare
// ChainSigningIsDroppedQuietlyWhereUnsupported.
TEST(LoggerOptions, ValidationRulesInOrder) {
  auto rec = std::make_shared<recordingWriter>();
  struct Case {
    std::vector<LoggerOption> opts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{OptSeverity(SeverityNone)},
       "severity level must be set, and cannot be set to SeverityNone"},
      {{OptSeverity(Severity(6))}, "severity level must be set to one of the predefined values"},
      {{OptDestination(Destination(8))}, "destination must be set to one of the predefined values"},
      {{OptDestination(Destination(-1))},
       "destination must be set to one of the predefined values"},
      {{OptDestination(DstFile)}, "log directory must be set when logging to file"},
      {{OptDestination(DstSyslog)}, "network must be set when logging to syslog"},
      {{OptDestination(DstSyslog), OptSyslog("udp", "", "t", "")},
       "address must be set when logging to syslog"},
      {{OptDestination(DstIOWriter)},
       "the OptIOWriter setter must be used when logging to custom writer"},
      {{OptDestination(DstSingleFile)},
       "file path must be set when using DstSingleFile; use OptSingleFile"},
      {{OptDestination(DstSyslog), OptSyslog("udp", "127.0.0.1:9", "t", ""), OptChainSecret("k"),
        OptChainRequired(true)},
       "chain signature is not supported with DstSyslog"},
      {{OptDestination(DstIOWriter), OptIOWriter(rec), OptFormatW3C(true), OptChainSecret("k"),
        OptChainRequired(true)},
       "chain signature is not supported with W3C format"},
      {{OptDestination(DstRawWriter)},
       "the OptIOWriter setter must be used when logging to raw writer"},
  };
  for (const auto& c : cases) {
    // A fresh pointer per case, so a null result cannot be left over from the previous case.
    std::shared_ptr<Logger> log;
    Status st = New("x", c.opts, &log);
    EXPECT_EQ(st.message(), c.want);
    EXPECT_EQ(log, nullptr);
  }
}

// With DstFile, passing -1 for files to keep, file size and buffer size yields the defaults: 365
// files, 8388608 bytes and a buffer of 5000.
TEST(LoggerOptions, DefaultsFillOnlyForFileDestination) {
  ScratchDir dir;
  FileOptions fo;
  fo.LogDir = dir.path();
  fo.MaxFilesToKeep = -1;
  fo.MaxSizeInBytes = -1;
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(
      New("x", {OptDestination(DstFile), OptFileOptions(fo), OptBufferSize(-1)}, &log).ok());
  // Internal settings are read by casting to logger, so New must return that concrete type.
  auto* lg = static_cast<logger*>(log.get());
  EXPECT_EQ(lg->cfg.maxFilesToKeep, 365);
  EXPECT_EQ(lg->cfg.maxSizeInBytes, 8388608);
  EXPECT_EQ(lg->cfg.bufferSize, 5000);

  // Without OptDestination the file settings are stored but unused.
  ASSERT_TRUE(New("x", {OptFileOptions(fo)}, &log).ok());
  lg = static_cast<logger*>(log.get());
  EXPECT_EQ(lg->cfg.dest, DstStderr);
  EXPECT_EQ(lg->cfg.maxFilesToKeep, -1);
}

// For syslog, a secret given alone is dropped with no error: neither the config nor the logger
// reports signing as active. Only adding OptChainRequired(true) turns it into the validation error
// tested above.
TEST(LoggerOptions, ChainSigningIsDroppedQuietlyWhereUnsupported) {
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(New("x",
                  {OptDestination(DstSyslog), OptSyslog("udp", "127.0.0.1:9", "t", ""),
                   OptChainSecret("k")},
                  &log)
                  .ok());
  EXPECT_FALSE(static_cast<logger*>(log.get())->cfg.signingRequested());
  EXPECT_FALSE(static_cast<logger*>(log.get())->ChainSignatureActive());
}

// One warning goes to a custom writer in the console format. The first 24 characters are the time,
// 23 for "YYYY-MM-DD hh:mm:ss.mmm" plus a space, which the regex checks. After that come the level
// and " > ", then the logger name as service= and Svc as subsystem=. Numbers are bare and strings
// quoted, with a quote escaped by a backslash and byte 0x01 written as \x01. The line ends in a
// space and a newline.
TEST(LoggerOptions, ConsoleFormatForCustomWriter) {
  auto rec = std::make_shared<recordingWriter>();
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(New("pd-setup", {OptDestination(DstIOWriter), OptIOWriter(rec)}, &log).ok());
  log->Wrn().Svc("installer").Num("n", 3).Str("q", "a\"b\x01").Write();
  log->Close();
  ASSERT_EQ(rec->Lines().size(), 1u);
  static const std::regex time(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  std::string line = rec->Lines()[0];
  ASSERT_TRUE(std::regex_search(line, time)) << line;
  EXPECT_EQ(line.substr(24),
            "WRN > service=\"pd-setup\" subsystem=\"installer\" n=3 q=\"a\\\"b\\x01\" \n");
  EXPECT_EQ(rec->closes, 0);  // a caller's writer is never closed by us
}

TEST(LoggerOptions, ParsedLineKeepsOrderAndRawValues) {
  ParsedEntry e;
  ASSERT_TRUE(parseLine(R"({"time":"t","level":"info","msg":"m","a":"x\u0041\n","b":1.50,)"
                        R"("c":{"d":[1,"}"]},"stack":"s","a":null})"
                        "\n",
                        &e)
                  .ok());
  EXPECT_EQ(e.time, "t");
  EXPECT_EQ(e.level, "info");
  EXPECT_EQ(e.message, "m");
  std::vector<std::string> got;
  for (const auto& m : e.members) got.push_back(m.key + "=" + m.value + (m.is_string ? "s" : ""));
  EXPECT_THAT(got, ::testing::ElementsAre("a=xA\ns", "b=1.50", "c={\"d\":[1,\"}\"]}", "a=null"));
  EXPECT_FALSE(parseLine("not json", &e).ok());
}

// OptMultiWriter gets a copy of each line as parseable JSON, and the primary writer still gets its
// own line.
TEST(LoggerOptions, MultiWriterGetsEveryJSONLine) {
  auto rec = std::make_shared<recordingWriter>();
  auto copy = std::make_shared<recordingWriter>();
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(
      New("x", {OptDestination(DstIOWriter), OptIOWriter(rec), OptMultiWriter(copy)}, &log).ok());
  log->Inf().Str("k", "v").Write();
  log->Close();
  ASSERT_EQ(copy->Lines().size(), 1u);
  EXPECT_TRUE(nlohmann::json::accept(copy->Lines()[0]));
  EXPECT_EQ(rec->Lines().size(), 1u);
}

// A rejected Reconfigure leaves the logger writing through its old writer chain: both entries
// reach rec, the second one after two failed calls.
TEST(LoggerOptions, FailedReconfigureKeepsTheOldChain) {
  auto rec = std::make_shared<recordingWriter>();
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(New("x", {OptDestination(DstRawWriter), OptIOWriter(rec)}, &log).ok());
  log->Inf().Str("n", "1").Write();
  EXPECT_EQ(log->Reconfigure({OptSeverity(SeverityNone)}).message(),
            "severity level must be set, and cannot be set to SeverityNone");
  // The custom writer is not carried over, so a bare Reconfigure fails too.
  EXPECT_EQ(log->Reconfigure({}).message(),
            "the OptIOWriter setter must be used when logging to raw writer");
  log->Inf().Str("n", "2").Write();
  log->Close();
  ASSERT_EQ(rec->Lines().size(), 2u);
  EXPECT_NE(rec->Lines()[1].find("\"n\":\"2\""), std::string::npos);
}

// The first Dbg is below the default threshold and is dropped. The entry opened before Reconfigure
// still writes to a, so a holds exactly one line. After the switch to b at SeverityDebug, the
// second Dbg reaches b.
TEST(LoggerOptions, ReconfigureSwitchesThresholdAndDestination) {
  auto a = std::make_shared<recordingWriter>();
  auto b = std::make_shared<recordingWriter>();
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(New("x", {OptDestination(DstRawWriter), OptIOWriter(a)}, &log).ok());
  log->Dbg().Write();
  LogEntry early = log->Inf();  // opened before: keeps the old chain
  ASSERT_TRUE(log->Reconfigure({OptIOWriter(b), OptSeverity(SeverityDebug)}).ok());
  log->Dbg().Write();
  early.Write();
  log->Close();
  EXPECT_EQ(a->Lines().size(), 1u);
  ASSERT_EQ(b->Lines().size(), 1u);
  EXPECT_NE(b->Lines()[0].find("\"level\":\"debug\""), std::string::npos);
}

// With a umask of 022, a file created with default permissions would be 0644, so the 0600 mode
// shows the logger sets the permissions itself. The missing sub folder is created too. The content
// minus its final newline must be a single JSON document.
TEST(LoggerOptions, SingleFileIsPrivateJSON) {
  ScratchDir dir;
  ::umask(022);
  std::shared_ptr<Logger> log;
  ASSERT_TRUE(
      New("x", {OptDestination(DstSingleFile), OptSingleFile(dir / "sub/one.jsonl")}, &log).ok());
  log->Inf().Str("k", "v").Write();
  ASSERT_TRUE(log->Close().ok());
  std::string text = ReadFile(dir / "sub/one.jsonl");
  EXPECT_TRUE(nlohmann::json::accept(text.substr(0, text.size() - 1)));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub/one.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// 4 threads x 100,000 lines through a file logger rotating every 64 KiB:
// every line on disk exactly once, whole, in per-thread order, and the link
// names the newest file.
TEST(LoggerLoad, EveryLineOnDiskOnceAndInOrder) {
  ScratchDir dir;
  FileOptions fo;
  fo.LogDir = dir.path();
  // The limit is set so high that retention deletes no file during the run; every line written
  // must still be on disk for the count below.
  fo.MaxFilesToKeep = 1000000;
  fo.MaxSizeInBytes = 64 * 1024;
  std::shared_ptr<Logger> log;
  // A queue in front keeps the run short on a busy machine; the hand-off
  // queue's ordering is covered by the AsyncWriter tests.
  ASSERT_TRUE(
      New("load", {OptDestination(DstFile), OptFileOptions(fo), OptBufferSize(8192)}, &log).ok());
#if defined(__SANITIZE_THREAD__)
  constexpr int kThreads = 4, kLines = 20000;  // the race checker is ~10x slower
#else
  constexpr int kThreads = 4, kLines = 100000;
#endif
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets its own copy of t, so every line names its thread and an index i counting
    // up from 0.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The expected text below follows from this call: the logger name becomes service, Svc
        // becomes subsystem and Fn becomes fn, in that order.
        log->Inf().Svc("installer").Fn("load").Num("t", t).Num("i", i).Write();
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(log->Close().ok());

  std::vector<std::string> files;
  // Only the rotated files are collected; the link named after the logger is left out by
  // is_symlink().
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (!e.is_symlink()) files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());  // stamps sort by time
  ASSERT_FALSE(files.empty());
  // readlink adds no terminating NUL, so the buffer starts zeroed and at most 255 bytes are read
  // into it.
  char target[256] = {};
  ASSERT_GT(::readlink((dir / "load.jsonl").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(target, files.back());

  // Lines are checked byte for byte after the time value; JSON-parsing all of
  // them is covered elsewhere and would dominate the run time.
  std::vector<int> next(kThreads, 0);
  long total = 0;
  for (const auto& f : files) {
    std::istringstream in(ReadFile(dir / f));
    for (std::string line; std::getline(in, line);) {
      int t = -1, i = -1;
      size_t tpos = line.find(",\"t\":");
      ASSERT_NE(tpos, std::string::npos) << f << ": " << line;
      // Both numbers must parse from the tail of the line. A cut or merged line fails here or in
      // the byte comparison below.
      ASSERT_EQ(std::sscanf(line.c_str() + tpos, ",\"t\":%d,\"i\":%d}", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      std::string want =
          R"(","level":"info","service":"load","subsystem":"installer","fn":"load","t":)" +
          std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
      // The first 32 bytes are {"time":" (9) and the 23-character time stamp. The comparison
      // therefore starts at the quote that closes the time value and covers the rest of the line
      // byte for byte.
      ASSERT_EQ(line.substr(32), want) << f;
      // Each thread's lines must appear with i rising by one across all files in sorted order, so
      // a lost, repeated or reordered line fails here.
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ++next[t];
      ++total;
    }
  }
  // The total must be 4 threads times 100,000 lines, or 20,000 lines under the race checker.
  EXPECT_EQ(total, long{kThreads} * kLines);
}

}  // namespace
}  // namespace pd::loglib
