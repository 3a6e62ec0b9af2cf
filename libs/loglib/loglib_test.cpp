/*
 * Tests the Logger facade against a logger whose output goes to a recording writer. The areas
 * covered are member order, escaping, thresholds, name cleaning, do-nothing entries, field kinds
 * and the discard logger. rawLogger builds a DstRawWriter logger, and Lines() closes it before
 * reading, so every queued line has been recorded first. Expected lines start at "level" because
 * the time prefix, which changes from run to run, is cut off.
 */
#include "libs/loglib/loglib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "libs/loglib/options.h"
#include "libs/loglib/testwriter_test.h"

namespace pd::loglib {
namespace {

// A logger whose JSON lines land in a recording writer.
struct rawLogger {
  // Shared with the logger through OptIOWriter, so the test can read back what the logger wrote.
  std::shared_ptr<recordingWriter> rec = std::make_shared<recordingWriter>();
  std::shared_ptr<Logger> log;

  explicit rawLogger(std::string_view name = "pd-setup", Severity sev = SeverityInfo) {
    // EXPECT rather than ASSERT, because a constructor cannot return early from the test.
    Status st = New(name, {OptDestination(DstRawWriter), OptIOWriter(rec), OptSeverity(sev)}, &log);
    EXPECT_TRUE(st.ok()) << st.message();
  }
  // Drains the logger and returns its lines with the time value cut out.
  std::vector<std::string> Lines() {
    // Close drains the asynchronous writer, so every line is recorded before it is read; the
    // logger accepts no lines after this.
    log->Close();
    std::vector<std::string> out;
    // Fixes the time format to a space-separated date and time with milliseconds; whether the time
    // is local or UTC is not checked.
    static const std::regex head(R"(^\{"time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}",)");
    for (const auto& l : rec->Lines()) {
      EXPECT_TRUE(std::regex_search(l, head)) << l;
      EXPECT_TRUE(nlohmann::json::accept(l)) << l;
      // Each line must end in exactly one newline, with none inside it.
      EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
      // The prefix is 34 characters: 9 for {"time":" plus 23 for the time, then the closing quote
      // and the comma.
      out.push_back(l.substr(34));  // after {"time":"YYYY-MM-DD HH:MM:SS.mmm",
    }
    return out;
  }
};

// Members appear in call order, and a repeated key ("step") is written twice rather than merged;
// Svc writes "subsystem", after the logger's own "service".
TEST(LoggerFacade, WritesMembersInCallOrderWithDuplicates) {
  rawLogger r;
  r.log->Wrn()
      .Svc("installer")
      .Fn("Install")
      .Str("step", "1")
      .Str("step", "2")
      .Error(Status::Error("permission denied"))
      .Comment("uninstaller installation failed")
      .Write();
  EXPECT_THAT(r.Lines(),
              testing::ElementsAre(
                  R"("level":"warn","service":"pd-setup","subsystem":"installer","fn":"Install",)"
                  R"("step":"1","step":"2","error":"permission denied",)"
                  R"("comment":"uninstaller installation failed"})"
                  "\n"));
}

TEST(LoggerFacade, OmitsAbsentErrorAndEmptyCommentAndFormatsComment) {
  rawLogger r;
  // An OK status and an empty format each add nothing, even though an argument is passed, so the
  // line holds only level and service.
  r.log->Inf().Error(Status()).Comment("", 7).Write();
  r.log->Inf().Comment("%d files", 3).Write();
  // The format is always run through Sprintf, even without arguments, so %% comes out as a single
  // %.
  r.log->Inf().Comment("100%% sure").Write();
  EXPECT_THAT(r.Lines(),
              testing::ElementsAre(R"("level":"info","service":"pd-setup"})"
                                   "\n",
                                   R"("level":"info","service":"pd-setup","comment":"3 files"})"
                                   "\n",
                                   R"("level":"info","service":"pd-setup","comment":"100% sure"})"
                                   "\n"));
}

TEST(LoggerFacade, EscapesEveryControlByteAndTheListedCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text >", R"("plain text >")"},
      {"a\nb", R"("a\nb")"},
      {"\t\r", R"("\t\r")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("nul\0here", 8), R"("nul\u0000here")"},
      {"\x01\x1b[31m\x1f", R"("\u0001\u001b[31m\u001f")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's <b>", R"("it\u0027s \u003cb>")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\x7f caf\xc3\xa9", "\"\x7f caf\xc3\xa9\""},
  };
  rawLogger r;
  for (const auto& c : cases) r.log->Inf().Str("v", c.in).Write();
  auto lines = r.Lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], R"("level":"info","service":"pd-setup","v":)" + cases[i].want + "}\n");
    // Putting "{" back in front turns the cut line into a whole object again, so the parsed value
    // must equal the input.
    EXPECT_EQ(nlohmann::json::parse("{" + lines[i])["v"], cases[i].in);
  }
}

