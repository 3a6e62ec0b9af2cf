/*
 * Tests the POSIX layer through linuxSys: the fixed paths and the no-op uninstaller register, the
 * root check across real and effective user ids, removeIfExists and RemoveSelfArtifacts on files,
 * links and directories, and RunConn's output, exit code and error. The root check runs in forked
 * children, so changing ids never touches the test process.
 */
#include "installer/os_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installer/internal.h"
#include "installer/os_linux.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd::installer {
namespace {

using pd::testing::Exists;
using pd::testing::ScratchDir;
using pd::testing::WriteFile;

TEST(PosixSysTest, UsesTheFixedLinuxPaths) {
  auto sys = newLinuxSys();
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->InstallTarget(), "/usr/local/bin/pd-conn");
  EXPECT_EQ(sys->UninstallerPath(), "/usr/local/bin/pd-setup");
  EXPECT_EQ(sys->StandardDataDir(), "/opt/Halvorn/pd-conn");
  EXPECT_TRUE(sys->RegisterUninstaller("/usr/local/bin/pd-setup", "1.2.3").ok());
  EXPECT_TRUE(sys->UnregisterUninstaller().ok());
}

// Runs RequireElevated in a child with the given real and effective user ids;
// returns its error text ("" for success).
std::string requireElevatedAs(uid_t real, uid_t effective) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Only the real and effective ids vary per case; the saved id stays 0. The child alone changes
    // ids, so the parent keeps its own.
    std::string msg = setresuid(real, effective, 0) == 0 ? linuxSys().RequireElevated().message()
                                                         : "setresuid failed";
    // The child reports through the pipe and leaves with _exit, so it skips the atexit handlers it
    // shares with the parent.
    if (write(fds[1], msg.data(), msg.size()) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::string msg;
  char buf[256];
  // Reading until end of file is possible only because the parent closed its own write end above;
  // with it open, read would never see end of file.
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Reaps the child so no zombie is left behind after each case.
  waitpid(pid, nullptr, 0);
  return msg;
}

TEST(PosixSysTest, RequireElevatedJudgesTheEffectiveUserId) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch user ids";
  const std::string denied = "pd-setup must run as root; re run it with sudo";
  struct Case {
    uid_t real, effective;
    std::string want;
  } cases[] = {
      {0, 0, ""},
      {65534, 0, ""},
      {0, 65534, denied},
      {65534, 65534, denied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requireElevatedAs(c.real, c.effective), c.want)
        << "real " << c.real << " effective " << c.effective;
  }
}

TEST(RemoveIfExistsTest, RemovesOneEntryAndToleratesAbsence) {
  ScratchDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "full").c_str(), 0755), 0);
  WriteFile(dir / "full/inner", "x");

  EXPECT_TRUE(removeIfExists(dir / "link").ok());
  EXPECT_FALSE(Exists(dir / "link"));
  EXPECT_TRUE(Exists(dir / "file")) << "the link's target stays";
  EXPECT_TRUE(removeIfExists(dir / "empty").ok());
  EXPECT_FALSE(Exists(dir / "empty"));
  EXPECT_TRUE(removeIfExists(dir / "missing").ok());

  // A non-empty directory fails unlink and then fails rmdir with ENOTEMPTY; removeIfExists keeps
  // rmdir's error because it is not ENOTDIR.
  EXPECT_EQ(removeIfExists(dir / "full").message(),
            "remove " + (dir / "full") + ": directory not empty");
  // A path below a file makes rmdir say ENOTDIR, so unlink's error is reported, which here is also
  // not a directory.
  EXPECT_EQ(removeIfExists(dir / "file/below").message(),
            "remove " + (dir / "file/below") + ": not a directory");
}

TEST(RemoveSelfArtifactsTest, RemovesInOrderAndStopsAtTheFirstFailure) {
  ScratchDir dir;
  WriteFile(dir / "pd-setup.sig", "sig");
  // pd-setup is missing and counts as removed, so the sidecar after it is still reached and
  // removed.
  EXPECT_TRUE(linuxSys().RemoveSelfArtifacts({dir / "pd-setup", dir / "pd-setup.sig"}).ok());
  EXPECT_FALSE(Exists(dir / "pd-setup.sig"));

  ASSERT_EQ(mkdir((dir / "busy").c_str(), 0755), 0);
  WriteFile(dir / "busy/x", "x");
  WriteFile(dir / "after", "x");
  // The first failure stops the loop, so the later entry is left untouched.
  Status err = linuxSys().RemoveSelfArtifacts({dir / "busy", dir / "after"});
  EXPECT_EQ(err.message(), "remove " + (dir / "busy") + ": directory not empty");
  EXPECT_TRUE(Exists(dir / "after"));
}

TEST(RunConnTest, ReturnsOutputExitCodeAndError) {
  // A non-zero exit sets both exit_code and err, and the output keeps its trailing newline.
  RunResult r = linuxSys().RunConn("sh", {"-c", "echo '{\"version\":\"1.0\"}'; exit 3"});
  EXPECT_EQ(r.output, "{\"version\":\"1.0\"}\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err.message(), "exit status 3");
}

}  // namespace
}  // namespace pd::installer
