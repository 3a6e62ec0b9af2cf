/*
 * Tests Installer::Install end to end over a fake platform. Harness builds an Installer whose
 * fetch, health probe and self-verification are replaced by lambdas. These record their arguments
 * and return the errors a test sets before calling make(). Tests then compare the Connector
 * commands the fake recorded, the progress lines, the files left in the scratch directory, the log
 * entries and Result's fields. One Harness can call make() several times, and its counters and
 * recordings keep adding up across those runs.
 */
#include "installer/install.h"

#include <gtest/gtest.h>

#include <functional>

#include "installer/fake_sys_test.h"
#include "version/version.h"

namespace pd::installer {
namespace {

// One install run's world: scratch paths, the fake platform and replaced
// fetch, health probe and self-verification that record what they saw.
struct Harness {
  // sys can use dir.path() here because dir is declared before sys, so it is constructed first.
  Harness() : sys(std::make_shared<FakeSys>(dir.path())) {
    cfg.Progress = progress.func();
    cfg.Log = log.log;
  }

  // Builds the Installer over the fake with a fetch that stages a small
  // binary in the scratch directory.
  std::unique_ptr<Installer> make() {
    auto inst = NewWithSys(cfg, sys);
    // fetch_err is checked before anything is staged, so a failing fetch leaves no file and sets
    // no cleanup. The cleanup both counts itself and removes the staged file, which lets tests
    // check it ran exactly once.
    inst->fetch = [this](const Config&, const std::string& data_dir, FetchedRelease* out) {
      ++fetches;
      fetch_data_dir = data_dir;
      if (!fetch_err.ok()) return fetch_err;
      writeFile(staged(), "#!/bin/sh\nexit 0\n", 0600);
      out->binary_path = staged();
      out->version = "1.2.3";
      out->cleanup = [this] {
        ++cleanups;
        ::unlink(staged().c_str());
      };
      return Status();
    };
    inst->health = [this](const std::string& url) {
      health_urls.push_back(url);
      return health_err;
    };
    inst->selfVerify = [this](bool require) {
      require_sidecar.push_back(require);
      return self_err;
    };
    // A zero interval and a zero deadline make waitHealthy probe exactly once, so each run adds
    // one entry to health_urls and never sleeps.
    inst->healthInterval = std::chrono::milliseconds(0);
    inst->healthDeadline = std::chrono::milliseconds(0);
    return inst;
  }

  // The staged binary lives inside the scratch directory, so every test can assert it is gone
  // afterwards.
  std::string staged() const { return dir / "tmp/pd-conn-upgrade-1.bin"; }

