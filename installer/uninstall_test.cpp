/*
 * Tests Uninstall and its helpers over FakeSys, rooted in a scratch directory. Harness builds a
 * Config that records progress lines and log entries, lays out installed files when asked, and
 * replaces the installer's selfVerify with a function that returns self_err, so each test controls
 * the signature check. The tests assert the progress lines, the runs and calls the fake records,
 * what stays on disk, and the exact error and warning texts.
 */
#include "installer/uninstall.h"

#include <gtest/gtest.h>

#include <functional>

#include "installer/fake_sys_test.h"

namespace pd::installer {
namespace {

// One uninstall run's world over the fake platform, with a Connector binary,
// its .prev copy, the uninstaller files and a data directory laid out as the
// case wants.
struct Harness {
  Harness() : sys(std::make_shared<FakeSys>(dir.path())) {
    cfg.Progress = progress.func();
    cfg.Log = log.log;
  }

  std::unique_ptr<Installer> make() {
    auto inst = NewWithSys(cfg, sys);
    // The bool that says whether a sidecar is required is ignored; only self_err decides the
    // result.
    inst->selfVerify = [this](bool) { return self_err; };
    return inst;
  }
  void installFiles() {
    writeFile(sys->InstallTarget(), "conn", 0755);
    writeFile(sys->UninstallerPath(), "setup", 0755);
    writeFile(sys->UninstallerPath() + ".sig", "sig");
    writeFile(sys->StandardDataDir() + "/config/keys", "secret");
    // Marks the service as installed in the fake, so removeService does not return early.
    sys->service = true;
  }
  std::string customData() const { return dir / "srv/pd"; }