TEST(LoggerFacade, ThresholdAndLevelNames) {
  // With a Warning threshold, the trace, debug and info entries produce nothing.
  rawLogger r("pd-setup", SeverityWarning);
  r.log->Trc().Str("k", "trace").Write();
  r.log->Dbg().Str("k", "debug").Write();
  r.log->Inf().Str("k", "info").Write();
  r.log->Wrn().Str("k", "warn").Write();
  r.log->Err().Str("k", "error").Write();
  r.log->Sev(Severity(7)).Str("k", "above error").Write();  // maps to info: declined
  EXPECT_THAT(r.Lines(), testing::ElementsAre(R"("level":"warn","service":"pd-setup","k":"warn"})"
                                              "\n",
                                              R"("level":"error","service":"pd-setup","k":"error"})"
                                              "\n"));

  rawLogger t("x", SeverityTrace);
  t.log->Trc().Write();
  t.log->Dbg().Write();
  // Severity 9 is written with level "info", and at a trace threshold it is kept.
  t.log->Sev(Severity(9)).Write();
  EXPECT_THAT(t.Lines(), testing::ElementsAre(R"("level":"trace","service":"x"})"
                                              "\n",
                                              R"("level":"debug","service":"x"})"
                                              "\n",
                                              R"("level":"info","service":"x"})"
                                              "\n"));
}

TEST(LoggerFacade, ServiceNameIsCleaned) {
  // The space and the slash are dropped.
  EXPECT_EQ(sanitizeSoftwareName("pd setup/1"), "pdsetup1");
  // Both bytes of the two-byte é are dropped.
  EXPECT_EQ(sanitizeSoftwareName("A-z_0.9\xc3\xa9"), "A-z_0.9");
  // Every character is dropped, and the logger names an empty name "log".
  rawLogger dropped(" /\xc3\xa9");
  dropped.log->Inf().Write();
  EXPECT_THAT(dropped.Lines(), testing::ElementsAre(R"("level":"info","service":"log"})"
                                                    "\n"));
}

TEST(LoggerFacade, UnwrittenAndDefaultEntriesLeaveNoTrace) {
  rawLogger r;
  {
    // Destroyed without Write: the entry is released and nothing is written.
    LogEntry e = r.log->Inf();
    e.Str("k", "never written");
  }
  LogEntry none;
  // A default entry ignores every call, including the Comment formatting.
  none.Str("k", "v").Comment("x %d", 1).Write();
  LogEntry moved = r.log->Inf();
  moved.Str("k", "moved");
  LogEntry target = std::move(moved);
  moved.Write();  // empty after the move
  target.Write();
  EXPECT_THAT(r.Lines(), testing::ElementsAre(R"("level":"info","service":"pd-setup","k":"moved"})"
                                              "\n"));
}

TEST(LoggerFacade, OtherFieldKindsStayValidJSON) {
  rawLogger r;
  r.log->Inf()
      .Bool("b", true)
      .Num("i", -3)
      .Num("u", uint64_t{7})
      .Num("f", 1.5)
      .Num("nan", std::numeric_limits<double>::quiet_NaN())
      .Strs("list", {"a", "b\n"})
      .Hex("hex", std::string("\x01\xff", 2))
      .Any("obj", nlohmann::json{{"x", 1}})
      .StrOpt("skipped", "")
      .Status(200)
      .Mtd("GET")
      .Dur("d", std::chrono::milliseconds(1500))
      .DurHuman("dh", std::chrono::seconds(60))
      .Write();
  auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"("level":"info","service":"pd-setup","b":true,"i":-3,"u":7,"f":1.5,"nan":"NaN",)"
            R"("list":["a","b\n"],"hex":"01ff","obj":{"x":1},"statusCode":200,"method":"GET",)"
            R"("d":1500,"dh":"1m0s"})"
            "\n");
}

TEST(LoggerFacade, DiscardLoggerAcceptsEverything) {
  auto log = NewDiscard();
  // NewDiscard drops New's status, so the test checks that a logger came back at all.
  ASSERT_NE(log, nullptr);
  log->Inf().Svc("installer").Str("k", "v").Write();
  EXPECT_TRUE(log->Close().ok());
}

}  // namespace
}  // namespace pd::loglib
