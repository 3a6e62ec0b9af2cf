/*
 * Runs real children, mostly through "sh -c", and checks ExecuteCommandEx's exit codes, error
 * texts, captured output, time-out kill, argument passing, inherited environment and descriptors,
 * and working directory. The last test checks the fixed directory StandardAppDataDir builds for a
 * name.
 */
#include "libs/utilz/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "libs/utilz/appdata.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd::utilz {
namespace {

using namespace std::chrono_literals;

// code starts at 99 so a test can see that the call overwrote it.
struct ChildRun {
  Status err;
  std::string output;
  int code = 99;
};

ChildRun sh(const std::string& script, std::chrono::nanoseconds timeout = 30s) {
  ChildRun r;
  // "sh" has no slash, so it is found through PATH.
  r.err = ExecuteCommandEx(timeout, true, "sh", {"-c", script}, &r.output, &r.code);
  return r;
}

TEST(ExecuteCommandTest, ReportsExitStatusWithOutput) {
  struct Case {
    const char* script;
    int code;
    const char* err;
    const char* output;
  } cases[] = {
      {"printf ok", 0, "", "ok"},
      {"echo partial; exit 3", 3, "exit status 3", "partial\n"},
      {"exit 1", 1, "exit status 1", ""},
      {"exit 255", 255, "exit status 255", ""},
  };
  for (const auto& c : cases) {
    ChildRun r = sh(c.script);
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.err.message(), c.err) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
  }
}

TEST(ExecuteCommandTest, NamesTheSignalThatEndedTheChild) {
  struct Case {
    const char* sig;
    const char* err;
  } cases[] = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
      {"INT", "signal: interrupt"},
      {"HUP", "signal: hangup"},
      {"SEGV", "signal: segmentation fault"},
      {"ABRT", "signal: aborted"},
  };
  for (const auto& c : cases) {
    // "ulimit -c 0" stops core dumps for SEGV and ABRT. "kill $$" signals the shell itself, and
    // the earlier echo checks that output written before the signal is kept.
    ChildRun r = sh(std::string("ulimit -c 0; echo before; kill -") + c.sig + " $$");
    EXPECT_EQ(r.code, -1) << c.sig;
    EXPECT_EQ(r.err.message(), c.err) << c.sig;
    EXPECT_EQ(r.output, "before\n") << c.sig;
  }
  // 64 is past the name table, so the fallback text is used.
  EXPECT_EQ(SignalName(64), "signal 64");
}

TEST(ExecuteCommandTest, KillsAChildThatOutlivesTheTimeout) {
  // exec makes sleep the child itself, so the SIGKILL at the deadline ends it rather than just a
  // shell; output from before the kill is kept.
  ChildRun r = sh("echo started; exec sleep 3600", 200ms);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err.message(), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
}

TEST(ExecuteCommandTest, DoesNotWaitForAGrandchildHoldingTheOutputPipe) {
  // A time-out this long would fail the test run rather than the assertion if
  // collection waited for the pipe to close.
  ChildRun r = sh("sleep 3600 & echo $!", std::chrono::hours(1));
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // The output is the grandchild's pid followed by a newline; stoi stops at the newline.
  pid_t grandchild = std::stoi(r.output);
  ASSERT_GT(grandchild, 1);
  // Ends the grandchild left running in the background.
  kill(grandchild, SIGKILL);
}

TEST(ExecuteCommandTest, CollectsAFloodOfOutputInFull) {
  // 8388608 zero bytes plus the echoed newline give 8388609. This is far more than a pipe holds,
  // so the child finishes only if the parent keeps reading, and exit 4 confirms the status is
  // still reported.
  ChildRun r = sh("head -c 8388608 /dev/zero; echo; exit 4");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.output.size(), 8388609u);
}

TEST(ExecuteCommandTest, ReportsProgramsThatCannotStart) {
  struct Case {
    const char* command;
    const char* err;
  } cases[] = {
      {"/nonexistent/pd-conn", "exec /nonexistent/pd-conn: no such file or directory"},
      {"pd-no-such-program", "exec: \"pd-no-such-program\": executable file not found in $PATH"},
      {"/dev/null", "exec /dev/null: permission denied"},
  };
  for (const auto& c : cases) {
    // Stale values must be replaced with "" and -1 even when the program never starts.
    std::string out = "stale";
    int code = 99;
    Status err = ExecuteCommandNoHWND(c.command, {"version"}, &out, &code);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(out, "");
  }
}

TEST(ExecuteCommandTest, PassesArgumentsLiterallyWithoutAShell) {
  std::string out;
  int code;
  // printf repeats "%s|" for each argument, so the empty last argument adds a bare "|". The $HOME,
  // * and quotes arrive literally because no shell sees them.
  Status err = ExecuteCommandNoHWND("printf", {"%s|", "a b", "$HOME", "*", "'q'", ""}, &out, &code);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "a b|$HOME|*|'q'||");
}

TEST(ExecuteCommandTest, GivesTheChildTheEnvironmentAndNothingElse) {
  setenv("PD_PROCESSES_TEST_MARK", "inherited value", 1);
  int leaky = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 0);
  // cat reads the child's /dev/null stdin and adds nothing, and the stderr line is discarded.
  // "leaked" would appear only if the descriptor were inherited; the final true keeps the exit
  // status 0.
  ChildRun r =
      sh("printf '%s\\n' \"$PD_PROCESSES_TEST_MARK\"; cat; echo to-stderr >&2; "
         "test -e /proc/$$/fd/" +
         std::to_string(leaky) + " && echo leaked; true");
  close(leaky);
  unsetenv("PD_PROCESSES_TEST_MARK");
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output, "inherited value\n");
}

TEST(ExecuteCommandTest, RunsTheChildInItsProgramsDirectory) {
  pd::testing::ScratchDir dir;
  // The script prints its working directory, which is compared in canonical form so symlinks in
  // the scratch path do not matter.
  std::string prog = dir.path() + "/where";
  pd::testing::WriteFile(prog, "#!/bin/sh\npwd\n");
  chmod(prog.c_str(), 0755);
  std::string out;
  // exit_code may be null.
  ASSERT_TRUE(ExecuteCommandNoHWND(prog, {}, &out, nullptr).ok());
  EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\n");

  // A bare name found through PATH keeps the caller's directory.
  ASSERT_TRUE(ExecuteCommandNoHWND("pwd", {}, &out, nullptr).ok());
  EXPECT_EQ(out, std::filesystem::current_path().string() + "\n");
}

TEST(StandardAppDataDirTest, LivesUnderTheMakersOptDirectory) {
  EXPECT_EQ(StandardAppDataDir("pd-conn"), "/opt/Halvorn/pd-conn");
}

}  // namespace
}  // namespace pd::utilz
