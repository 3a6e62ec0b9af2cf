// A release fetched over https with certificate verification on: the test
// re-runs itself in a private mount and network namespace, where a test CA is
// bind-mounted over the system CA bundle and the bucket listens on loopback.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>

#include "libs/utilz/relz/fetch.h"
#include "libs/utilz/relz/publish.h"
#include "libs/utilz/testing/testfiles.h"
#include "testsupport/bucket/bucket.h"

namespace pd::relz {
namespace {

using pd::testing::ScratchDir;
using pd::testing::Shell;
using pd::testing::WriteFile;

// Set only in the re-run child; whether it is present decides which half of the test runs.
constexpr const char* kInnerEnv = "PD_HTTPS_E2E_INNER";
// The inner fixture bind-mounts its test CA certificate over this path and unmounts it in
// TearDown.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

bool inner() { return std::getenv(kInnerEnv) != nullptr; }

// Reads /proc/self/exe so the re-run uses this same test binary however it was started.
std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(HttpsBucket, VerifiedTlsInAPrivateNamespace) {
  // The re-run child skips this test, so it cannot recurse.
  if (inner()) GTEST_SKIP() << "outer half";
  std::string out;
  // unshare gives the child new mount and network namespaces, and the env variable switches it to
  // the inner fixture. stderr is merged so any failure text reaches the messages below.
  int rc = Shell("unshare --mount --net --fork env " + std::string(kInnerEnv) + "=1 " + selfPath() +
                     " --gtest_filter='HttpsBucketInner.*' 2>&1",
                 &out);
  EXPECT_EQ(rc, 0) << out;
  // Besides a zero exit, gtest's summary must report exactly two passed tests from the inner
  // fixture.
  EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
}

// Makes a CA and a server certificate for 127.0.0.1 signed by it.
void makeCerts(const ScratchDir& d, const std::string& prefix) {
  // P-256 keys written without a passphrase (-nodes), so the server can load its key without a
  // prompt.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Self-signed CA certificate, marked critical as a CA that may sign certificates, valid for two
  // days.
  ASSERT_EQ(Shell("openssl req -x509 " + ec + " -keyout " + d / (prefix + "ca.key") + " -out " +
                  d / (prefix + "ca.crt") +
                  " -subj '/CN=pd test CA' -days 2 -addext basicConstraints=critical,CA:TRUE "
                  "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1"),
            0);
  ASSERT_EQ(Shell("openssl req " + ec + " -keyout " + d / (prefix + "srv.key") + " -out " +
                  d / (prefix + "srv.csr") + " -subj '/CN=127.0.0.1' >/dev/null 2>&1"),
            0);
  // Extension file giving the server certificate subjectAltName entries for the loopback IP and
  // localhost.
  WriteFile(d / (prefix + "ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // Signs the server request with the CA; -CAcreateserial lets openssl create the serial file it
  // needs on first use.
  ASSERT_EQ(Shell("openssl x509 -req -in " + d / (prefix + "srv.csr") + " -CA " +
                  d / (prefix + "ca.crt") + " -CAkey " + d / (prefix + "ca.key") +
                  " -CAcreateserial -days 2 -extfile " + d / (prefix + "ext") + " -out " +
                  d / (prefix + "srv.crt") + " >/dev/null 2>&1"),
            0);
}

class HttpsBucketInner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the namespace this fixture would mount over the machine's real bundle, so it runs
    // only in the re-run child.
    if (!inner()) GTEST_SKIP() << "runs only inside its namespace";
    // A fresh network namespace has its loopback interface down.
    ASSERT_EQ(Shell("ip link set lo up"), 0);
    makeCerts(certs_, "");
    // A second, unrelated CA under the rogue- prefix; it is never mounted, so its server
    // certificate is not trusted.
    makeCerts(certs_, "rogue-");
    ASSERT_EQ(::mount((certs_ / "ca.crt").c_str(), kSystemBundle, nullptr, MS_BIND, nullptr), 0);

    // Publishes one signed package to bucket_ on the stable channel; pub_ is the only key Fetch
    // accepts.
    std::unique_ptr<Signer> signer;
    ASSERT_TRUE(Signer::Generate(&signer).ok());
    pub_ = signer->PublicKeyB64();
    WriteFile(work_ / "pd-conn", "#!/bin/sh\necho hello\n");
    Manifest m{"pd-conn", "2.0.0", "linux", "amd64", ""};
    ASSERT_TRUE(WritePackage(*signer, work_ / "pd-conn", "pd-conn", m, work_ / "p.tgz").ok());
    std::string key;
    ASSERT_TRUE(AddToIndex(*signer, bucket_.path(), "stable", work_ / "p.tgz", &key).ok());
  }
  void TearDown() override { ::umount(kSystemBundle); }

  Status Fetch(const std::string& base) {
    std::string path;
    ChannelRelease rel;
    std::function<void()> cleanup;
    Status s = FetchRelease(base, "pd-conn", "stable", "linux", "amd64", "", {pub_}, 1 << 20, &path,
                            &rel, &cleanup);
    // cleanup is called only on success, the case in which it is used here.
    if (s.ok()) cleanup();
    return s;
  }

  ScratchDir certs_, bucket_, work_;
  std::string pub_;
};

TEST_F(HttpsBucketInner, TrustedCertificateIsAccepted) {
  pd::testing::BucketServer::Options o;
  o.tlsCert = certs_ / "srv.crt";
  o.tlsKey = certs_ / "srv.key";
  pd::testing::BucketServer server(bucket_.path(), o);
  // Setting tlsCert switches the server URL to https on loopback.
  ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u);
  Status s = Fetch(server.url());
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST_F(HttpsBucketInner, CertificateFromAnotherCAIsRefused) {
  pd::testing::BucketServer::Options o;
  o.tlsCert = certs_ / "rogue-srv.crt";
  o.tlsKey = certs_ / "rogue-srv.key";
  pd::testing::BucketServer server(bucket_.path(), o);
  Status s = Fetch(server.url());
  // The error must begin with the channel index fetch failing on certificate verification, so the
  // refusal happens at TLS before any package is read.
  EXPECT_EQ(s.message().rfind("fetch channel index: Get \"" + server.url() +
                                  "/pd-conn/channels.json\": SSL certificate problem",
                              0),
            0u)
      << s.message();
}

}  // namespace
}  // namespace pd::relz
