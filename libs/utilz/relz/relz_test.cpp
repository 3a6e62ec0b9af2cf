/*
 * Tests opening and verifying packages whose tar entries are built in memory with TarBuilder and
 * ReleaseKit and opened through the PackageFixture helpers Open, OpenBytes and ExpectFails.
 * PackageTest cases pin down entry roles, size caps, duplicates, manifest decoding, gzip edge
 * cases and that entry names never become file paths. VerifyTest cases cover key lists, signature
 * errors, digest comparison and VerifyPackageFile's clean-up. Error messages are compared exactly,
 * so any change to wrapping or wording in relz.cpp shows up here.
 */
#include "libs/utilz/relz/relz.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "libs/utilz/ed25519sig.h"
#include "libs/utilz/relz/testing/release.h"

namespace pd::relz {
namespace {

using pd::testing::Gzip;
using pd::testing::PrivateTmpdir;
using pd::testing::ReadFile;
using pd::testing::ReleaseKit;
using pd::testing::ScratchDir;
using pd::testing::TarBuilder;
using pd::testing::TarEntry;
using pd::testing::WriteFile;

using PackageTest = pd::testing::PackageFixture;

// Checks the decoded fields, that manifest and signature bytes are kept verbatim, and that the
// staged copy sits directly in the private temp directory with mode 0600; a second Close must be
// harmless.
TEST_F(PackageTest, OpensAndStagesTheBinaryPrivately) {
  auto entries = kit_.Entries(binary_);
  std::unique_ptr<Package> pkg;
  ASSERT_TRUE(Open(entries, &pkg).ok());
  EXPECT_EQ(pkg->Manifest().Name, "pd-conn");
  EXPECT_EQ(pkg->Manifest().Version, "1.2.3");
  EXPECT_EQ(pkg->Manifest().Goos, "linux");
  EXPECT_EQ(pkg->Manifest().Goarch, "amd64");
  EXPECT_EQ(pkg->manifestBytes(), entries[0].data);
  EXPECT_EQ(pkg->sigBytes(), entries[1].data);

  std::string staged = pkg->BinaryPath();
  EXPECT_EQ(ReadFile(staged), binary_);
  std::string base = staged.substr(staged.rfind('/') + 1);
  EXPECT_EQ(staged.substr(0, staged.rfind('/')), tmp_.path());
  EXPECT_EQ(base.rfind("pd-conn-upgrade-", 0), 0u) << base;
  // "pd-conn-upgrade-" is 16 characters and ".bin" is 4, so more than 20 means the unique middle
  // part is not empty.
  EXPECT_TRUE(base.size() > 20 && base.substr(base.size() - 4) == ".bin") << base;
  struct stat st;
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  pkg->Close();
  EXPECT_EQ(pkg->BinaryPath(), "");
  EXPECT_FALSE(pd::testing::Exists(staged));
  pkg->Close();
  EXPECT_TRUE(tmp_.Entries().empty());
}

// Each open gets its own temp file, so destroying one leaves exactly the other behind.
TEST_F(PackageTest, TwoOpensOfOneFileStageSeparateFiles) {
  WriteFile(dir_ / "p.tgz", ReleaseKit::Pack(kit_.Entries(binary_)));
  std::unique_ptr<Package> a, b;
  ASSERT_TRUE(OpenPackage(dir_ / "p.tgz", "pd-conn", &a).ok());
  ASSERT_TRUE(OpenPackage(dir_ / "p.tgz", "pd-conn", &b).ok());
  EXPECT_NE(a->BinaryPath(), b->BinaryPath());
  a.reset();  // the destructor closes too
  EXPECT_EQ(tmp_.Entries().size(), 1u);
}

// All six orders of the three real entries, between an unrelated file and a directory entry of
// type '5', must open.
TEST_F(PackageTest, EntriesOpenInAnyOrderAmongOtherEntries) {
  auto entries = kit_.Entries(binary_);
  std::vector<int> order = {0, 1, 2};
  do {
    std::vector<TarEntry> shuffled = {TarEntry{"README", "hello"}};
    for (int i : order) shuffled.push_back(entries[i]);
    shuffled.push_back(TarEntry{"docs/", "", '5'});
    std::unique_ptr<Package> pkg;
    ASSERT_TRUE(Open(shuffled, &pkg).ok()) << order[0] << order[1] << order[2];
    EXPECT_EQ(ReadFile(pkg->BinaryPath()), binary_);
  } while (std::next_permutation(order.begin(), order.end()));
}

// Only one leading "./" is removed and the rest is compared exactly, so every other spelling here
// fails to take the manifest role.
TEST_F(PackageTest, RoleIsDecidedByNameAfterOneLeadingDotSlash) {
  struct Case {
    std::string name;
    bool isManifest;
  };
  const Case cases[] = {
      {"./manifest.json", true},    {"././manifest.json", false}, {".//manifest.json", false},
      {"dir/manifest.json", false}, {"Manifest.json", false},     {"/manifest.json", false},
      {"../manifest.json", false},  {"manifest.json ", false},
  };
  auto entries = kit_.Entries(binary_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Package> pkg;
    if (c.isManifest) {
      // The only manifest, under this name.
      ASSERT_TRUE(Open({TarEntry{c.name, entries[0].data}, entries[1], entries[2]}, &pkg).ok());
      EXPECT_EQ(pkg->manifestBytes(), entries[0].data);
    } else {
      // Garbage under this name is never looked at.
      ASSERT_TRUE(
          Open({TarEntry{c.name, "{not json"}, entries[0], entries[1], entries[2]}, &pkg).ok());
      EXPECT_EQ(pkg->manifestBytes(), entries[0].data);
    }
  }
  // The binary name is compared byte for byte.
  std::unique_ptr<Package> pkg;
  // A differently cased binary leaves the role empty, so only the completeness check fails.
  EXPECT_EQ(Open({entries[0], entries[1], TarEntry{"PD-CONN", binary_}}, &pkg).message(),
            "package is missing the manifest, signature, or binary");
  ASSERT_TRUE(Open({entries[0], entries[1], TarEntry{"./pd-conn", binary_}}, &pkg).ok());
}

// Pads the manifest with spaces inside its JSON to exactly 1048576 bytes, which must open, while
// one byte more must fail. The error quotes the name as stored but the cap message uses the role
// name.
TEST_F(PackageTest, MetadataCapsCountDeliveredBytes) {
  auto entries = kit_.Entries(binary_);
  std::string atCap = entries[0].data;
  atCap.insert(atCap.size() - 2, std::string(maxMetaEntryBytes - atCap.size(), ' '));
  ASSERT_EQ(atCap.size(), static_cast<size_t>(maxMetaEntryBytes));
  std::unique_ptr<Package> pkg;
  ASSERT_TRUE(Open({TarEntry{"manifest.json", atCap}, entries[1], entries[2]}, &pkg).ok());
  EXPECT_EQ(pkg->manifestBytes().size(), atCap.size());
  pkg.reset();

  ExpectFails({TarEntry{"./manifest.json", atCap + " "}, entries[1], entries[2]},
              "read package entry \"./manifest.json\": package entry \"manifest.json\" exceeds "
              "the 1048576 byte limit");
  // A 1048577-byte signature trips the same cap.
  ExpectFails({entries[0], entries[2], TarEntry{"manifest.sig", std::string(1048577, 's')}},
              "read package entry \"manifest.sig\": package entry \"manifest.sig\" exceeds the "
              "1048576 byte limit");
}

// A cap equal to the binary's size still opens; one byte less fails with the binary role's own
// message.
TEST_F(PackageTest, BinaryCapDeletesThePartialFile) {
  auto entries = kit_.Entries(binary_);
  packageOptions limits;
  limits.binary = static_cast<int64_t>(binary_.size());
  std::unique_ptr<Package> pkg;
  ASSERT_TRUE(Open(entries, &pkg, limits).ok());
  pkg.reset();
  limits.binary -= 1;
  ExpectFails(entries,
              "read package entry \"pd-conn\": binary entry exceeds the " +
                  std::to_string(limits.binary) + " byte limit",
              limits);
}

// A zero-byte signature leaves the role unfilled: on its own the package is incomplete, and before
// a real signature it does not count as a duplicate.
TEST_F(PackageTest, SignatureRoleNeedsAtLeastOneByte) {
  auto entries = kit_.Entries(binary_);
  ExpectFails({entries[0], TarEntry{"manifest.sig", ""}, entries[2]},
              "package is missing the manifest, signature, or binary");
  std::unique_ptr<Package> pkg;
  ASSERT_TRUE(Open({TarEntry{"manifest.sig", ""}, entries[0], entries[1], entries[2]}, &pkg).ok());
  EXPECT_EQ(pkg->sigBytes(), entries[1].data);
}

// Whichever role repeats, the second occurrence fails under its stored name, including "./pd-conn"
// after "pd-conn".
TEST_F(PackageTest, SecondEntryForAFilledRoleIsRejected) {
  auto e = kit_.Entries(binary_);
  ExpectFails({e[0], e[1], e[2], TarEntry{"./pd-conn", "again"}},
              "read package entry \"./pd-conn\": duplicate entry");
  ExpectFails({e[2], e[0], e[1], e[0]}, "read package entry \"manifest.json\": duplicate entry");
  ExpectFails({e[2], e[1], e[0], e[1]}, "read package entry \"manifest.sig\": duplicate entry");
}

// Member names match in any letter case and unknown members of any shape are skipped. A number in
// a string field fails with the field's description and a non-object fails with the type's, while
// truncated JSON fails as a parse error.
TEST_F(PackageTest, ManifestDecodingRules) {
  std::string digest = pd::testing::Sha512Hex(binary_);
  auto withManifest = [&](const std::string& m) {
    return std::vector<TarEntry>{TarEntry{"manifest.json", m}, TarEntry{"manifest.sig", "x"},
                                 TarEntry{"pd-conn", binary_}};
  };
  std::unique_ptr<Package> pkg;
  // The signature "x" is never checked, because opening does not verify.
  ASSERT_TRUE(Open(withManifest(R"({"NAME":"pd-conn","Version":"2.0.0","goOS":"linux",)"
                                R"("GOARCH":"amd64","Sha512":")" +
                                digest + R"(","extra":{"nested":[1,2,{}]},"note":null})"),
                   &pkg)
                  .ok());
  EXPECT_EQ(pkg->Manifest().Name, "pd-conn");
  EXPECT_EQ(pkg->Manifest().Version, "2.0.0");
  EXPECT_EQ(pkg->Manifest().Goos, "linux");
  EXPECT_EQ(pkg->Manifest().Goarch, "amd64");
  EXPECT_EQ(pkg->Manifest().Sha512, digest);
  pkg.reset();

