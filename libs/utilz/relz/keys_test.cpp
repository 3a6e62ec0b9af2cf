/*
 * Checks the key-list helpers. A table of ParseKeyList inputs covers comments, commas, line
 * endings and Unicode spaces, and trimSpace is run on partial UTF-8 bytes. ResolveKeys is tested
 * for its source order with a scratch data folder and a test-only environment variable.
 * verifyWithKeyset is tested for which error it reports when no key accepts.
 */
#include "libs/utilz/relz/keys.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "libs/utilz/ed25519sig.h"
#include "libs/utilz/relz/testing/release.h"

namespace pd::relz {
namespace {

using pd::testing::ReleaseKit;
using pd::testing::ScratchDir;
using pd::testing::WriteFile;
using Keys = std::vector<std::string>;

TEST(ParseKeyList, LinesCommasCommentsAndWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    Keys want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"comments and blanks only", "# keys\n\n   \n\t# more\n", {}},
      {"two on a line then one", "k1=, k2=\nk3=\n", {"k1=", "k2=", "k3="}},
      {"only commas and blanks", " , ,, \n", {}},
      {"indented comment", "   # not a key\nk1=", {"k1="}},
      {"hash after a key is part of it", "k1= # note", {"k1= # note"}},
      {"crlf", "k1=\r\nk2=\r\n", {"k1=", "k2="}},
      {"unicode spaces", "\xC2\xA0k1=\xE2\x80\x83,\xE3\x80\x80k2=\xC2\x85", {"k1=", "k2="}},
      {"duplicates stay", "k1=\nk1=", {"k1=", "k1="}},
      {"no final newline", "a,b", {"a", "b"}},
      {"empty pieces dropped", ",a,,b,", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseKeyList(c.text), c.want);
  }
}

TEST(TrimSpace, LeavesOtherBytesAlone) {
  // The leading NBSP and space are removed; the trailing lone 0xC2 is not a whole character, so it
  // and the space before it stay.
  EXPECT_EQ(trimSpace("\xC2\xA0 x \xC2"), "x \xC2");
  // A continuation byte without its lead byte is not white space.
  EXPECT_EQ(trimSpace("\x85x"), "\x85x");
  EXPECT_EQ(trimSpace(" \t\v\f\r\n"), "");
}

class ResolveKeysTest : public ::testing::Test {
 protected:
  // Clearing the variable before and after each test keeps a value set in one test from leaking
  // into another.
  void SetUp() override { ::unsetenv(kVar); }
  void TearDown() override { ::unsetenv(kVar); }
  static constexpr const char* kVar = "PD_TEST_RELEASE_PUBKEY";
  ScratchDir dir_;
};

TEST_F(ResolveKeysTest, FirstNonEmptySourceWins) {
  WriteFile(dir_ / "release.pub", "# local\nfile1=,file2=\n");
  const std::string baked = "# built in\nbaked=\n";

  ::setenv(kVar, "env1=", 1);
  EXPECT_EQ(ResolveKeys(dir_.path(), kVar, baked), (Keys{"env1="}));

  ::setenv(kVar, "# only a comment\n  \n", 1);
  EXPECT_EQ(ResolveKeys(dir_.path(), kVar, baked), (Keys{"file1=", "file2="}));
  // This only resolves because ResolveKeys normalises the path lexically; "sub" is never created
  // on disk.
  EXPECT_EQ(ResolveKeys(dir_.path() + "/./sub/..", kVar, baked), (Keys{"file1=", "file2="}));

  WriteFile(dir_ / "release.pub", "# nothing here\n");
  EXPECT_EQ(ResolveKeys(dir_.path(), kVar, baked), (Keys{"baked="}));

  ::unsetenv(kVar);
  // A missing data folder falls back to the baked list, and with every source empty the result is
  // an empty list.
  EXPECT_EQ(ResolveKeys(dir_ / "missing", kVar, baked), (Keys{"baked="}));
  EXPECT_EQ(ResolveKeys("", kVar, ""), Keys{});
}

TEST_F(ResolveKeysTest, EmptyDataDirNeverLooksForTheFile) {
  // A "release.pub" in the working directory must not be picked up.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  WriteFile(dir_ / "release.pub", "file=\n");
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  Keys got = ResolveKeys("", kVar, "baked=");
  // The working directory is restored before the result is checked, so a failed expectation still
  // leaves the process where it started.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(got, Keys{"baked="});
}

TEST(VerifyWithKeyset, AnyKeyVerifiesAndTheLastErrorIsReported) {
  ReleaseKit a, b;
  std::string msg = "channels.json bytes";
  std::string sig = a.Sign(msg);
  EXPECT_TRUE(verifyWithKeyset({a.pub()}, msg, sig).ok());
  // An undecodable key and a wrong key placed ahead of the right one do not prevent success.
  EXPECT_TRUE(verifyWithKeyset({"%%%", b.pub(), a.pub()}, msg, sig).ok());
  EXPECT_TRUE(verifyWithKeyset({a.pub(), "%%%"}, msg, sig).ok());

  EXPECT_EQ(verifyWithKeyset({}, msg, sig).message(),
            "no release public key configured; refusing to verify");
  EXPECT_EQ(verifyWithKeyset({"%%%", b.pub()}, msg, sig), utilz::ErrInvalidSignature);
  // When the last key is malformed, its base64 error is the one returned, even though another key
  // was tried first.
  EXPECT_EQ(verifyWithKeyset({b.pub(), "%%%"}, msg, sig).message(),
            "illegal base64 data at input byte 0");
  // 33 bytes is one more than an Ed25519 public key, so this key fails on size rather than on
  // signature.
  EXPECT_EQ(
      verifyWithKeyset({b.pub(), utilz::EncodeBase64(std::string(33, 'k'))}, msg, sig).message(),
      "invalid ed25519 public key size");
  EXPECT_EQ(verifyWithKeyset({a.pub()}, msg + " ", sig), utilz::ErrInvalidSignature);
}

}  // namespace
}  // namespace pd::relz