  ScratchDir dir;
  std::shared_ptr<FakeSys> sys;
  Config cfg;
  ProgressLog progress;
  RecordedLog log;
  Status self_err;
};

TEST(Uninstall, RemovesServiceBinaryAndUninstallerButKeepsData) {
  Harness h;
  h.installFiles();
  Result res;
  ASSERT_TRUE(h.make()->Uninstall(&res).ok());
  EXPECT_EQ(h.progress.lines, (std::vector<std::string>{
                                  "[1/4] Stopping and removing the service",
                                  "[2/4] Removing the Storage Connector binary",
                                  "[3/4] Keeping the data directory",
                                  "[4/4] Removing the uninstaller",
                              }));
  // svc remove ran once, through the installed binary, and succeeded, so no DirectServiceCleanup
  // appears among the calls below.
  EXPECT_EQ(h.sys->runs, std::vector<std::string>{"svc remove"});
  EXPECT_EQ(h.sys->run_bins, std::vector<std::string>{h.sys->InstallTarget()});
  EXPECT_FALSE(exists(h.sys->InstallTarget()));
  EXPECT_FALSE(exists(h.sys->UninstallerPath()));
  EXPECT_FALSE(exists(h.sys->UninstallerPath() + ".sig"));
  EXPECT_EQ(h.sys->calls, (std::vector<std::string>{
                              "UnregisterUninstaller",
                              "RemoveSelfArtifacts " + h.sys->UninstallerPath() + " " +
                                  h.sys->UninstallerPath() + ".sig",
                          }));
  // Without purge, the data directory's contents survive.
  EXPECT_EQ(readFile(h.sys->StandardDataDir() + "/config/keys"), "secret");
  EXPECT_EQ(res.DataDir, h.sys->StandardDataDir());
  EXPECT_EQ(res.Version, "");
  EXPECT_TRUE(res.URLs.empty());
  EXPECT_EQ(res.Warning, "");
}

TEST(Uninstall, NothingInstalledIsDone) {
  Harness h;
  Result res;
  // With no service, nothing is run, but all four progress lines still appear.
  ASSERT_TRUE(h.make()->Uninstall(&res).ok());
  EXPECT_TRUE(h.sys->runs.empty());
  EXPECT_EQ(res.DataDir, h.sys->StandardDataDir());
  EXPECT_EQ(h.progress.lines.size(), 4u);
}

TEST(Uninstall, ServiceRemovalFallsBackToDirectCleanup) {
  struct Case {
    std::string name;
    bool binary;
    RunResult svc_remove;
    Status direct_err;
    std::vector<std::string> want_runs;
    bool want_direct;
    std::string want_err;
  };
  // A failing svc remove logs a warning and falls back to direct cleanup without an error; a
  // missing binary goes straight to direct cleanup; a failing direct cleanup becomes an error
  // prefixed "remove service: ".
  const Case cases[] = {
      {"binary removes it", true, exited(0), {}, {"svc remove"}, false, ""},
      {"svc remove fails", true, exited(1, "busy"), {}, {"svc remove"}, true, ""},
      {"binary missing", false, exited(0), {}, {}, true, ""},
      {"direct clean-up fails",
       false,
       exited(0),
       Status::Error("systemctl daemon-reload failed (1):  exit status 1"),
       {},
       true,
       "remove service: systemctl daemon-reload failed (1):  exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.installFiles();
    if (!c.binary) ::unlink(h.sys->InstallTarget().c_str());
    h.sys->answers["svc remove"] = c.svc_remove;
    h.sys->cleanup_err = c.direct_err;
    Result res;
    Status s = h.make()->Uninstall(&res);
    EXPECT_EQ(s.message(), c.want_err);
    EXPECT_EQ(h.sys->runs, c.want_runs);
    // When direct cleanup happens it is the first recorded call, since unregistering and file
    // removal come later.
    bool direct = !h.sys->calls.empty() && h.sys->calls.front() == "DirectServiceCleanup";
    EXPECT_EQ(direct, c.want_direct);
    // Only the case whose svc remove exits 1 writes the warning.
    size_t warned = c.name == "svc remove fails" ? 1 : 0;
    EXPECT_EQ(h.log
                  .Matching({"\"level\":\"warn\"", "\"removeService\"", "exit status 1",
                             "svc remove through the binary failed, cleaning up directly"})
                  .size(),
              warned);
    // A service error stops the run after the first progress line and leaves the uninstaller in
    // place.
    if (!c.want_err.empty()) {
      EXPECT_EQ(h.progress.lines.size(), 1u);
      EXPECT_TRUE(exists(h.sys->UninstallerPath()));
    }
  }
}

TEST(Uninstall, BinaryProbeAndRemovalFailuresStopTheRun) {
  Harness h;
  h.installFiles();
  ::unlink(h.sys->InstallTarget().c_str());
  // A non-empty directory where the binary belongs passes the stat probe, so svc remove runs;
  // removing it then fails with "directory not empty", wrapped with the path.
  writeFile(h.dir / "bin/pd-conn/inside", "a directory where the binary belongs");
  h.sys->answers["svc remove"] = exited(0);
  Result res;
  std::string t = h.sys->InstallTarget();
  EXPECT_EQ(h.make()->Uninstall(&res).message(),
            "remove " + t + ": remove " + t + ": directory not empty");
  EXPECT_TRUE(exists(h.sys->UninstallerPath()));

  Harness g;
  g.installFiles();
  ::unlink(g.sys->InstallTarget().c_str());
  writeFile(g.dir / "notadir", "x");
  g.sys->uninstaller = g.dir / "bin/pd-setup";
  auto inst = g.make();
  // The path's parent is a regular file, so stat fails with ENOTDIR, which is not ENOENT, and the
  // probe error is returned without direct cleanup.
  EXPECT_EQ(removeService(*inst, g.dir / "notadir/pd-conn").message(),
            "probe " + g.dir / "notadir/pd-conn" + ": stat " + g.dir / "notadir/pd-conn" +
                ": not a directory");
}

TEST(Uninstall, LeftoverPrevIsRemovedEvenWithoutTheBinary) {
  Harness h;
  // Only the .prev copy exists and there is no service, yet it is still removed.
  writeFile(h.sys->InstallTarget() + ".prev", "old");
  Result res;
  ASSERT_TRUE(h.make()->Uninstall(&res).ok());
  EXPECT_FALSE(exists(h.sys->InstallTarget() + ".prev"));
}

TEST(Uninstall, PurgeDeletesTheResolvedDataDirectory) {
  struct Case {
    std::string name;
    bool purge;
    bool flag;  // --datadir given (else the unit file names it)
  };
  const Case cases[] = {
      {"unit file's directory", true, false},
      {"--datadir", true, true},
      {"no purge keeps it", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.installFiles();
    writeFile(h.customData() + "/identity/key", "secret");
    // A DataDir in the config wins over the unit file hint, which points elsewhere; in both cases
    // customData is the directory reported and purged.
    if (c.flag) {
      h.cfg.DataDir = h.customData();
      h.sys->hint = h.dir / "elsewhere";
    } else {
      h.sys->hint = h.customData();
    }
    h.cfg.Purge = c.purge;
    Result res;
    ASSERT_TRUE(h.make()->Uninstall(&res).ok());
    EXPECT_EQ(res.DataDir, h.customData());
    EXPECT_EQ(exists(h.customData()), !c.purge);
    EXPECT_EQ(h.progress.lines[2],
              c.purge ? "[3/4] Deleting the data directory" : "[3/4] Keeping the data directory");
    // The standard data directory is never the one resolved here, so it survives in every case.
    EXPECT_TRUE(exists(h.sys->StandardDataDir()));
  }
}

TEST(Uninstall, PurgeRefusesRootAndRelativeDirectoriesBeforeTouchingAnything) {
  // Each is refused: "/" is the root, "//" and "/srv/.." become the root, and the rest are
  // relative or empty.
  for (std::string bad : {"/", "//", "/srv/..", "data", "./pd", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(checkPurgeTarget(bad).ok());
  }
  EXPECT_TRUE(checkPurgeTarget("/srv/pd").ok());

  Harness h;
  h.installFiles();
  // A relative hint with purge is refused before any progress line, run or removal.
  h.sys->hint = "relative/dir";
  h.cfg.Purge = true;
  Result res;
  EXPECT_EQ(h.make()->Uninstall(&res).message(),
            "refusing to delete data directory \"relative/dir\": it must be an absolute path "
            "below \"/\"");
  EXPECT_TRUE(h.progress.lines.empty());
  EXPECT_TRUE(h.sys->runs.empty());
  EXPECT_TRUE(exists(h.sys->InstallTarget()));
}

TEST(Uninstall, UninstallerWarningsKeepTheFirst) {
  struct Case {
    Status unregister_err, remove_err;
    std::string want;
  };
  // When only removal fails, its message becomes the warning; when both fail, the unregister
  // warning is kept, and the removal warning is logged in both cases.
  const Case cases[] = {
      {{},
       Status::Error("remove /x: busy"),
       "the uninstaller files could not be removed: remove /x: busy; delete them manually"},
      {Status::Error("registry locked"), Status::Error("remove /x: busy"),
       "the uninstaller could not be unregistered: registry locked"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.sys->unregister_err = c.unregister_err;
    h.sys->remove_self_err = c.remove_err;
    Result res;
    ASSERT_TRUE(h.make()->Uninstall(&res).ok());
    EXPECT_EQ(res.Warning, c.want);
    EXPECT_EQ(
        h.log.Matching({"\"level\":\"warn\"", "\"Uninstall\"", "uninstaller self removal failed"})
            .size(),
        1u);
  }
}

TEST(Uninstall, EarlyFailuresChangeNothing) {
  Harness h;
  h.installFiles();
  h.sys->elevated = false;
  Result res;
  // The root check and then self-verification each fail before any step, so nothing is changed.
  EXPECT_EQ(h.make()->Uninstall(&res).message(), "pd-setup must run as root; re run it with sudo");
  h.sys->elevated = true;
  h.self_err = Status::Error("bad signature");
  EXPECT_EQ(h.make()->Uninstall(&res).message(), "bad signature");
  EXPECT_TRUE(h.progress.lines.empty());
  EXPECT_TRUE(h.sys->runs.empty());
  EXPECT_TRUE(exists(h.sys->InstallTarget()));
}

}  // namespace
}  // namespace pd::installer