  ExpectFails(withManifest(R"({"name":"pd-conn","version":1.2})"),
              "read package entry \"manifest.json\": json: cannot decode number 1.2 into "
              "Manifest field \"version\" of type string");
  ExpectFails(withManifest(R"(["pd-conn"])"),
              "read package entry \"manifest.json\": json: cannot decode array into value of "
              "type Manifest");
  std::unique_ptr<Package> none;
  Status s = Open(withManifest(R"({"name":"pd-conn",)"), &none);
  EXPECT_EQ(s.message().rfind("read package entry \"manifest.json\": json: parse error", 0), 0u)
      << s.message();
}

// Plain tar, empty input and a truncated gzip header all fail in the gzip layer. A valid gzip of
// an empty tar, or of nothing, passes tar reading and fails only the completeness check. A missing
// file fails before gzip, and pkg stays null throughout.
TEST_F(PackageTest, NotGzipOrEmptyInputFailsAtOpen) {
  auto entries = kit_.Entries(binary_);
  TarBuilder plain;
  for (const auto& e : entries) plain.Add(e);
  std::unique_ptr<Package> pkg;
  EXPECT_EQ(OpenBytes(plain.Finish(), &pkg).message(), "open package gzip: gzip: invalid header");
  EXPECT_EQ(OpenBytes("", &pkg).message(), "open package gzip: EOF");
  EXPECT_EQ(OpenBytes("\x1f\x8b\x08", &pkg).message(), "open package gzip: unexpected EOF");
  EXPECT_EQ(OpenBytes(Gzip(TarBuilder().Finish()), &pkg).message(),
            "package is missing the manifest, signature, or binary");
  EXPECT_EQ(OpenBytes(Gzip(""), &pkg).message(),
            "package is missing the manifest, signature, or binary");
  EXPECT_EQ(OpenPackage(dir_ / "absent.tgz", "pd-conn", &pkg).message(),
            "open package: open " + dir_ / "absent.tgz" + ": no such file or directory");
  EXPECT_EQ(pkg, nullptr);
}