  ScratchDir dir;
  std::shared_ptr<FakeSys> sys;
  Config cfg;
  ProgressLog progress;
  RecordedLog log;
  int fetches = 0, cleanups = 0;
  std::string fetch_data_dir;
  Status fetch_err, health_err, self_err;
  std::vector<std::string> health_urls;
  std::vector<bool> require_sidecar;
};

// The progress lines in the form ProgressLog records them, "[step/total] message", for all eight
// steps of one successful run.
const std::vector<std::string> kAllSteps = {
    "[1/8] Verifying installer integrity",
    "[2/8] Checking for an existing installation",
    "[3/8] Downloading and verifying the Storage Connector",
    "[4/8] Installing the Storage Connector binary",
    "[5/8] Registering the system service",
    "[6/8] Starting the service",
    "[7/8] Waiting for the Admin UI to answer",
    "[8/8] Installing the uninstaller",
};

TEST(Install, ConnectorInvocationsFollowAccessModeAndDataDir) {
  struct Case {
    std::string access, datadir;
    std::vector<std::string> want_runs;
    std::string want_health;
  };
  // Across these cases, --datadir is appended to both svc install and config web only when DataDir
  // is set, config web runs only for "network", and the health URL's scheme follows the mode.
  const Case cases[] = {
      {"local", "", {"svc install", "svc start"}, "http://127.0.0.1:8883/health"},
      {"", "", {"svc install", "svc start"}, "http://127.0.0.1:8883/health"},
      {"network",
       "",
       {"svc install", "config web --bindto 0.0.0.0:8883 --tls selfsigned", "svc start"},
       "https://127.0.0.1:8883/health"},
      {"local",
       "/srv/pd",
       {"svc install --datadir=/srv/pd", "svc start"},
       "http://127.0.0.1:8883/health"},
      {"network",
       "/srv/pd",
       {"svc install --datadir=/srv/pd",
        "config web --bindto 0.0.0.0:8883 --tls selfsigned --datadir=/srv/pd", "svc start"},
       "https://127.0.0.1:8883/health"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access + " " + c.datadir);
    Harness h;
    h.cfg.Access = c.access;
    h.cfg.DataDir = c.datadir;
    Result res;
    ASSERT_TRUE(h.make()->Install(&res).ok());
    EXPECT_EQ(h.sys->runs, c.want_runs);
    for (const auto& bin : h.sys->run_bins) EXPECT_EQ(bin, h.sys->InstallTarget());
    EXPECT_EQ(h.health_urls, std::vector<std::string>{c.want_health});
    EXPECT_EQ(h.progress.lines, kAllSteps);
    EXPECT_EQ(res.Version, "1.2.3");
    // An empty DataDir falls back to StandardDataDir, and fetch must have been given the same
    // directory that the result reports.
    EXPECT_EQ(res.DataDir, c.datadir.empty() ? h.sys->StandardDataDir() : c.datadir);
    EXPECT_EQ(h.fetch_data_dir, res.DataDir);
    EXPECT_EQ(res.URLs.back(),
              c.access == "network" ? "https://127.0.0.1:8883/" : "http://127.0.0.1:8883/");
    EXPECT_EQ(res.Warning, "");
  }
}

TEST(Install, PlacesTheBinaryAndTheUninstallerAndCleansUpOnce) {
  Harness h;
  Result res;
  ASSERT_TRUE(h.make()->Install(&res).ok());
  EXPECT_EQ(readFile(h.sys->InstallTarget()), "#!/bin/sh\nexit 0\n");
  // 0755 & ~0022 evaluates to 0755; it states the expected mode with group and other write bits
  // cleared.
  EXPECT_EQ(modeOf(h.sys->InstallTarget()), 0755u & ~0022u);
  // Placement must leave no ".incoming" file next to the target.
  EXPECT_FALSE(exists(h.sys->InstallTarget() + ".incoming"));
  EXPECT_TRUE(exists(h.sys->UninstallerPath()));
  EXPECT_EQ(modeOf(h.sys->UninstallerPath()), 0755u & ~0022u);
  EXPECT_EQ(h.sys->calls,
            std::vector<std::string>{"RegisterUninstaller " + h.sys->UninstallerPath() + " 1.2.3"});
  EXPECT_EQ(h.fetches, 1);
  // Cleanup runs exactly once on success, and the staged file is gone afterwards.
  EXPECT_EQ(h.cleanups, 1);
  EXPECT_FALSE(exists(h.staged()));
}

// The first run uses the default cfg and passes version::IsRelease() to selfVerify; the second
// run, with SidecarOptional set, passes false. The installed target is removed between the two
// runs.
TEST(Install, SidecarIsRequiredExactlyForReleaseBuilds) {
  Harness h;
  Result res;
  ASSERT_TRUE(h.make()->Install(&res).ok());
  h.cfg.SidecarOptional = true;
  ::unlink(h.sys->InstallTarget().c_str());
  ASSERT_TRUE(h.make()->Install(&res).ok());
  EXPECT_EQ(h.require_sidecar, (std::vector<bool>{version::IsRelease(), false}));
}

TEST(Install, FailuresStopTheRunWithTheirMessage) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;
    std::string want_err;  // "{dir}" stands for the scratch directory
    size_t want_steps;
    bool want_binary;
    int want_cleanups;
  };
  // want_steps counts the progress lines printed before the failure; e.g. the download failure has
  // printed 3, because step 3 is announced before fetch runs. Cleanup is 0 before a successful
  // fetch and 1 after it. The binary exists from step 5 onward, and no case reaches the
  // uninstaller.
  const Case cases[] = {
      {"not root", [](Harness& t) { t.sys->elevated = false; },
       "pd-setup must run as root; re run it with sudo", 0, false, 0},
      {"self check", [](Harness& t) { t.self_err = Status::Error("bad signature"); },
       "bad signature", 1, false, 0},
      {"download", [](Harness& t) { t.fetch_err = Status::Error("fetch pd-conn release: x"); },
       "fetch pd-conn release: x", 3, false, 0},
      {"target directory blocked",
       [](Harness& t) { writeFile(t.dir / "bin", "a file where the directory belongs"); },
       "create {dir}/bin: mkdir {dir}/bin: not a directory", 4, false, 1},
      {"svc install exit code",
       [](Harness& t) {
         RunResult r;
         r.exit_code = 2;
         r.output = "  no systemd here\n";
         // The nonzero exit code path puts the trimmed output into the message.
         t.sys->answers["svc install"] = r;
       },
       "pd-conn svc install failed with exit code 2: no systemd here", 5, true, 1},
      {"config web",
       [](Harness& t) {
         t.cfg.Access = "network";
         // Answers built with exited() are reported on the run-error path ("exit status 1"), so
         // their output, such as "secret output" below, never reaches the message.
         t.sys->answers["config web --bindto 0.0.0.0:8883 --tls selfsigned"] = exited(1);
       },
       "run pd-conn config web --bindto 0.0.0.0:8883 --tls selfsigned: exit status 1", 5, true, 1},
      {"svc start status 3",
       [](Harness& t) { t.sys->answers["svc start"] = exited(3, "secret output"); },
       "run pd-conn svc start: exit status 3", 6, true, 1},
      {"svc start hangs",
       [](Harness& t) {
         RunResult r;
         r.err = Status::Error("signal: killed");
         t.sys->answers["svc start"] = r;
       },
       "run pd-conn svc start: signal: killed", 6, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    Result res;
    Status s = h.make()->Install(&res);
    std::string want = c.want_err;
    // Replaces each "{dir}" placeholder (5 characters) with the scratch path.
    for (size_t at; (at = want.find("{dir}")) != std::string::npos;) {
      want.replace(at, 5, h.dir.path());
    }
    EXPECT_EQ(s.message(), want);
    EXPECT_EQ(h.progress.lines.size(), c.want_steps);
    EXPECT_EQ(exists(h.sys->InstallTarget()), c.want_binary);
    EXPECT_EQ(h.cleanups, c.want_cleanups);
    EXPECT_FALSE(exists(h.staged()));
    EXPECT_FALSE(exists(h.sys->UninstallerPath()));
  }
}

TEST(Install, AlreadyInstalledRefusesBeforeAnyDownload) {
  Harness h;
  struct Case {
    RunResult answer;
    std::string want_version_part;
  };
  RunResult no_binary;
  no_binary.err =
      Status::Error("fork/exec " + h.sys->InstallTarget() + ": no such file or directory");
  // The version key matches in any letter case, and surrounding whitespace and extra members are
  // fine. Trailing text, a non-string version, an array, an empty version, a nonzero exit and a
  // run error each drop the version part.
  const Case cases[] = {
      {exited(0, "{\"version\":\"1.2.3\"}\n"), " (version 1.2.3)"},
      {exited(0, "  {\"Version\":\"2.0.1\",\"commit\":\"abc\"}  "), " (version 2.0.1)"},
      {exited(0, "{\"VERSION\":\"3.0.0\",\"version\":null}"), " (version 3.0.0)"},
      {exited(0, ""), ""},
      {exited(0, "{\"version\":\"1.2.3\"} trailing"), ""},
      {exited(0, "{\"version\":7}"), ""},
      {exited(0, "[\"1.2.3\"]"), ""},
      {exited(0, "{\"version\":\"\"}"), ""},
      {exited(1, "{\"version\":\"1.2.3\"}"), ""},
      {no_binary, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.output);
    // One harness serves every case; clearing runs lets the check see only this run's single
    // command.
    h.sys->service = true;
    h.sys->runs.clear();
    h.sys->answers["version --json"] = c.answer;
    Result res;
    Status s = h.make()->Install(&res);
    EXPECT_TRUE(Is(s, ErrAlreadyInstalled));
    EXPECT_EQ(s.message(), "pd-conn is already installed" + c.want_version_part +
                               ": to update it, run \"pd-conn update apply\" or use the Admin UI; "
                               "to reinstall from scratch, run \"pd-setup uninstall\" first");
    EXPECT_EQ(h.sys->runs, std::vector<std::string>{"version --json"});
  }
  // All ten refusals happen without one fetch.
  EXPECT_EQ(h.fetches, 0);
  EXPECT_FALSE(exists(h.sys->InstallTarget()));
}

TEST(Install, HealthGateFailureBecomesTheWarning) {
  Harness h;
  h.health_err = Status::Error("connection refused");
  Result res;
  ASSERT_TRUE(h.make()->Install(&res).ok());
  // The warning embeds waitHealthy's message and points at the first wizard URL, which is loopback
  // in the default local mode.
  EXPECT_EQ(res.Warning,
            "the service started but the Admin UI did not answer yet (no answer from "
            "http://127.0.0.1:8883/health after 0s: connection refused); give it a minute, then "
            "open http://127.0.0.1:8883/, and check the service log if it stays unreachable");
  EXPECT_EQ(h.progress.lines, kAllSteps);
  EXPECT_TRUE(exists(h.sys->UninstallerPath()));
  // The progress step also reaches the log, exactly once for step 3.
  EXPECT_EQ(h.log.Matching({"\"progress\"", "\"3/8\"", "Downloading and verifying"}).size(), 1u);
}

TEST(Install, UninstallerFailureIsAWarningUnlessTheGateWarnedFirst) {
  Harness h;
  // A regular file stands where the uninstaller's directory should be, so creating that directory
  // fails.
  writeFile(h.dir / "blocked", "not a directory");
  h.sys->uninstaller = h.dir / "blocked/pd-setup";
  Result res;
  ASSERT_TRUE(h.make()->Install(&res).ok());
  EXPECT_EQ(res.Warning,
            "the Connector is installed and running, but the uninstaller could not be set up: "
            "create " +
                h.dir.path() + "/blocked: mkdir " + h.dir.path() + "/blocked: not a directory");
  EXPECT_TRUE(exists(h.sys->InstallTarget()));

  ::unlink(h.sys->InstallTarget().c_str());
  // The second run fails both the gate and the uninstaller setup; the gate's warning wins.
  h.health_err = Status::Error("refused");
  ASSERT_TRUE(h.make()->Install(&res).ok());
  EXPECT_EQ(res.Warning.rfind("the service started but the Admin UI did not answer yet", 0), 0u);
  // Both failures of the second run are in the log; the first run's too.
  EXPECT_EQ(h.log.Matching({"\"level\":\"warn\"", "uninstaller installation failed"}).size(), 2u);
  // Only the second run had a failing probe, so the gate's warning appears once.
  EXPECT_EQ(h.log
                .Matching({"\"level\":\"warn\"", "\"Install\"", "refused",
                           "health gate did not pass; the service is installed and enabled"})
                .size(),
            1u);
}

TEST(Install, RunningFromTheUninstallerPathCopiesNothing) {
  Harness h;
  std::string self(PATH_MAX, '\0');
  // readlink does not NUL-terminate, so the string is cut to the n bytes it returned; the
  // uninstaller path then points at this test binary.
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(static_cast<size_t>(n));
  h.sys->uninstaller = self;
  struct stat before {};
  ::stat(self.c_str(), &before);
  Result res;
  ASSERT_TRUE(h.make()->Install(&res).ok());
  struct stat after {};
  ::stat(self.c_str(), &after);
  // An unchanged inode shows that no file replaced the running executable, while registration
  // still happened.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(h.sys->calls, std::vector<std::string>{"RegisterUninstaller " + self + " 1.2.3"});
}

}  // namespace
}  // namespace pd::installer
