// The install and uninstall actions in-process, with a stand-in installer and
// run log, so their console texts and failure handling are checked without
// touching the machine.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "cmd/commands.h"

namespace pd::cmd {
namespace {

// Counts Close calls so tests can check that runWithLog closes the run log once per run that
// reached the installer. Every other method does nothing and returns a default entry or an ok
// Status.
class closeCountingLogger : public loglib::Logger {
 public:
  Status Close() override {
    ++closes;
    return {};
  }
  loglib::LogEntry Dbg() override { return {}; }
  loglib::LogEntry Err() override { return {}; }
  void Flush() override {}
  loglib::LogEntry Inf() override { return {}; }
  Status Reconfigure(const std::vector<loglib::LoggerOption>&) override { return {}; }
  loglib::LogEntry Sev(loglib::Severity) override { return {}; }
  loglib::LogEntry Trc() override { return {}; }
  loglib::LogEntry Wrn() override { return {}; }
  int closes = 0;
};

// A runtime whose installer records the configuration it got and answers
// with `result` or `failure`; console output is collected in memory and the
// console input is a terminal with `typed` already typed on it.
class fakeRuntime {
 public:
  // openpty gives a terminal pair. Bytes in `typed` are written to the master and become readable
  // on the slave, which serves as console input, so stdinIsTTY sees a character device and
  // readAnswer receives the typed line. An empty `logDir` lets a test check a failure message that
  // names no directory.
  explicit fakeRuntime(std::string logDir = "/var/tmp/pd-setup-logs", std::string typed = "") {
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    if (!typed.empty()) {
      EXPECT_EQ(write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    rt.console.in = slave_;
    // open_memstream collects everything printed into buf_ and len_. Those only reflect the output
    // after fflush or fclose, which is why output() flushes first.
    rt.console.out = open_memstream(&buf_, &len_);
    // Counts calls so tests can check that bad flags or a declined question stop before any log
    // exists. It hands back the same logger each time, so got.Log can be compared with `logger`.
    rt.newLogger = [this, logDir](std::string* dir) {
      ++loggersMade;
      *dir = logDir;
      return logger;
    };
    // Shared by install and uninstall. It records the configuration and prints the progress line
    // before looking at `failure`, so failing runs also start their output with kProgress.
    auto run = [this](const installer::Config& cfg, installer::Result* out) {
      got = cfg;
      if (got.Progress) got.Progress(3, 8, "Downloading and verifying the Storage Connector");
      if (!failure.ok()) return failure;
      *out = result;
      return Status();
    };
    rt.install = run;
    rt.uninstall = run;
  }
  // The stream is closed before its buffer is freed, since fclose may still update buf_.
  ~fakeRuntime() {
    std::fclose(rt.console.out);
    std::free(buf_);
    close(master_);
    close(slave_);
  }
  std::string output() {
    std::fflush(rt.console.out);
    return std::string(buf_, len_);
  }

  Runtime rt;
  std::shared_ptr<closeCountingLogger> logger = std::make_shared<closeCountingLogger>();
  int loggersMade = 0;
  installer::Config got;
  installer::Result result;
  Status failure;

 private:
  int master_ = -1, slave_ = -1;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// The exact text progressPrinter makes from the progress call in the runtime's run function.
const char kProgress[] = "[3/8] Downloading and verifying the Storage Connector\n";

// The base URL keeps its surrounding spaces, showing that installAction passes it on untrimmed.
// got.Log equals the shared logger because runWithLog stores the new logger in the configuration.
TEST(InstallActionTest, HandsFlagsToTheInstaller) {
  fakeRuntime f;
  Options o;
  o.accessSet = true;
  o.access = "network";
  o.baseURL = " https://mirror.example.net/r ";
  o.channel = "beta";
  o.pinVersion = "2.0.0";
  o.dataDir = "/srv/pd";
  ASSERT_TRUE(installAction(o, f.rt).ok());
  EXPECT_EQ(f.got.BaseURL, " https://mirror.example.net/r ");
  EXPECT_EQ(f.got.Channel, "beta");
  EXPECT_EQ(f.got.PinVersion, "2.0.0");
  EXPECT_EQ(f.got.PackagePath, "");
  EXPECT_EQ(f.got.DataDir, "/srv/pd");
  EXPECT_EQ(f.got.Access, "network");
  EXPECT_FALSE(f.got.Purge);
  EXPECT_FALSE(f.got.SidecarOptional);
  EXPECT_EQ(f.got.Log, f.logger);
}

TEST(InstallActionTest, PrintsTheResult) {
  struct Case {
    std::string access;
    std::string warning;
    std::string want;
  };
  const std::string head = std::string(kProgress) +
                           "\nThe Pendrel Storage Connector 2.1.0 is installed and running.\n"
                           "Data directory: /opt/Halvorn/pd-conn\n\n";
  const std::string urls =
      "Open the setup wizard in a browser to create the first administrator and enroll this "
      "Connector:\n  https://10.0.0.5:8883/setup\n  https://127.0.0.1:8883/setup\n";
  const std::string tail =
      "\nFor air gapped enrollment from the command line, see: pd-conn enroll --help\n";
  const std::string selfSigned =
      "\nThe certificate is self signed, so the browser shows a warning on first contact; that "
      "is expected.\n";
  // The local case has no certificate notice; network adds it after the URLs; a warning adds a
  // "Note:" paragraph between the data directory and the URLs.
  const std::vector<Case> cases = {
      {"local", "", head + urls + tail},
      {"network", "", head + urls + selfSigned + tail},
      {"network", "the health check timed out.",
       head + "Note: the health check timed out.\n\n" + urls + selfSigned + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access + " " + c.warning);
    fakeRuntime f;
    f.result = {"2.1.0",
                "/opt/Halvorn/pd-conn",
                {"https://10.0.0.5:8883/setup", "https://127.0.0.1:8883/setup"},
                c.warning};
    Options o;
    o.accessSet = true;
    o.access = c.access;
    ASSERT_TRUE(installAction(o, f.rt).ok());
    EXPECT_EQ(f.output(), c.want);
    EXPECT_EQ(f.logger->closes, 1);
  }
}

// With a directory, runWithLog appends "\nThe log is in <dir>"; with an empty one, the message is
// the cause alone. Is(s, cause) passes only if both %w wraps keep the cause reachable. Silent
// without --access resolves to local without asking, so output is just the progress line.
TEST(InstallActionTest, FailureNamesTheLogDirectoryWhenThereIsOne) {
  const Status cause = Status::Error("pd-setup must run as root; re run it with sudo");
  for (const std::string dir : {"/tmp/pd-setup-logs", ""}) {
    SCOPED_TRACE(dir);
    fakeRuntime f(dir);
    f.failure = Errorf("check: %w", cause);
    Options o;
    o.silent = true;
    Status s = installAction(o, f.rt);
    EXPECT_EQ(s.message(), dir.empty() ? "check: pd-setup must run as root; re run it with sudo"
                                       : "check: pd-setup must run as root; re run it with sudo\n"
                                         "The log is in /tmp/pd-setup-logs");
    EXPECT_TRUE(Is(s, cause));
    EXPECT_EQ(f.output(), kProgress);
    EXPECT_EQ(f.logger->closes, 1);  // drained before the process ends
    EXPECT_EQ(f.got.Access, "local");
  }
}

// The second case has an empty channel, so it passes the --package conflict check and fails on the
// access value instead. Neither case reaches newLogger.
TEST(InstallActionTest, BadFlagsStopBeforeTheLogExists) {
  fakeRuntime f;
  Options conflict;
  conflict.package = "/root/pd.tgz";
  conflict.pinVersion = "2.0.0";
  EXPECT_EQ(installAction(conflict, f.rt).message(),
            "--package installs from a local file; it cannot be combined with --base-url, "
            "--channel, or --version");
  Options badAccess;
  badAccess.package = "/root/pd.tgz";
  badAccess.channel = "";
  badAccess.accessSet = true;
  badAccess.access = "lan";
  EXPECT_EQ(installAction(badAccess, f.rt).message(),
            "--access must be \"local\" or \"network\", got \"lan\"");
  EXPECT_EQ(f.loggersMade, 0);
}

TEST(UninstallActionTest, ConfirmedOrSkippedQuestionRunsTheUninstall) {
  struct Case {
    bool yes, silent, purge;
    std::string typed;
    std::string question;
  };
  const std::string keepText =
      "This removes the Pendrel Storage Connector service and binary from this machine.\n"
      "The data directory is kept, so a reinstall can pick up where the Connector left off.\n"
      "Proceed? [y/N] ";
  // The first case types " Yes\n", which is trimmed and lowercased into a yes. --yes or --silent
  // skip the question, so its text is absent from the output.
  const std::vector<Case> cases = {
      {false, false, false, " Yes\n", keepText},
      {true, false, true, "", ""},
      {false, true, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    fakeRuntime f("/tmp/pd-setup-logs", c.typed);
    f.result = {"", "/opt/Halvorn/pd-conn", {}, ""};
    Options o;
    o.yes = c.yes;
    o.silent = c.silent;
    o.purge = c.purge;
    o.dataDir = "/srv/pd";
    ASSERT_TRUE(uninstallAction(o, f.rt).ok());
    EXPECT_EQ(f.got.DataDir, "/srv/pd");
    EXPECT_EQ(f.got.Purge, c.purge);  // --silent never implies --purge
    // Uninstall never resolves an access mode, so the field stays empty.
    EXPECT_EQ(f.got.Access, "");
    std::string want = c.question + kProgress + "\nThe Pendrel Storage Connector was removed.\n";
    if (!c.purge) {
      want +=
          "Your data was kept at /opt/Halvorn/pd-conn; delete that directory yourself if you no "
          "longer need it.\n";
    }
    EXPECT_EQ(f.output(), want);
    EXPECT_EQ(f.logger->closes, 1);
  }
}

// With purge there is no kept-data line, and the warning follows the removal line directly as one
// "Note:" line without the blank lines install uses.
TEST(UninstallActionTest, WarningIsOneLine) {
  fakeRuntime f;
  f.result = {"", "/opt/Halvorn/pd-conn", {}, "the uninstaller could not be removed."};
  Options o;
  o.yes = true;
  o.purge = true;
  ASSERT_TRUE(uninstallAction(o, f.rt).ok());
  EXPECT_EQ(f.output(), std::string(kProgress) +
                            "\nThe Pendrel Storage Connector was removed.\n"
                            "Note: the uninstaller could not be removed.\n");
}

TEST(UninstallActionTest, NoChangesNothing) {
  // "n", an empty line and "yess" all count as no, because only "y" or "yes" match. The answer
  // typed on the terminal is not copied into the memory stream, so "Nothing was changed." follows
  // the prompt on the same line.
  for (const std::string typed : {"n\n", "\n", "yess\n"}) {
    fakeRuntime f("/tmp/pd-setup-logs", typed);
    Options o;
    ASSERT_TRUE(uninstallAction(o, f.rt).ok());
    EXPECT_NE(f.output().find("Proceed? [y/N] Nothing was changed.\n"), std::string::npos);
    EXPECT_EQ(f.loggersMade, 0);
  }
}

// Uses the constructor's default log directory, which the error message must name.
TEST(UninstallActionTest, FailureNamesTheLogDirectory) {
  fakeRuntime f;
  f.failure = Status::Error("remove service: boom");
  Options o;
  o.yes = true;
  EXPECT_EQ(uninstallAction(o, f.rt).message(),
            "remove service: boom\nThe log is in /var/tmp/pd-setup-logs");
  EXPECT_EQ(f.logger->closes, 1);
}

}  // namespace
}  // namespace pd::cmd