// As the test name says, the tar arrives as several concatenated gzip members that must read as
// one stream.
TEST_F(PackageTest, ConcatenatedGzipMembersReadAsOneStream) {
  TarBuilder tb;
  for (const auto& e : kit_.Entries(binary_)) tb.Add(e);
  std::unique_ptr<Package> pkg;
  ASSERT_TRUE(OpenBytes(Gzip(tb.Finish(), 5), &pkg).ok());
  EXPECT_EQ(ReadFile(pkg->BinaryPath()), binary_);
}

// Symlink, directory and hard-link entries named pd-conn carry no data, so an empty file is staged
// and nothing at the link target is read. The verifier then rejects it because the empty digest
// differs from the signed one.
TEST_F(PackageTest, LinkOrDirectoryNamedLikeTheBinaryStagesAnEmptyFile) {
  auto e = kit_.Entries(binary_);
  for (char type : {'2', '5', '1'}) {
    SCOPED_TRACE(type);
    TarEntry odd{"pd-conn", "", type, "/etc/passwd"};
    std::unique_ptr<Package> pkg;
    ASSERT_TRUE(Open({e[0], e[1], odd}, &pkg).ok());
    EXPECT_EQ(ReadFile(pkg->BinaryPath()), "");
    EXPECT_EQ(NewEd25519Verifier({kit_.pub()})->Verify(*pkg).message(),
              "binary sha512 " + pd::testing::Sha512Hex("") +
                  " does not match the signed manifest " + pd::testing::Sha512Hex(binary_));
  }
}

