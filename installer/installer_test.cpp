/*
 * Unit tests for the Installer's factory and two of its helpers, run over dataDirSys, a platform
 * layer whose only varying answer is the installed data-directory hint. They check that NewWithSys
 * copies the Config, keeps the given Sys, binds all three replaceable operations with the default
 * health timing, and supplies a logger when the Config has none. They also check that progress
 * writes its log line before the callback runs, and that resolveDataDir ranks its three sources.
 */
#include "installer/installer.h"

#include <gtest/gtest.h>

#include <tuple>

#include "libs/loglib/options.h"
#include "libs/loglib/testwriter_test.h"

namespace pd::installer {
namespace {

// A platform layer that only knows its data directories.
class dataDirSys : public Sys {
 public:
  Status DirectServiceCleanup() override { return {}; }
  std::string InstallTarget() override { return "/usr/local/bin/pd-conn"; }
  // Hands the hint back through dir and succeeds only when a case set a non-empty one, so an empty
  // hint stands for a machine with no installed unit to read from.
  bool InstalledDataDirHint(std::string* dir) override {
    *dir = hint;
    return !hint.empty();
  }
  Status RegisterUninstaller(const std::string&, const std::string&) override { return {}; }
  Status RemoveSelfArtifacts(const std::vector<std::string>&) override { return {}; }
  Status RequireElevated() override { return {}; }
  RunResult RunConn(const std::string&, const std::vector<std::string>&) override { return {}; }
  bool ServiceExists() override { return false; }
  std::string StandardDataDir() override { return "/opt/Halvorn/pd-conn"; }
  std::string UninstallerPath() override { return "/usr/local/bin/pd-setup"; }
  Status UnregisterUninstaller() override { return {}; }

  // Set per case before NewWithSys; empty means there is no registered data directory.
  std::string hint;
};

TEST(InstallerTest, NewWithSysFillsDefaults) {
  auto sys = std::make_shared<dataDirSys>();
  Config cfg;
  cfg.Channel = "beta";
  auto inst = NewWithSys(cfg, sys);
  EXPECT_EQ(inst->cfg.Channel, "beta");
  EXPECT_EQ(inst->sys, sys);
  // The run logs somewhere even without a logger; the stored copy keeps none.
  EXPECT_NE(inst->log, nullptr);
  EXPECT_EQ(inst->cfg.Log, nullptr);
  // A fresh Installer arrives with fetch, health and selfVerify already bound; tests replace them
  // after construction.
  EXPECT_TRUE(inst->fetch && inst->health && inst->selfVerify);
  // The millisecond fields compare equal to the header's seconds constants through chrono's
  // conversions, so 2 s equals 2000 ms here.
  EXPECT_EQ(inst->healthInterval, std::chrono::seconds(2));
  EXPECT_EQ(inst->healthDeadline, std::chrono::seconds(60));

  // A logger given in the Config is used as is: the Installer's log is that same shared object,
  // not a wrapper.
  cfg.Log = loglib::NewDiscard();
  EXPECT_EQ(NewWithSys(cfg, sys)->log, cfg.Log);
}

TEST(InstallerTest, ProgressReachesTheCallbackWhenThereIsOne) {
  Config cfg;
  std::vector<std::tuple<int, int, std::string>> seen;
  cfg.Progress = [&](int step, int total, const std::string& msg) {
    seen.emplace_back(step, total, msg);
  };
  auto inst = NewWithSys(cfg, std::make_shared<dataDirSys>());
  // Totals 8 and 4 match installSteps and uninstallSteps, the two totals the sequences report
  // against.
  inst->progress(3, 8, "Downloading and verifying the Storage Connector");
  inst->progress(4, 4, "100% done");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            std::make_tuple(3, 8, std::string("Downloading and verifying the Storage Connector")));
  EXPECT_EQ(seen[1], std::make_tuple(4, 4, std::string("100% done")));

  // Neither callback nor logger: the step is only logged (to the discarding logger).
  NewWithSys(Config{}, std::make_shared<dataDirSys>())->progress(1, 8, "Verifying the installer");
}

TEST(InstallerTest, ProgressIsLoggedBeforeTheCallbackRuns) {
  auto lines = std::make_shared<loglib::recordingWriter>();
  std::shared_ptr<loglib::Logger> log;
  ASSERT_TRUE(
      loglib::New("pd-setup",
                  {loglib::OptDestination(loglib::DstRawWriter), loglib::OptIOWriter(lines)}, &log)
          .ok());
  Config cfg;
  cfg.Log = log;
  size_t linesAtCallback = 0;
  cfg.Progress = [&](int, int, const std::string&) {
    // Flushing inside the callback makes any buffered progress line visible, so the count taken
    // here shows whether the log write had already happened before the callback was reached.
    log->Flush();
    linesAtCallback = lines->Lines().size();
  };
  // The %d in the message checks that the text is logged verbatim and not used as a format string.
  NewWithSys(cfg, std::make_shared<dataDirSys>())->progress(3, 8, "Placing the binary (100%d)");
  EXPECT_EQ(linesAtCallback, 1u);
  log->Close();
  ASSERT_EQ(lines->Lines().size(), 1u);
  const std::string line = lines->Lines()[0];
  // Only the tail from the level field on is compared, because the fields before it vary per run;
  // the step is rendered as step/total, here 3/8.
  EXPECT_EQ(line.substr(line.find(",\"level\"")),
            ",\"level\":\"info\",\"service\":\"pd-setup\",\"subsystem\":\"installer\","
            "\"fn\":\"progress\",\"step\":\"3/8\",\"comment\":\"Placing the binary (100%d)\"}\n");
}

TEST(InstallerTest, ResolveDataDirPrefersFlagThenInstalledUnitThenStandard) {
  struct Case {
    std::string flag, hint, want;
  };
  // An explicit DataDir beats the installed unit's hint, which beats StandardDataDir; only an
  // empty flag and an empty hint reach the standard directory.
  const std::vector<Case> cases = {
      {"/srv/custom", "/srv/installed", "/srv/custom"},
      {"", "/srv/installed", "/srv/installed"},
      {"", "", "/opt/Halvorn/pd-conn"},
  };
  // Each case builds a fresh Sys, so one case's hint cannot leak into the next.
  for (const Case& c : cases) {
    auto sys = std::make_shared<dataDirSys>();
    sys->hint = c.hint;
    Config cfg;
    cfg.DataDir = c.flag;
    EXPECT_EQ(NewWithSys(cfg, sys)->resolveDataDir(), c.want);
  }
}

}  // namespace
}  // namespace pd::installer
