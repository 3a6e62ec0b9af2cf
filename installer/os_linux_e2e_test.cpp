// linuxSys against its fixed paths, inside private mount and network
// namespaces with tmpfs over /etc/systemd/system and /usr/local/bin and the
// recording systemctl stand-in first on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/os_linux.h"
#include "libs/utilz/testing/privatens.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd::installer {
namespace {

using pd::testing::Exists;
using pd::testing::InPrivateNamespace;
using pd::testing::ReadFile;
using pd::testing::ScratchDir;
using pd::testing::WriteFile;

// The unit path is written out here rather than taken from serviceUnitPath, so the tests also pin
// down the path itself.
const std::string kUnit = "/etc/systemd/system/pd-conn.service";

class LinuxSysTest : public ::testing::Test {
 protected:
  // Runs `body` in the namespace with the stand-in's state in `state_`.
  std::string inNamespace(const std::function<std::string()>& body) {
    return InPrivateNamespace({"/etc/systemd/system", "/usr/local/bin"}, [&] {
      std::string path = std::string(PD_BINARY_DIR "/testsupport/fake-systemctl:") + getenv("PATH");
      setenv("PATH", path.c_str(), 1);
      setenv("PD_STANDIN_DIR", state_.path().c_str(), 1);
      return body();
    });
  }
  // Empty when no record file exists, meaning systemctl was never called.
  std::string systemctlRecord() {
    return Exists(state_ / "systemctl.record") ? ReadFile(state_ / "systemctl.record") : "";
  }

  ScratchDir state_;
  linuxSys sys_;
};

TEST_F(LinuxSysTest, DirectServiceCleanupStopsDisablesRemovesAndReloads) {
  std::string report = inNamespace([&] {
    WriteFile(kUnit, "[Service]\nExecStart=/usr/local/bin/pd-conn serve\n");
    Status err = sys_.DirectServiceCleanup();
    return err.message() + "|" + (Exists(kUnit) ? "unit kept" : "unit gone");
  });
  EXPECT_EQ(report, "|unit gone");
  // The record fixes the order: stop and disable come before the unit is removed, and
  // daemon-reload comes after.
  EXPECT_EQ(systemctlRecord(), "stop pd-conn\ndisable pd-conn\ndaemon-reload\n");
}

TEST_F(LinuxSysTest, DirectServiceCleanupIgnoresStopAndDisableFailures) {
  // Non-zero exits from stop and disable must not change the outcome, because only the removal and
  // the reload decide it.
  WriteFile(state_ / "systemctl.stop.exit", "5");
  WriteFile(state_ / "systemctl.disable.exit", "1");
  std::string report = inNamespace([&] { return sys_.DirectServiceCleanup().message(); });
  EXPECT_EQ(report, "");
  EXPECT_EQ(systemctlRecord(), "stop pd-conn\ndisable pd-conn\ndaemon-reload\n");
}

TEST_F(LinuxSysTest, DirectServiceCleanupReportsAFailedReload) {
  WriteFile(state_ / "systemctl.daemon-reload.stdout", "\n  Failed to reload units.\n");
  WriteFile(state_ / "systemctl.daemon-reload.exit", "1");
  std::string report = inNamespace([&] { return sys_.DirectServiceCleanup().message(); });
  EXPECT_EQ(report, "systemctl daemon-reload failed (1): Failed to reload units. exit status 1");
}

TEST_F(LinuxSysTest, DirectServiceCleanupReportsAMissingServiceManager) {
  std::string report = inNamespace([&] {
    setenv("PATH", "/nonexistent", 1);
    return sys_.DirectServiceCleanup().message();
  });
  // With no systemctl on PATH every call fails; the reload reports exit code -1, and the empty
  // trimmed output leaves two spaces before the exec error.
  EXPECT_EQ(report,
            "systemctl daemon-reload failed (-1):  exec: \"systemctl\": executable file not found "
            "in $PATH");
}

TEST_F(LinuxSysTest, DirectServiceCleanupStopsWhenTheUnitCannotBeRemoved) {
  std::string report = inNamespace([&] {
    // A non-empty directory at the unit path makes the removal fail, so cleanup returns before
    // daemon-reload, as the record below shows.
    mkdir(kUnit.c_str(), 0755);
    WriteFile(kUnit + "/override.conf", "x");
    return sys_.DirectServiceCleanup().message();
  });
  // The path appears twice: once from DirectServiceCleanup's wrapper and once inside
  // removeIfExists's own error.
  EXPECT_EQ(report, "remove " + kUnit + ": remove " + kUnit + ": directory not empty");
  EXPECT_EQ(systemctlRecord(), "stop pd-conn\ndisable pd-conn\n");
}

TEST_F(LinuxSysTest, ServiceExistsForAnyEntryThatCanBeExamined) {
  std::string report = inNamespace([&] {
    std::string r;
    auto probe = [&](const char* label) {
      r += std::string(label) + "=" + (sys_.ServiceExists() ? "1 " : "0 ");
    };
    probe("missing");
    WriteFile(kUnit, "[Service]\n");
    probe("file");
    unlink(kUnit.c_str());
    mkdir(kUnit.c_str(), 0755);
    probe("dir");
    rmdir(kUnit.c_str());
    symlink("/nonexistent/unit", kUnit.c_str());
    probe("dangling");
    unlink(kUnit.c_str());
    WriteFile(kUnit, "[Service]\n");
    // Closing the directory to others and then dropping the effective id makes stat fail with a
    // permission error, which ServiceExists reports as no service.
    chmod("/etc/systemd/system", 0700);
    if (seteuid(65534) == 0) {
      probe("denied");
      // A failed return to root is written into the report, so the expectation below fails instead
      // of passing silently.
      if (seteuid(0) != 0) r += "cannot return to root";
    }
    return r;
  });
  EXPECT_EQ(report, "missing=0 file=1 dir=1 dangling=0 denied=0 ");
}

TEST_F(LinuxSysTest, InstalledDataDirHintReadsTheUnitFile) {
  std::string report = inNamespace([&] {
    std::string r, dir;
    // With no unit file the hint is false.
    r += sys_.InstalledDataDirHint(&dir) ? "found:" + dir : "none";
    // CRLF line endings and a quoted argument containing a space check that the data directory is
    // still read out whole.
    WriteFile(kUnit,
              "[Service]\r\nExecStart=/usr/local/bin/pd-conn serve \"--datadir=/srv/my data\"\r\n");
    r += sys_.InstalledDataDirHint(&dir) ? "|found:" + dir : "|none";
    return r;
  });
  EXPECT_EQ(report, "none|found:/srv/my data");
}

TEST_F(LinuxSysTest, RemoveSelfArtifactsRemovesTheInstalledUninstaller) {
  std::string report = inNamespace([&] {
    // pd-setup itself is absent, which must count as removed; pd-conn is not in the list and must
    // survive.
    WriteFile("/usr/local/bin/pd-setup.sig", "sig");
    WriteFile("/usr/local/bin/pd-conn", "bin");
    Status err =
        sys_.RemoveSelfArtifacts({"/usr/local/bin/pd-setup", "/usr/local/bin/pd-setup.sig"});
    return err.message() + "|" + std::to_string(Exists("/usr/local/bin/pd-setup.sig")) +
           std::to_string(Exists("/usr/local/bin/pd-conn"));
  });
  // "|01" reads: no error, the sidecar gone, the Connector binary kept.
  EXPECT_EQ(report, "|01");
}

}  // namespace
}  // namespace pd::installer
