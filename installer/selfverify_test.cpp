/*
 * Tests the sidecar candidate order, sidecar resolution, the lookup of the test's own path and
 * signature verification. TestKey generates a fresh signing key and signs files as the release
 * tooling does. The VerifySelfAt fixture writes an executable and stores its signature in exe +
 * ".sig". Each case gives its keys to verifySelfAt through the PD_SETUP_RELEASE_PUBKEY variable,
 * set for that case by EnvVar.
 */
#include "installer/selfverify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "installer/fake_sys_test.h"
#include "libs/utilz/relz/publish.h"

namespace pd::installer {
namespace {

// A throwaway release key that signs files as the release tooling does.
class TestKey {
 public:
  TestKey() { EXPECT_TRUE(relz::Signer::Generate(&signer_).ok()); }
  std::string PublicB64() const { return signer_->PublicKeyB64(); }
  std::string SignFile(const std::string& path) const {
    std::string sig;
    EXPECT_TRUE(signer_->SignFile(path, &sig).ok());
    return sig;
  }

 private:
  std::unique_ptr<relz::Signer> signer_;
};

TEST(SidecarCandidates, InSearchOrderWithoutRepeats) {
  struct Case {
    std::string exe;
    std::vector<std::string> want;
  };
  // "/usr/local/bin/pd-setup" has no dot, and its fixed name equals the first candidate, so it
  // yields one entry; "/opt/pd-1.2/pd-setup" shows that a dot in a directory is ignored.
  const Case cases[] = {
      {"/usr/local/bin/pd-setup", {"/usr/local/bin/pd-setup.sig"}},
      {"/d/pd-setup.bin", {"/d/pd-setup.bin.sig", "/d/pd-setup.sig"}},
      {"/d/pd-setup-1.2", {"/d/pd-setup-1.2.sig", "/d/pd-setup-1.sig", "/d/pd-setup.sig"}},
      {"/opt/pd-1.2/pd-setup", {"/opt/pd-1.2/pd-setup.sig"}},
      {"/d/installer", {"/d/installer.sig", "/d/pd-setup.sig"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sidecarCandidates(c.exe), c.want) << c.exe;
}

TEST(ResolveSidecar, FirstExistingCandidateOfAnyKind) {
  ScratchDir dir;
  // The dot in the name gives three candidates: pd-setup-1.2.sig, pd-setup-1.sig and pd-setup.sig.
  std::string exe = dir / "pd-setup-1.2";
  writeFile(exe, "exe");
  std::string path;
  // found starts as true to show that resolveSidecar resets it when nothing exists.
  bool found = true;
  ASSERT_TRUE(resolveSidecar(exe, &path, &found).ok());
  EXPECT_FALSE(found);
  EXPECT_EQ(path, "");

  // A directory in the last candidate's place still counts as found.
  std::filesystem::create_directory(dir / "pd-setup.sig");
  ASSERT_TRUE(resolveSidecar(exe, &path, &found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(path, dir / "pd-setup.sig");

  // The second-ranked candidate now exists and wins over the directory found in third place.
  writeFile(dir / "pd-setup-1.sig", "sig");
  ASSERT_TRUE(resolveSidecar(exe, &path, &found).ok());
  EXPECT_EQ(path, dir / "pd-setup-1.sig");
}

TEST(ResolveSidecar, UnexaminableCandidateStopsTheSearch) {
  ScratchDir dir;
  writeFile(dir / "file", "not a directory");
  // One component of the path is a regular file, so stat fails with ENOTDIR on the first candidate
  // and the later ones are never tried.
  std::string exe = dir / "file/pd-setup";
  std::string path;
  bool found = false;
  EXPECT_EQ(resolveSidecar(exe, &path, &found).message(),
            "probe signature sidecar " + exe + ".sig: stat " + exe + ".sig: not a directory");
}

TEST(SelfPath, NamesThisProcessesExecutable) {
  std::string exe;
  ASSERT_TRUE(selfPath(&exe).ok());
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", resolved), nullptr);
  EXPECT_EQ(exe, resolved);
}

class VerifySelfAt : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir / "pd-setup";
    writeFile(exe, "the installer's bytes", 0755);
  }
  // `suffix` adds bytes after the signature so a case can test trailing content.
  void sign(const TestKey& key, const std::string& suffix = "") {
    writeFile(exe + ".sig", key.SignFile(exe) + suffix);
  }
  ScratchDir dir;
  std::string exe;
  // `other` signs the file or stands in as the configured key, to produce mismatches.
  TestKey key, other;
};

TEST_F(VerifySelfAt, MissingSidecarFailsOnlyWhenRequired) {
  EnvVar env(releaseKeysEnv, key.PublicB64());
  EXPECT_TRUE(verifySelfAt(exe, false).ok());
  EXPECT_EQ(verifySelfAt(exe, true).message(),
            "pd-setup is not next to its signature file pd-setup.sig, so this installer cannot "
            "prove what it is; download the archive again from " PD_DOWNLOAD_PAGE
            " and extract BOTH files into the same folder before running it");
}

TEST_F(VerifySelfAt, SidecarMustVerifyUnderTheConfiguredKeys) {
  const std::string mismatch_tail =
      "); the two files must come from the same download, so fetch the archive again "
      "from " PD_DOWNLOAD_PAGE;
  struct Case {
    std::string name;
    std::string env_keys;
    std::string sig_suffix;
    bool signed_by_other;
    std::string want_cause;  // "" passes
  };
  // The non-base64 first line is skipped and the next key verifies; comment and blank lines are
  // not keys; one extra newline after the signature makes it invalid; with only comments the
  // built-in keys apply, and a freshly generated key is not among them.
  const Case cases[] = {
      {"good key", key.PublicB64(), "", false, ""},
      {"second key verifies", "not*base64\n" + key.PublicB64(), "", false, ""},
      {"comment lines are no keys", "# release keys\n\n" + key.PublicB64(), "", false, ""},
      {"wrong key", other.PublicB64(), "", false, "invalid signature"},
      {"line end after signature", key.PublicB64(), "\n", false, "invalid signature"},
      {"signed by another key", key.PublicB64(), "", true, "invalid signature"},
      {"short key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "", false,
       "invalid ed25519 public key size"},
      // Blanks and comments count as no key at all: the built-in list applies.
      {"only comments", "# nothing\n", "", false, "invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env(releaseKeysEnv, c.env_keys);
    sign(c.signed_by_other ? other : key, c.sig_suffix);
    // Both settings must agree, because a sidecar that is present must verify whether or not it is
    // required.
    for (bool required : {true, false}) {
      Status s = verifySelfAt(exe, required);
      if (c.want_cause.empty()) {
        EXPECT_TRUE(s.ok()) << s.message();
      } else {
        EXPECT_EQ(s.message(),
                  "the signature pd-setup.sig does not match pd-setup, refusing to "
                  "run (" +
                      c.want_cause + mismatch_tail);
      }
    }
  }
}

TEST_F(VerifySelfAt, UnreadableSidecarIsAMismatchNamingTheReadError) {
  EnvVar env(releaseKeysEnv, key.PublicB64());
  // A directory as the sidecar is found by resolveSidecar but cannot be read, so it is reported as
  // a mismatch whose cause names the sidecar path.
  std::filesystem::create_directory(exe + ".sig");
  Status s = verifySelfAt(exe, true);
  EXPECT_EQ(
      s.message().rfind("the signature pd-setup.sig does not match pd-setup, refusing to run (", 0),
      0u);
  EXPECT_NE(s.message().find(exe + ".sig"), std::string::npos) << s.message();
}

}  // namespace
}  // namespace pd::installer
