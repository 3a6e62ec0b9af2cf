#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/utilz/ed25519sig.h"
#include "libs/utilz/relz/fetch.h"
#include "libs/utilz/relz/index.h"
#include "libs/utilz/relz/relz.h"
#include "libs/utilz/testing/testfiles.h"
#include "testsupport/bucket/bucket.h"

namespace pd::releasetool {
namespace {

using pd::testing::ReadFile;
using pd::testing::ScratchDir;
using pd::testing::Shell;
using pd::testing::WriteFile;

const std::string kTool = std::string(PD_BINARY_DIR) + "/pd-release";

// Runs pd-release with `args`; stderr is folded into *out.
int Tool(const std::string& args, std::string* out = nullptr) {
  return Shell(kTool + " " + args + " 2>&1", out);
}

class ReleaseToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(Tool("keygen --out " + dir_ / "key.pem", &out), 0) << out;
    ASSERT_EQ(out.size(), 45u) << out;
    pub_ = out.substr(0, 44);
    WriteFile(dir_ / "pd-conn", "#!/bin/sh\necho stand-in connector\n" + std::string(9000, 'x'));
  }
  std::string Pack(const std::string& version, const std::string& out) {
    std::string msg;
    EXPECT_EQ(Tool("pack --key " + dir_ / "key.pem" + " --binary " + dir_ / "pd-conn" +
                       " --name pd-conn --version " + version +
                       " --goos linux --goarch amd64 --out " + out,
                   &msg),
              0)
        << msg;
    return out;
  }

  ScratchDir dir_;
  std::string pub_;
};

TEST_F(ReleaseToolTest, KeygenWritesAPrivatePemOnceAndPrintsOnlyThePublicKey) {
  std::string raw;
  ASSERT_TRUE(utilz::DecodeBase64(pub_, &raw).ok());
  EXPECT_EQ(raw.size(), 32u);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pem = ReadFile(dir_ / "key.pem");
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  std::string out;
  EXPECT_EQ(Tool("keygen --out " + dir_ / "key.pem", &out), 1);
  EXPECT_EQ(out, "pd-release: create " + dir_ / "key.pem" + ": file exists\n");
  EXPECT_EQ(ReadFile(dir_ / "key.pem"), pem);

  // The public key openssl derives from the PEM is the one printed.
  std::string der;
  ASSERT_EQ(Shell("openssl pkey -in " + dir_ / "key.pem" + " -pubout -outform DER", &der), 0);
  EXPECT_EQ(utilz::EncodeBase64(der.substr(12)), pub_);
}

