/*
 * Tests base URL and key resolution and both ways of fetching. The FetchRelease fixture signs a
 * small script as release 1.2.3, writes it as a package, points the release-key variable at the
 * kit's public key and the temporary directory at a private one, so each test can check that
 * cleanup or a failure leaves that directory empty.
 */
#include "installer/fetch.h"

#include <gtest/gtest.h>

#include "installer/fake_sys_test.h"
#include "installer/internal.h"
#include "installer/selfverify.h"
#include "libs/utilz/relz/testing/release.h"
#include "testsupport/bucket/bucket.h"

namespace pd::installer {
namespace {

TEST(ResolveBaseURL, FlagThenEnvironmentThenDefault) {
  struct Case {
    std::string flag;
    const char* env;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {"https://flag.example/r/", "https://env.example", "https://flag.example/r/"},
      {"  https://flag.example  ", nullptr, "https://flag.example"},
      {" \t ", "  https://env.example/x ", "https://env.example/x"},
      {"", "", PD_DEFAULT_BASE_URL_FOR_TEST},
      {"", nullptr, PD_DEFAULT_BASE_URL_FOR_TEST},
  };
  for (const Case& c : cases) {
    // EnvVar restores the variable after each case; for the unset cases it is set and then
    // removed, so that restore still runs.
    EnvVar env(baseURLEnv, c.env ? c.env : "");
    if (c.env == nullptr) ::unsetenv(baseURLEnv);
    EXPECT_EQ(ResolveBaseURL(c.flag), c.want) << c.flag;
  }
}

TEST(ReleaseKeys, EnvironmentThenReleasePubThenBuiltIn) {
  ScratchDir data;
  // The file holds a comment line and one key; it counts only when the environment gives no key.
  writeFile(data / "release.pub", "# site key\nPUBKEYFROMFILE\n");
  {
    EnvVar env(releaseKeysEnv, "ENVKEY1, ENVKEY2");
    // A comma-separated variable yields each key trimmed.
    EXPECT_EQ(releaseKeys(data.path()), (std::vector<std::string>{"ENVKEY1", "ENVKEY2"}));
  }
  // A variable holding only a comment yields no key and falls through to release.pub.
  EnvVar env(releaseKeysEnv, "# only a comment\n");
  EXPECT_EQ(releaseKeys(data.path()), std::vector<std::string>{"PUBKEYFROMFILE"});
  // No data directory and no variable key: the built-in list, one key of 44 characters, the base64
  // length of a 32-byte key.
  std::vector<std::string> baked = releaseKeys("");
  ASSERT_EQ(baked.size(), 1u);
  EXPECT_EQ(baked[0].size(), 44u);
}

// A signed release of a small binary, as a package file and in a loopback
// bucket, with TMPDIR pointed at a private directory that must end empty.
class FetchRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set first, so every fetch in these tests trusts only the kit's key.
    env_ = std::make_unique<EnvVar>(releaseKeysEnv, kit.pub());
    pkg = dir / "pd-conn-1.2.3.pkg";
    testing::WriteFile(pkg, testing::ReleaseKit::Pack(kit.Entries(binary, "1.2.3")));
  }
  Status run(const Config& cfg, FetchedRelease* out) {
    Installer inst;
    return fetchRelease(inst, cfg, "", out);
  }

  ScratchDir dir, bucket_dir;
  testing::PrivateTmpdir tmp;  // after the scratch directories, which live outside it
  testing::ReleaseKit kit;
  std::unique_ptr<EnvVar> env_;
  std::string binary = "#!/bin/sh\necho stand-in\n";
  std::string pkg;
};

// Even an ftp base URL, a channel and a pin are ignored once a package path is set; the binary is
// extracted straight into the temp directory and the package file is left unchanged.
TEST_F(FetchRelease, LocalPackageIgnoresTheDownloadSettings) {
  Config cfg;
  cfg.PackagePath = pkg;
  cfg.BaseURL = "ftp://nowhere";
  cfg.Channel = "beta";
  cfg.PinVersion = "9.9.9";
  FetchedRelease got;
  ASSERT_TRUE(run(cfg, &got).ok());
  EXPECT_EQ(got.version, "1.2.3");
  EXPECT_EQ(readFile(got.binary_path), binary);
  EXPECT_EQ(std::filesystem::path(got.binary_path).parent_path(), tmp.path());
  got.cleanup();
  EXPECT_TRUE(tmp.Entries().empty());
  EXPECT_EQ(readFile(pkg), testing::ReleaseKit::Pack(kit.Entries(binary, "1.2.3")));
}