// Traversal and absolute names are skipped without being written, so the victim is never created
// and only the staged binary sits in the temp directory.
TEST_F(PackageTest, EntryNamesAreNeverUsedAsPaths) {
  auto e = kit_.Entries(binary_);
  std::string victim = dir_ / "victim";
  std::unique_ptr<Package> pkg;
  ASSERT_TRUE(Open({TarEntry{"../../../../../../" + victim, "pwned"}, TarEntry{victim, "pwned"},
                    e[0], e[1], e[2]},
                   &pkg)
                  .ok());
  EXPECT_FALSE(pd::testing::Exists(victim));
  EXPECT_EQ(tmp_.Entries().size(), 1u);
}

// Verification of opened packages.
class VerifyTest : public PackageTest {
 protected:
  // Opens then verifies, returning whichever step fails first.
  Status VerifyEntries(const std::vector<TarEntry>& entries, const std::vector<std::string>& keys) {
    std::unique_ptr<Package> pkg;
    if (Status s = Open(entries, &pkg); !s.ok()) return s;
    return NewEd25519Verifier(keys)->Verify(*pkg);
  }
};

// A package verifies if any listed key works: the right key after a wrong one, padded with blanks
// and CRLF, or after an undecodable one still counts, and a bad key after the right one is never
// tried.
TEST_F(VerifyTest, AcceptsGenuinePackagesWithAnyListedKey) {
  ReleaseKit other;
  auto e = kit_.Entries(binary_);
  EXPECT_TRUE(VerifyEntries(e, {kit_.pub()}).ok());
  EXPECT_TRUE(VerifyEntries(e, {other.pub(), "  " + kit_.pub() + "\r\n", ""}).ok());
  EXPECT_TRUE(VerifyEntries(e, {"not base64!", kit_.pub()}).ok());
  EXPECT_TRUE(VerifyEntries(e, {kit_.pub(), "not base64!"}).ok());
}

// When every key fails, the message carries the last key's error, and keys made only of blanks
// count as none. Signatures cut to 63 bytes, with a newline added, or base64-encoded all fail as
// invalid.
TEST_F(VerifyTest, SignatureFailuresWrapTheLastKeysError) {
  ReleaseKit other;
  auto e = kit_.Entries(binary_);
  Status s = VerifyEntries(e, {other.pub()});
  EXPECT_EQ(s.message(), "manifest signature is not valid: invalid signature");
  EXPECT_TRUE(Is(s, utilz::ErrInvalidSignature));
  EXPECT_EQ(VerifyEntries(e, {other.pub(), "AAAA"}).message(),
            "manifest signature is not valid: invalid ed25519 public key size");
  EXPECT_EQ(VerifyEntries(e, {other.pub(), "AA AA"}).message(),
            "manifest signature is not valid: illegal base64 data at input byte 2");
  EXPECT_EQ(VerifyEntries(e, {}).message(),
            "manifest signature is not valid: no release public key configured; refusing to "
            "verify");
  EXPECT_EQ(VerifyEntries(e, {" ", "\t"}).message(),
            "manifest signature is not valid: no release public key configured; refusing to "
            "verify");
  std::string sig = e[1].data;
  for (std::string bad : {sig.substr(0, 63), sig + "\n", utilz::EncodeBase64(sig)}) {
    SCOPED_TRACE(bad.size());
    EXPECT_TRUE(Is(VerifyEntries({e[0], TarEntry{"manifest.sig", bad}, e[2]}, {kit_.pub()}),
                   utilz::ErrInvalidSignature));
  }
}