TEST_F(ReleaseToolTest, SignFileMakesADetachedSignatureOpensslAccepts) {
  std::string out;
  ASSERT_EQ(Tool("sign-file --key " + dir_ / "key.pem" + " " + dir_ / "pd-conn", &out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadFile(dir_ / "pd-conn.sig").size(), 64u);
  std::unique_ptr<utilz::Ed25519Verifier> v;
  ASSERT_TRUE(utilz::NewEd25519Verifier(pub_, &v).ok());
  EXPECT_TRUE(v->VerifyFile(dir_ / "pd-conn", dir_ / "pd-conn.sig").ok());

  ASSERT_EQ(Shell("openssl dgst -sha512 -binary " + dir_ / "pd-conn" + " > " + dir_ / "digest"), 0);
  EXPECT_EQ(Shell("openssl pkeyutl -verify -rawin -inkey " + dir_ / "key.pem" + " -in " +
                  dir_ / "digest" + " -sigfile " + dir_ / "pd-conn.sig" + " >/dev/null"),
            0);

  EXPECT_EQ(Tool("sign-file --key " + dir_ / "nokey" + " " + dir_ / "pd-conn", &out), 1);
  EXPECT_EQ(out, "pd-release: open " + dir_ / "nokey" + ": no such file or directory\n");
  WriteFile(dir_ / "notakey", "hello");
  EXPECT_EQ(Tool("sign-file --key " + dir_ / "notakey" + " " + dir_ / "pd-conn", &out), 1);
  EXPECT_EQ(out, "pd-release: read private key " + dir_ / "notakey" + ": not a PEM private key\n");
}

TEST_F(ReleaseToolTest, PackedPackagesVerifyAndListCleanlyWithStandardTools) {
  std::string pkg = Pack("1.0.0", dir_ / "pkg.tgz");
  relz::Manifest m;
  ASSERT_TRUE(relz::VerifyPackageFile(pkg, "pd-conn", {pub_}, &m).ok());
  EXPECT_EQ(m.Version, "1.0.0");
  EXPECT_EQ(m.Goos, "linux");

  std::string listing;
  ASSERT_EQ(Shell("tar -tzvf " + pkg + " 2>&1", &listing), 0);
  EXPECT_NE(listing.find(" manifest.json\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" manifest.sig\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rwxr-xr-x root/root"), std::string::npos) << listing;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 3) << listing;

  ScratchDir x;
  ASSERT_EQ(Shell("tar -xzf " + pkg + " -C " + x.path()), 0);
  EXPECT_EQ(ReadFile(x / "pd-conn"), ReadFile(dir_ / "pd-conn"));
  EXPECT_EQ(Shell("openssl pkeyutl -verify -rawin -inkey " + dir_ / "key.pem" + " -in " +
                  x / "manifest.json" + " -sigfile " + x / "manifest.sig" + " >/dev/null"),
            0);

  std::string out;
  EXPECT_EQ(
      Tool("pack --key " + dir_ / "key.pem" + " --binary " + dir_ / "pd-conn" +
               " --name ../evil --version 1 --goos linux --goarch amd64 --out " + dir_ / "bad.tgz",
           &out),
      1);
  EXPECT_EQ(out, "pd-release: manifest name \"../evil\" cannot be part of an object key\n");
  EXPECT_FALSE(pd::testing::Exists(dir_ / "bad.tgz"));
}

TEST_F(ReleaseToolTest, IndexPublishesIntoABucketThatFetchReleaseAccepts) {
  ScratchDir bucket;
  std::string out;
  ASSERT_EQ(Tool("index --key " + dir_ / "key.pem" + " --bucket " + bucket.path() +
                     " --channel stable " + Pack("1.0.0", dir_ / "a.tgz"),
                 &out),
            0)
      << out;
  EXPECT_EQ(out, "pd-conn/1.0.0/pd-conn_1.0.0_linux_amd64.tar.gz\n");
  ASSERT_EQ(Tool("index --key " + dir_ / "key.pem" + " --bucket " + bucket.path() +
                     " --channel stable " + Pack("1.1.0", dir_ / "b.tgz"),
                 &out),
            0)
      << out;
  ASSERT_EQ(Tool("index --key " + dir_ / "key.pem" + " --bucket " + bucket.path() +
                     " --channel beta " + dir_ / "a.tgz",
                 &out),
            0)
      << out;
  relz::ChannelIndex ci;
  ASSERT_TRUE(relz::VerifyIndex({pub_}, ReadFile(bucket / "pd-conn/channels.json"),
                                ReadFile(bucket / "pd-conn/channels.sig"), &ci)
                  .ok());
  ASSERT_EQ(ci.Channels.at("stable").size(), 2u);
  EXPECT_EQ(ci.Channels.at("stable")[0].Version, "1.1.0");
  EXPECT_EQ(ci.Channels.at("beta").size(), 1u);

  // Publishing a release again moves it to the head without a second entry.
  ASSERT_EQ(Tool("index --key " + dir_ / "key.pem" + " --bucket " + bucket.path() +
                     " --channel stable " + dir_ / "a.tgz",
                 &out),
            0)
      << out;

  ASSERT_TRUE(relz::VerifyIndex({pub_}, ReadFile(bucket / "pd-conn/channels.json"),
                                ReadFile(bucket / "pd-conn/channels.sig"), &ci)
                  .ok());
  ASSERT_EQ(ci.Channels.at("stable").size(), 2u);
  EXPECT_EQ(ci.Channels.at("stable")[0].Version, "1.0.0");

  pd::testing::PrivateTmpdir tmp;
  pd::testing::BucketServer server(bucket.path());
  std::string pkgPath;
  relz::ChannelRelease rel;
  std::function<void()> cleanup;
  Status s = relz::FetchRelease(server.url() + "/", "pd-conn", "stable", "linux", "amd64", "",
                                {pub_}, 268435456, &pkgPath, &rel, &cleanup);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(rel.Version, "1.0.0");
  EXPECT_EQ(ReadFile(pkgPath), ReadFile(dir_ / "a.tgz"));
  cleanup();
  EXPECT_TRUE(tmp.Entries().empty());

  // A package signed with another key is not published.
  ASSERT_EQ(Tool("keygen --out " + dir_ / "other.pem", &out), 0);
  EXPECT_EQ(Tool("index --key " + dir_ / "other.pem" + " --bucket " + bucket.path() +
                     " --channel stable " + dir_ / "a.tgz",
                 &out),
            1);
  EXPECT_EQ(out,
            "pd-release: verify fetched package: manifest signature is not valid: invalid "
            "signature\n");
}

}  // namespace
}  // namespace pd::releasetool