TEST_F(FetchRelease, LocalPackageFailures) {
  struct Case {
    std::string name;
    relz::Manifest manifest;  // goos/goarch of the package
    bool foreign_key;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"other architecture",
       {"pd-conn", "1.2.3", "linux", "arm64", ""},
       false,
       "package {pkg} is built for linux/arm64, this machine is linux/amd64"},
      {"letter case counts",
       {"pd-conn", "1.2.3", "Linux", "AMD64", ""},
       false,
       "package {pkg} is built for Linux/AMD64, this machine is linux/amd64"},
      {"signed by another key",
       {"pd-conn", "1.2.3", "linux", "amd64", ""},
       true,
       "verify package {pkg}: verify fetched package: manifest signature is not valid: invalid "
       "signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relz::Manifest m = c.manifest;
    m.Sha512 = testing::Sha512Hex(binary);
    std::string manifest = relz::EncodeManifest(m);
    testing::ReleaseKit other;
    // A fresh kit's key is not trusted, so verification fails before the platform check is
    // reached.
    const testing::ReleaseKit& signer = c.foreign_key ? other : kit;
    testing::WriteFile(pkg, testing::ReleaseKit::Pack({{"manifest.json", manifest},
                                                       {"manifest.sig", signer.Sign(manifest)},
                                                       {"pd-conn", binary}}));
    Config cfg;
    cfg.PackagePath = pkg;
    FetchedRelease got;
    std::string want = c.want_prefix;
    // {pkg} is five characters long; it is replaced by the package path.
    want.replace(want.find("{pkg}"), 5, pkg);
    EXPECT_EQ(run(cfg, &got).message(), want);
    EXPECT_TRUE(tmp.Entries().empty());
  }
}

TEST_F(FetchRelease, DownloadsTheChannelsCurrentRelease) {
  std::string key;
  // Publishes the package in the bucket's stable index; key names the stored object, overwritten
  // later to tamper with it.
  ASSERT_TRUE(relz::AddToIndex(kit.signer(), bucket_dir.path(), "stable", pkg, &key).ok());
  testing::BucketServer bucket(bucket_dir.path());
  Config cfg;
  // Blanks and a trailing slash around the URL must still work.
  cfg.BaseURL = "  " + bucket.url() + "/  ";
  FetchedRelease got;
  ASSERT_TRUE(run(cfg, &got).ok());
  EXPECT_EQ(got.version, "1.2.3");
  EXPECT_EQ(readFile(got.binary_path), binary);
  EXPECT_EQ(tmp.Entries().size(), 2u);  // the package and the extracted binary
  got.cleanup();
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST_F(FetchRelease, DownloadFailuresLeaveNothingBehind) {
  std::string key;
  ASSERT_TRUE(relz::AddToIndex(kit.signer(), bucket_dir.path(), "stable", pkg, &key).ok());
  testing::BucketServer bucket(bucket_dir.path());
  struct Case {
    std::string name;
    std::string base, channel, pin;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"plain http to a remote host", "http://192.0.2.1", "", "",
       "fetch pd-conn release: release base url must use https (only a loopback host may use "
       "http)"},
      {"unknown channel", bucket.url(), "beta", "", "fetch pd-conn release: "},
      {"pinned version missing", bucket.url(), "", "9.9.9", "fetch pd-conn release: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.BaseURL = c.base;
    cfg.Channel = c.channel;
    cfg.PinVersion = c.pin;
    FetchedRelease got;
    Status s = run(cfg, &got);
    // rfind at position 0 tests for a prefix; the channel and pin cases only check the common
    // prefix.
    EXPECT_EQ(s.message().rfind(c.want_prefix, 0), 0u) << s.message();
    EXPECT_TRUE(tmp.Entries().empty());
  }

  // A package changed in the bucket after it was indexed is downloaded,
  // refused and removed again.
  testing::WriteFile(bucket_dir / key, "tampered");
  Config cfg;
  cfg.BaseURL = bucket.url();
  FetchedRelease got;
  Status s = run(cfg, &got);
  // The index still names the old digest, so the download fails on its sha512 and the file is
  // removed again.
  EXPECT_EQ(s.message().rfind("fetch pd-conn release: package sha512 ", 0), 0u) << s.message();
  EXPECT_TRUE(tmp.Entries().empty());
}

}  // namespace
}  // namespace pd::installer
