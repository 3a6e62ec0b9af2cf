/*
 * Tests placeBinary, copyBinaryAndSidecar and copySelfTo against a scratch directory. Each case
 * writes a source file, places it, and then checks the target's bytes and mode, that no
 * ".incoming" staging file is left and that the source is unchanged. The fixture pins the umask to
 * 022 so the expected 0755 and 0644 modes hold, and restores the previous mask afterwards. The
 * failure cases compare exact error messages after putting the real target and scratch paths into
 * each template.
 */
#include "installer/placement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "installer/fake_sys_test.h"

namespace pd::installer {
namespace {

class Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    // umask returns the previous mask and changes it for the whole process, so it is saved here
    // and restored in TearDown; with 022, 0755 less the mask stays 0755.
    old_umask_ = ::umask(022);
    src = dir / "staged/pd-conn-upgrade-1.bin";
    // The source is 0600, so a 0755 target shows that placeBinary sets the mode itself rather than
    // copying it from the source.
    writeFile(src, "new binary", 0600);
  }
  void TearDown() override { ::umask(old_umask_); }
  ScratchDir dir;
  std::string src;

 private:
  mode_t old_umask_ = 0;
};

TEST_F(Placement, CreatesMissingDirectoriesAndLeavesNoStagingFile) {
  std::string target = dir / "usr/local/bin/pd-conn";
  ASSERT_TRUE(placeBinary(src, target).ok());
  EXPECT_EQ(readFile(target), "new binary");
  EXPECT_EQ(modeOf(target), 0755u);
  // Directories that placeBinary creates on the way to the target also end up 0755.
  EXPECT_EQ(modeOf(dir / "usr/local/bin"), 0755u);
  EXPECT_EQ(modeOf(dir / "usr/local"), 0755u);
  EXPECT_FALSE(exists(target + ".incoming"));
  EXPECT_EQ(readFile(src), "new binary");
}

TEST_F(Placement, ReplacesTheTargetAsANewFile) {
  std::string target = dir / "bin/pd-conn";
  // The old content is 35 bytes, longer than the new 10, so an in-place overwrite without
  // truncation would leave old bytes behind; the reader below opens it before the placement.
  writeFile(target, "old binary, longer than the new one", 0700);
  struct stat before {};
  ::stat(target.c_str(), &before);
  // A reader holding the old file keeps seeing it whole.
  int reader = ::open(target.c_str(), O_RDONLY);
  ASSERT_TRUE(placeBinary(src, target).ok());
  EXPECT_EQ(readFile(target), "new binary");
  EXPECT_EQ(modeOf(target), 0755u);
  char buf[64] = {};
  // Reading 35 bytes shows the open descriptor still reaches the whole old file, because the
  // rename replaced the directory entry and did not touch the old inode.
  EXPECT_EQ(::pread(reader, buf, sizeof(buf), 0), 35);
  ::close(reader);
  struct stat after {};
  ::stat(target.c_str(), &after);
  // A changed inode number proves that a new file took the target's name, not that the old file
  // was rewritten.
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST_F(Placement, LeftoverStagingFileNeverPassesOnItsPermissions) {
  std::string target = dir / "bin/pd-conn";
  // A 0600 leftover with different content: the result is 0755 with only the new bytes, so neither
  // the leftover's mode nor its content survives.
  writeFile(target + ".incoming", "half of an earlier attempt", 0600);
  ASSERT_TRUE(placeBinary(src, target).ok());
  EXPECT_EQ(readFile(target), "new binary");
  EXPECT_EQ(modeOf(target), 0755u);
  EXPECT_FALSE(exists(target + ".incoming"));
}

TEST_F(Placement, Failures) {
  struct Case {
    std::string name;
    std::function<void(const std::string& target)> arrange;
    std::string target;  // below the scratch directory
    std::string want;    // "{t}" is the target, "{d}" the scratch directory
    bool staging_left;
  };
  // Case 1 creates a directory at the target, so the final rename fails; case 2 puts a regular
  // file where a parent directory must go, so mkdir fails; case 3 deletes the source, so the copy
  // fails on open. In all three the staging file is gone afterwards.
  const Case cases[] = {
      {"target is a directory", [](const std::string& t) { writeFile(t + "/inside", "x"); },
       "bin/pd-conn", "activate binary at {t}: rename {t}.incoming {t}: is a directory", false},
      {"directory cannot be created",
       [this](const std::string&) { writeFile(dir / "blocked", "x"); }, "blocked/bin/pd-conn",
       "create {d}/blocked/bin: mkdir {d}/blocked/bin: not a directory", false},
      {"source missing", [this](const std::string&) { ::unlink(src.c_str()); }, "bin/pd-conn",
       "copy binary to {t}.incoming: open {d}/staged/pd-conn-upgrade-1.bin: no such file or "
       "directory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source is rewritten on every pass because the third case deletes it.
    writeFile(src, "new binary", 0600);
    std::string target = dir / c.target;
    c.arrange(target);
    std::string want = c.want;
    // Replaces every occurrence, not just the first; the first case's template holds "{t}" three
    // times.
    for (size_t at; (at = want.find("{t}")) != std::string::npos;) want.replace(at, 3, target);
    for (size_t at; (at = want.find("{d}")) != std::string::npos;) want.replace(at, 3, dir.path());
    EXPECT_EQ(placeBinary(src, target).message(), want);
    EXPECT_EQ(exists(target + ".incoming"), c.staging_left);
  }
}

TEST_F(Placement, SidecarTravelsUnderTheDestinationsName) {
  std::string exe = dir / "dl/pd-setup.bin";
  writeFile(exe, "installer", 0755);
  writeFile(dir / "dl/pd-setup.sig", "signature");
  std::string dest = dir / "usr/local/bin/pd-setup";
  // The sidecar is found as dl/pd-setup.sig by stripping the ".bin" extension, but it is written
  // under the destination's name plus ".sig".
  ASSERT_TRUE(copyBinaryAndSidecar(exe, dest).ok());
  EXPECT_EQ(readFile(dest), "installer");
  EXPECT_EQ(modeOf(dest), 0755u);
  EXPECT_EQ(readFile(dest + ".sig"), "signature");
  EXPECT_EQ(modeOf(dest + ".sig"), 0644u);
}

TEST_F(Placement, NoSidecarPlacesTheExecutableAlone) {
  std::string exe = dir / "dl/pd-setup";
  writeFile(exe, "installer", 0755);
  std::string dest = dir / "bin/pd-setup";
  ASSERT_TRUE(copyBinaryAndSidecar(exe, dest).ok());
  EXPECT_EQ(readFile(dest), "installer");
  EXPECT_FALSE(exists(dest + ".sig"));
}

TEST_F(Placement, CopySelfToPlacesThisExecutable) {
  std::string dest = dir / "bin/pd-setup";
  ASSERT_TRUE(copySelfTo(dest).ok());
  // /proc/self/exe is the test binary itself, so the bytes must match it.
  EXPECT_EQ(readFile(dest), readFile("/proc/self/exe"));
}

}  // namespace
}  // namespace pd::installer
