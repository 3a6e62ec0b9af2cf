/*
 * Checks FileSHA512 and the streaming Sha512 against known digests, the wording of the file
 * errors, and how CopyFile handles content and permissions. Each test runs in its own scratch
 * directory.
 */
#include "libs/utilz/filehash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/utilz/testing/testfiles.h"

namespace pd::utilz {
namespace {

using pd::testing::ReadFile;
using pd::testing::ScratchDir;
using pd::testing::WriteFile;

// Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so the result
// compares directly with values like 0755. It uses EXPECT rather than ASSERT because gtest's
// ASSERT macros only work in functions returning void.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// SHA-512 examples of FIPS 180-4 (one-block, two-block and one million "a"),
// plus the empty message.
TEST(FileSHA512, MatchesPublishedDigestsAcrossChunkBoundaries) {
  struct Case {
    std::string content;
    const char* hex;
  };
  const Case cases[] = {
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
  };
  ScratchDir dir;
  // Every case overwrites the same file "f", so nothing from the previous case is left in it.
  for (const auto& c : cases) {
    // Labels failures with the first 8 characters of the content; the million-"a" case shows as
    // "aaaaaaaa" and the empty case as an empty label.
    SCOPED_TRACE(c.content.substr(0, 8));
    WriteFile(dir / "f", c.content);
    std::string digest;
    ASSERT_TRUE(FileSHA512(dir / "f", &digest).ok());
    // FileSHA512 returns the 64 raw bytes, not their 128-character hex form.
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(HexEncode(digest), c.hex);

    // A fresh streaming hasher fed the whole content in one Update must give the same digest as
    // the file path.
    Sha512 h;
    h.Update(c.content);
    EXPECT_EQ(HexEncode(h.Final()), c.hex);
  }
}

TEST(FileSHA512, ErrorsNameThePath) {
  ScratchDir dir;
  // The sentinel shows that a failed open leaves the output untouched.
  std::string digest = "unchanged";
  EXPECT_EQ(FileSHA512(dir / "nope", &digest).message(), "SHA-512 of " + dir / "nope" +
                                                             " with error: open " + dir / "nope" +
                                                             ": no such file or directory");
  EXPECT_EQ(digest, "unchanged");
  // A directory opens but cannot be read.
  EXPECT_EQ(FileSHA512(dir.path(), &digest).message(), "read " + dir.path() + ": is a directory");
}

TEST(CopyFile, CopiesContentWithRequestedModeForNewFiles) {
  ScratchDir dir;
  std::string big(200000, 'x');
  // A zero byte deep inside the data checks that the copy does not stop at NUL.
  big[150000] = '\0';
  WriteFile(dir / "src", big);
  ::umask(022);
  ASSERT_TRUE(CopyFile(dir / "src", dir / "new", 0755).ok());
  EXPECT_EQ(ReadFile(dir / "new"), big);
  // 0755 with umask 022 stays 0755 (0755 & ~022 = 0755), so the requested mode shows through
  // unchanged.
  EXPECT_EQ(modeOf(dir / "new"), 0755u);
}

TEST(CopyFile, ExistingTargetIsTruncatedAndKeepsItsMode) {
  ScratchDir dir;
  WriteFile(dir / "src", "short");
  // The target is longer than the source (5000 bytes against 5), so a missing truncation would
  // leave trailing 'o's.
  WriteFile(dir / "dst", std::string(5000, 'o'));
  ASSERT_EQ(::chmod((dir / "dst").c_str(), 0644), 0);
  ASSERT_TRUE(CopyFile(dir / "src", dir / "dst", 0755).ok());
  EXPECT_EQ(ReadFile(dir / "dst"), "short");
  EXPECT_EQ(modeOf(dir / "dst"), 0644u);
}

TEST(CopyFile, ReportsFileSystemErrors) {
  ScratchDir dir;
  WriteFile(dir / "src", "data");
  EXPECT_EQ(CopyFile(dir / "missing", dir / "dst", 0644).message(),
            "open " + dir / "missing" + ": no such file or directory");
  // A source that fails to open leaves no target behind.
  EXPECT_FALSE(pd::testing::Exists(dir / "dst"));
  // A missing parent directory fails when the target is opened, and the error names the target
  // path.
  EXPECT_EQ(CopyFile(dir / "src", dir / "no/dir/dst", 0644).message(),
            "open " + dir / "no/dir/dst" + ": no such file or directory");
}

}  // namespace
}  // namespace pd::utilz
