// Packages made by GNU tar and gzip, the way a person might build one by hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "libs/utilz/relz/relz.h"
#include "libs/utilz/relz/testing/release.h"

namespace pd::relz {
namespace {

using pd::testing::PrivateTmpdir;
using pd::testing::ReadFile;
using pd::testing::ReleaseKit;
using pd::testing::ScratchDir;
using pd::testing::Shell;
using pd::testing::WriteFile;

// Builds a source tree holding a signed manifest, the binary and a docs file whose path is over
// 200 characters, so each format must use its own long-name extension; each test packs the tree
// with the system tar and expects the result to open and verify.
class GnuTarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string manifest = kit_.ManifestFor(binary_, "4.2.0");
    WriteFile(src_ / "manifest.json", manifest);
    WriteFile(src_ / "manifest.sig", kit_.Sign(manifest));
    WriteFile(src_ / "pd-conn", binary_);
    // The 120- and 90-character components cannot fit a plain ustar name or prefix field.
    std::string deep = src_ / ("docs/" + std::string(120, 'd') + "/" + std::string(90, 'e'));
    std::filesystem::create_directories(deep);
    WriteFile(deep + "/README-with-a-rather-long-name.txt", "read me");
  }

  // Checks a real tar package end to end: the staged copy equals binary_ byte for byte, the
  // signature and digest verify under kit_'s key, and the manifest version is the one SetUp
  // signed.
  void ExpectOpens(const std::string& pkg) {
    std::unique_ptr<Package> p;
    Status s = OpenPackage(pkg, "pd-conn", &p);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(ReadFile(p->BinaryPath()), binary_);
    EXPECT_TRUE(NewEd25519Verifier({kit_.pub()})->Verify(*p).ok());
    EXPECT_EQ(p->Manifest().Version, "4.2.0");
  }

  ScratchDir src_, out_;
  PrivateTmpdir tmp_;
  ReleaseKit kit_;
  // About 300 KB, so the binary entry spans more than one 256 KiB read chunk inside the reader.
  const std::string binary_ =
      "\x7f"
      "ELF" +
      std::string(300000, 'b') + "end";
};

TEST_F(GnuTarTest, UstarPaxAndGnuFormatsOpen) {
  // "-C dir ." stores names with a leading "./"; long paths need the format's
  // own extension (prefix field, PAX path record or GNU long-name record).
  for (std::string format : {"pax", "gnu", "oldgnu", "ustar"}) {
    SCOPED_TRACE(format);
    std::string pkg = out_ / (format + ".tgz");
    // The ustar run lists only the three package members, leaving out the deep docs path it cannot
    // store; the other formats archive the whole tree.
    std::string members = format == "ustar" ? "manifest.json manifest.sig pd-conn" : ".";
    std::string err;
    ASSERT_EQ(Shell("tar --format=" + format + " --owner=0 --group=0 -czf " + pkg + " -C " +
                        src_.path() + " " + members + " 2>&1",
                    &err),
              0)
        << err;
    ExpectOpens(pkg);
  }
  // Each Package from ExpectOpens is destroyed at its end, so the private temp directory must be
  // empty.
  EXPECT_TRUE(tmp_.Entries().empty());
}

TEST_F(GnuTarTest, ConcatenatedGzipMembersFromTheCommandLine) {
  std::string tar = out_ / "p.tar";
  ASSERT_EQ(Shell("tar --format=pax -cf " + tar + " -C " + src_.path() + " ."), 0);
  std::string pkg = out_ / "multi.tgz";
  // The first 100000 bytes and the rest become two gzip members at different levels, split
  // mid-archive, so the reader must continue across the member boundary.
  ASSERT_EQ(Shell("(head -c 100000 " + tar + " | gzip -1; tail -c +100001 " + tar +
                  " | gzip -9) > " + pkg),
            0);
  ExpectOpens(pkg);
}

}  // namespace
}  // namespace pd::relz