// Only letter case may differ: an upper-case digest passes, while a trailing space or a "sha512:"
// prefix fails, with the manifest value shown verbatim.
TEST_F(VerifyTest, DigestIsComparedIgnoringCaseOnly) {
  std::string digest = pd::testing::Sha512Hex(binary_);
  auto signedWith = [&](const std::string& sha) {
    std::string m =
        R"({"name":"pd-conn","version":"1","goos":"linux","goarch":"amd64","sha512":")" + sha +
        "\"}";
    return std::vector<TarEntry>{TarEntry{"manifest.json", m},
                                 TarEntry{"manifest.sig", kit_.Sign(m)},
                                 TarEntry{"pd-conn", binary_}};
  };
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(VerifyEntries(signedWith(upper), {kit_.pub()}).ok());
  EXPECT_EQ(VerifyEntries(signedWith(digest + " "), {kit_.pub()}).message(),
            "binary sha512 " + digest + " does not match the signed manifest " + digest + " ");
  EXPECT_EQ(VerifyEntries(signedWith("sha512:" + digest), {kit_.pub()}).message(),
            "binary sha512 " + digest + " does not match the signed manifest sha512:" + digest);
}

// With the staged file deleted, a wrong key still fails on the signature, so the binary is not
// read first; the right key gets as far as hashing and fails on the missing file.
TEST_F(VerifyTest, SignatureIsCheckedBeforeTheBinaryIsHashed) {
  std::unique_ptr<Package> pkg;
  ASSERT_TRUE(Open(kit_.Entries(binary_), &pkg).ok());
  ::unlink(pkg->BinaryPath().c_str());
  ReleaseKit other;
  EXPECT_EQ(NewEd25519Verifier({other.pub()})->Verify(*pkg).message(),
            "manifest signature is not valid: invalid signature");
  EXPECT_EQ(NewEd25519Verifier({kit_.pub()})->Verify(*pkg).message(),
            "hash staged binary: SHA-512 of " + pkg->BinaryPath() + " with error: open " +
                pkg->BinaryPath() + ": no such file or directory");
}

// Success and a signature failure both leave the temp directory empty, and a missing package file
// fails while opening.
TEST_F(VerifyTest, VerifyPackageFileLeavesNothingStaged) {
  WriteFile(dir_ / "good.tgz", ReleaseKit::Pack(kit_.Entries(binary_, "1.4.0")));
  Manifest m;
  ASSERT_TRUE(VerifyPackageFile(dir_ / "good.tgz", "pd-conn", {kit_.pub()}, &m).ok());
  EXPECT_EQ(m.Version, "1.4.0");
  EXPECT_TRUE(tmp_.Entries().empty());

  ReleaseKit other;
  Status s = VerifyPackageFile(dir_ / "good.tgz", "pd-conn", {other.pub()}, &m);
  EXPECT_EQ(s.message(),
            "verify fetched package: manifest signature is not valid: invalid signature");
  EXPECT_TRUE(Is(s, utilz::ErrInvalidSignature));
  EXPECT_TRUE(tmp_.Entries().empty());

  EXPECT_EQ(VerifyPackageFile(dir_ / "none.tgz", "pd-conn", {kit_.pub()}, &m).message(),
            "open package: open " + dir_ / "none.tgz" + ": no such file or directory");
}

// A package from WritePackage, given a manifest with Sha512 empty, verifies and reports the
// binary's digest.
TEST_F(VerifyTest, PublishedPackagesVerify) {
  WriteFile(dir_ / "bin", binary_);
  Manifest m{"pd-conn", "3.1.0", "linux", "amd64", ""};
  ASSERT_TRUE(WritePackage(kit_.signer(), dir_ / "bin", "pd-conn", m, dir_ / "out.tgz").ok());
  Manifest got;
  ASSERT_TRUE(VerifyPackageFile(dir_ / "out.tgz", "pd-conn", {kit_.pub()}, &got).ok());
  EXPECT_EQ(got.Version, "3.1.0");
  EXPECT_EQ(got.Sha512, pd::testing::Sha512Hex(binary_));
}

}  // namespace
}  // namespace pd::relz
