/*
 * Exercises FetchReleaseChecked and FetchRelease end to end against a local BucketServer. The
 * server serves files from a scratch root, can override responses per path through JSON rules, and
 * logs each request path. The fixture publishes packages built and signed by a ReleaseKit, writes
 * signed channel indexes beside them, and fetches with that kit's public key. A PrivateTmpdir lets
 * each test assert that failures, and cleanup after success, leave no temporary file. The request
 * log shows which objects were asked for and in what order.
 */
#include "libs/utilz/relz/fetch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/utilz/ed25519sig.h"
#include "libs/utilz/relz/testing/release.h"
#include "testsupport/bucket/bucket.h"

namespace pd::relz {
namespace {

using pd::testing::BucketServer;
using pd::testing::PrivateTmpdir;
using pd::testing::ReadFile;
using pd::testing::ReleaseKit;
using pd::testing::ScratchDir;
using pd::testing::Sha512Hex;
using pd::testing::WriteFile;

// A published package: its key relative to the bucket root, its SHA-512 in hex, and its exact
// bytes.
struct Published {
  std::string key, sha512, bytes;
};

class FetchTest : public ::testing::Test {
 protected:
  // server_ is declared after root_ and log_, so both exist when the server is built from them
  // here.
  FetchTest() : server_(root_.path(), opts()) {}

  BucketServer::Options opts() {
    BucketServer::Options o;
    o.log = log_ / "requests";
    return o;
  }

  // Puts a package for `version` into the bucket under `key`.
  Published Publish(const std::string& version, const std::string& key,
                    const std::vector<pd::testing::TarEntry>* entries = nullptr) {
    // Passing entries lets a test publish a package built by another kit, with another signing
    // key.
    std::string bytes = ReleaseKit::Pack(entries ? *entries : kit_.Entries(binary_, version));
    std::string path = root_ / key;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, bytes);
    return Published{key, Sha512Hex(bytes), bytes};
  }

  static std::string Entry(const std::string& version, const Published& p,
                           const std::string& sha = "") {
    // An explicit sha replaces the true digest, so an index can claim a value that the package
    // does not have.
    return R"({"name":"pd-conn","version":")" + version +
           R"(","goos":"linux","goarch":"amd64","key":")" + p.key + R"(","sha512":")" +
           (sha.empty() ? p.sha512 : sha) + R"("})";
  }

  // Writes a signed index for the "stable" channel under <root>/<dir>pd-conn/.
  void WriteIndex(const std::string& entries, const std::string& dir = "") {
    // The signature is made over these exact bytes, so any later change to the document needs a
    // new WriteIndex.
    std::string doc = R"({"formatVersion":1,"publishedOn":"2024-05-01T10:00:00Z",)"
                      R"("channels":{"stable":[)" +
                      entries + "]}}";
    // A non-empty dir must end in "/", because it is joined to "pd-conn" directly.
    std::filesystem::create_directories(root_ / (dir + "pd-conn"));
    WriteFile(root_ / (dir + "pd-conn/channels.json"), doc);
    WriteFile(root_ / (dir + "pd-conn/channels.sig"), kit_.Sign(doc));
  }

  struct Outcome {
    Status status;
    std::string pkgPath;
    const ChannelRelease* rel = nullptr;
    ChannelIndex ci;
    std::function<void()> cleanup;
  };
  Outcome Fetch(const std::string& base, const std::string& pin = "",
                int64_t maxDownload = 268435456) {
    Outcome o;
    o.status = FetchReleaseChecked(base, "pd-conn", "stable", "linux", "amd64", pin, {kit_.pub()},
                                   maxDownload, &o.pkgPath, &o.rel, &o.ci, &o.cleanup);
    return o;
  }
  // A failure that must leave nothing behind.
  void ExpectFails(const std::string& base, const std::string& msg,
                   int64_t maxDownload = 268435456) {
    // The outputs start empty, so an unchanged pkgPath and an empty cleanup show that nothing was
    // handed over.
    Outcome o = Fetch(base, "", maxDownload);
    EXPECT_EQ(o.status.message(), msg);
    EXPECT_EQ(o.pkgPath, "");
    EXPECT_FALSE(o.cleanup);
    // Even a failure after the download started must have removed the temporary file.
    EXPECT_TRUE(tmp_.Entries().empty());
  }
  std::vector<std::string> Requests() {
    std::vector<std::string> lines;
    // The log file appears only once the server has handled a request, so a missing file means no
    // requests were made.
    std::istringstream in(pd::testing::Exists(log_ / "requests") ? ReadFile(log_ / "requests")
                                                                 : "");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  ScratchDir root_, log_;
  PrivateTmpdir tmp_;
  ReleaseKit kit_;
  BucketServer server_;
  // This is a script followed by 50000 filler bytes, so the binary spans many buffer-sized chunks.
  const std::string binary_ = "#!/bin/sh\necho connector\n" + std::string(50000, 'c');
};

TEST_F(FetchTest, FetchesTheFirstReleaseOfTheChannelAndHandsOverThePackage) {
  Published p14 = Publish("1.4.0", "pd-conn/1.4.0/pkg.tgz");
  Published p13 = Publish("1.3.9", "pd-conn/1.3.9/pkg.tgz");
  WriteIndex(Entry("1.4.0", p14) + "," + Entry("1.3.9", p13));

  // Without a pin, the first release listed for the channel is chosen.
  Outcome o = Fetch(server_.url());
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(o.rel->Version, "1.4.0");
  // rel must point into the returned index, not into a copy that has since gone away.
  EXPECT_EQ(o.rel, &o.ci.Channels.at("stable")[0]);
  EXPECT_EQ(ReadFile(o.pkgPath), p14.bytes);
  std::string base = o.pkgPath.substr(o.pkgPath.rfind('/') + 1);
  // The temporary file name follows the "<binaryName>-release-*.pkg" pattern.
  EXPECT_EQ(base.rfind("pd-conn-release-", 0), 0u) << base;
  EXPECT_EQ(base.substr(base.size() - 4), ".pkg");
  // Exactly one entry remains: the downloaded package. Verifying it must not leave a staged binary
  // behind.
  EXPECT_EQ(tmp_.Entries().size(), 1u);  // no staged binary left by verification
  o.cleanup();
  EXPECT_TRUE(tmp_.Entries().empty());
  // A second cleanup call must be harmless.
  o.cleanup();

  ChannelRelease rel;
  std::string path;
  std::function<void()> cleanup;
  // This time the pin "1.3.9" selects the second listed release, and FetchRelease copies the entry
  // out.
  ASSERT_TRUE(FetchRelease(server_.url(), "pd-conn", "stable", "linux", "amd64", "1.3.9",
                           {kit_.pub()}, 268435456, &path, &rel, &cleanup)
                  .ok());
  EXPECT_EQ(rel.Version, "1.3.9");
  EXPECT_EQ(ReadFile(path), p13.bytes);
  cleanup();
}

TEST_F(FetchTest, BaseURLSlashesAndFolders) {
  Published p = Publish("1.0.0", "pd-conn/1.0.0/pkg.tgz");
  WriteIndex(Entry("1.0.0", p));
  for (std::string suffix : {"", "/", "///"}) {
    Outcome o = Fetch(server_.url() + suffix);
    ASSERT_TRUE(o.status.ok()) << suffix << ": " << o.status.message();
    o.cleanup();
  }
  // All three suffixes produce the same request paths, because trailing slashes are trimmed before
  // keys are appended.
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{
                "/pd-conn/channels.json", "/pd-conn/channels.sig", "/pd-conn/1.0.0/pkg.tgz",
                "/pd-conn/channels.json", "/pd-conn/channels.sig", "/pd-conn/1.0.0/pkg.tgz",
                "/pd-conn/channels.json", "/pd-conn/channels.sig", "/pd-conn/1.0.0/pkg.tgz"}));

  // A bucket folder stays part of every location; keys are relative to the
  // base, and a key with a leading "/" is used as composed.
  Published q = Publish("2.0.0", "bucket/dir/pd-conn/2.0.0/pkg.tgz");
  // The index key stays relative to the base, even though the file lives under bucket/dir.
  q.key = "pd-conn/2.0.0/pkg.tgz";
  WriteIndex(Entry("2.0.0", q), "bucket/dir/");
  Outcome o = Fetch(server_.url() + "/bucket/dir/");
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  o.cleanup();
  q.key = "/pd-conn/2.0.0/pkg.tgz";
  WriteIndex(Entry("2.0.0", q), "bucket/dir/");
  o = Fetch(server_.url() + "/bucket/dir");
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  o.cleanup();
  // The base "/bucket/dir" plus "/" plus the key "/pd-conn/…" composes the double slash.
  EXPECT_EQ(Requests().back(), "/bucket/dir//pd-conn/2.0.0/pkg.tgz");
}

TEST_F(FetchTest, BaseURLPolicyIsCheckedFirst) {
  ExpectFails("http://example.com/releases",
              "release base url must use https (only a loopback host may use http)");
  ExpectFails("", "release base url cannot be empty");
  // Both base URLs are refused before any request is sent.
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(CheckBaseURL("https://releases.example.com/x").ok());
}

TEST_F(FetchTest, IndexObjectsMustBeExactly200AndWithinTheCap) {
  // Success codes other than 200, such as 204 and 206, are refused just like errors.
  for (int code : {204, 206, 404, 500}) {
    server_.SetRules(R"({"/pd-conn/channels.json":{"status":)" + std::to_string(code) +
                     R"(,"body":"{}"}})");
    ExpectFails(server_.url(), "fetch channel index: server responded " + std::to_string(code));
  }
  WriteIndex("");
  server_.SetRules(R"({"/pd-conn/channels.sig":{"status":403}})");
  // WriteIndex("") provides a valid channels.json, so this failure is in the signature step.
  ExpectFails(server_.url(), "fetch channel index signature: server responded 403");

  std::string body;
  server_.SetRules(R"({"/exact":{"zeros":1048576},"/over":{"zeros":1048577}})");
  // The cap is inclusive: exactly 1048576 bytes are accepted, and 1048577 fail before the body is
  // kept.
  ASSERT_TRUE(fetchCapped(server_.url() + "/exact", fetchIndexMaxBytes, &body).ok());
  EXPECT_EQ(body.size(), 1048576u);
  EXPECT_EQ(fetchCapped(server_.url() + "/over", fetchIndexMaxBytes, &body).message(),
            "response exceeds the 1048576 byte limit");
  // A declared length is not believed either way: a huge one with a short
  // body is a cut transfer, not an oversized one.
  server_.SetRules(R"({"/pd-conn/channels.json":{"body":"{}","content_length":5000000}})");
  Outcome o = Fetch(server_.url());
  // curl treats the short body as a broken transfer. The error comes from the request itself, not
  // from the size cap.
  EXPECT_EQ(o.status.message().rfind("fetch channel index: Get \"", 0), 0u) << o.status.message();
}

TEST_F(FetchTest, OversizedIndexFailsInsideItsStep) {
  server_.SetRules(R"({"/pd-conn/channels.json":{"zeros":1048577}})");
  // The wrapping shows that the size error is reported as part of the index step.
  ExpectFails(server_.url(), "fetch channel index: response exceeds the 1048576 byte limit");
}

TEST_F(FetchTest, PackageCapCountsReceivedBytes) {
  Published p = Publish("1.0.0", "pd-conn/1.0.0/pkg.tgz");
  WriteIndex(Entry("1.0.0", p));
  int64_t size = static_cast<int64_t>(p.bytes.size());
  // With the cap equal to the package size the download succeeds, showing that the limit counts
  // received bytes inclusively.
  Outcome o = Fetch(server_.url(), "", size);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  o.cleanup();
  ExpectFails(server_.url(),
              "download package pd-conn/1.0.0/pkg.tgz: download exceeds the " +
                  std::to_string(size - 1) + " byte limit",
              size - 1);
}

TEST_F(FetchTest, PackageMustMatchTheSignedIndexEntry) {
  Published p = Publish("1.2.4", "pd-conn/1.2.4/pkg.tgz");
  std::string upper = p.sha512;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // An uppercase copy of the true digest still matches.
  WriteIndex(Entry("1.2.4", p, upper));
  Outcome o = Fetch(server_.url());
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  o.cleanup();

  WriteIndex(Entry("1.2.4", p, std::string(128, 'a')));
  ExpectFails(server_.url(), "package sha512 " + p.sha512 +
                                 " does not match the signed index entry " + std::string(128, 'a'));

  // Genuine package, but the index claims another version.
  WriteIndex(Entry("1.2.3", p));
  // The package is genuine and matches its digest. Only comparing its signed manifest with the
  // index entry catches the version mismatch.
  ExpectFails(server_.url(),
              "package manifest (pd-conn 1.2.4 linux/amd64) does not match the index entry "
              "(pd-conn 1.2.3 linux/amd64)");
}

TEST_F(FetchTest, PackageSignedByAnotherKeyIsRejectedAndRemoved) {
  ReleaseKit other;
  auto entries = other.Entries(binary_, "1.0.0");
  // The index is signed with the test key and lists the true digest, so the failure can only come
  // from the package's own signature.
  Published p = Publish("1.0.0", "pd-conn/1.0.0/pkg.tgz", &entries);
  WriteIndex(Entry("1.0.0", p));
  Outcome o = Fetch(server_.url());
  EXPECT_EQ(o.status.message(),
            "verify fetched package: manifest signature is not valid: invalid signature");
  // Is finds the sentinel through the wrapping messages.
  EXPECT_TRUE(Is(o.status, utilz::ErrInvalidSignature));
  EXPECT_TRUE(tmp_.Entries().empty());

  // The index itself signed by another key.
  std::string doc = ReadFile(root_ / "pd-conn/channels.json");
  WriteFile(root_ / "pd-conn/channels.sig", other.Sign(doc));
  // The index document is unchanged; only its signature now comes from the other key.
  ExpectFails(server_.url(), "channel index signature is not valid: invalid signature");
}

TEST_F(FetchTest, SelectionErrorsPassThrough) {
  Published p = Publish("1.0.0", "pd-conn/1.0.0/pkg.tgz");
  WriteIndex(Entry("1.0.0", p));
  Outcome o = Fetch(server_.url(), "9.9.9");
  EXPECT_EQ(o.status.message(), R"(channel "stable" offers no version "9.9.9" for linux/amd64)");
  // Only channels.json and channels.sig were requested, because selection failed first.
  EXPECT_EQ(Requests().size(), 2u);  // the package was never asked for
}

TEST_F(FetchTest, RedirectsAreFollowedOnlyWithinTheURLPolicy) {
  Published p = Publish("1.0.0", "pd-conn/1.0.0/pkg.tgz");
  WriteIndex(Entry("1.0.0", p));
  std::filesystem::create_directories(root_ / "moved");
  std::filesystem::copy_file(root_ / "pd-conn/channels.json", root_ / "moved/index");
  // A relative 302 for the index and an absolute 308 for the package must both be followed within
  // the policy.
  server_.SetRules(R"({"/pd-conn/channels.json":{"status":302,"location":"/moved/index"},)"
                   R"("/pd-conn/1.0.0/pkg.tgz":{"status":308,"location":")" +
                   server_.url() + R"(/pd-conn/1.0.0/real.tgz"}})");
  std::filesystem::copy_file(root_ / "pd-conn/1.0.0/pkg.tgz", root_ / "pd-conn/1.0.0/real.tgz");
  Outcome o = Fetch(server_.url());
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  o.cleanup();

  struct Case {
    std::string location;
    std::string want;
  };
  const Case cases[] = {
      {"http://example.com/x",
       "fetch channel index: Get \"http://example.com/x\": redirect location must use https "
       "(only a loopback host may use http)"},
      {"ftp://127.0.0.1/x",
       "fetch channel index: Get \"ftp://127.0.0.1/x\": redirect location must use https, not "
       "\"ftp\""},
      {"http://user:pw@127.0.0.1/x",
       "fetch channel index: Get \"http://user:pw@127.0.0.1/x\": redirect location must not "
       "carry a username or password in the URL itself; a credential in a URL is a credential "
       "in every log it reaches"},
      {"/missing", "fetch channel index: server responded 404"},
      {"/pd-conn/channels.json", "fetch channel index: Get \"" + server_.url() +
                                     "/pd-conn/channels.json\": stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // The "moved" body exercises the path where a redirect's body is refused at its first byte
    // without failing the transfer.
    server_.SetRules(R"({"/pd-conn/channels.json":{"status":301,"location":")" + c.location +
                     R"(","body":"moved"}})");
    ExpectFails(server_.url(), c.want);
  }
}

TEST_F(FetchTest, BrokenTransfersFailAndLeaveNoFile) {
  Published p = Publish("1.0.0", "pd-conn/1.0.0/pkg.tgz");
  WriteIndex(Entry("1.0.0", p));
  // Declares more than it sends, then hangs up.
  server_.SetRules(R"({"/pd-conn/1.0.0/pkg.tgz":{"content_length":)" +
                   std::to_string(p.bytes.size() + 1000) + "}}");
  Outcome o = Fetch(server_.url());
  EXPECT_EQ(o.status.message().rfind("download package pd-conn/1.0.0/pkg.tgz: Get \"", 0), 0u)
      << o.status.message();
  EXPECT_TRUE(tmp_.Entries().empty());

  // Declares less than it has: the cut package fails its digest.
  server_.SetRules(R"({"/pd-conn/1.0.0/pkg.tgz":{"content_length":)" +
                   std::to_string(p.bytes.size() / 2) + "}}");
  o = Fetch(server_.url());
  EXPECT_EQ(o.status.message().rfind("package sha512 ", 0), 0u) << o.status.message();
  EXPECT_TRUE(tmp_.Entries().empty());

  // Nobody listening.
  server_.SetRules("{}");
  // Port 1 has nothing listening. The loopback http base passes the URL policy, so the connection
  // error is what surfaces.
  o = Fetch("http://127.0.0.1:1");
  EXPECT_EQ(o.status.message().rfind("fetch channel index: Get \"http://127.0.0.1:1/pd-conn/"
                                     "channels.json\": Failed to connect to 127.0.0.1 port 1",
                                     0),
            0u)
      << o.status.message();
}

TEST_F(FetchTest, TricklingServerIsCutOffAtTheTimeout) {
  Published p = Publish("1.0.0", "pd-conn/1.0.0/pkg.tgz");
  WriteIndex(Entry("1.0.0", p));
  // The server sends 10 bytes every 200 ms, which is 50 bytes per second.
  server_.SetRules(R"({"/pd-conn/1.0.0/pkg.tgz":{"chunk":10,"delay_ms":200}})");
  clientTimeouts saved = httpTimeouts();
  // The package limit drops from 15 minutes to 1.5 s. The saved values are restored right after
  // the fetch, so later tests see the defaults.
  httpTimeouts().package = std::chrono::milliseconds(1500);
  Outcome o = Fetch(server_.url());
  httpTimeouts() = saved;
  EXPECT_EQ(o.status.message().rfind("download package pd-conn/1.0.0/pkg.tgz: Get \"", 0), 0u)
      << o.status.message();
  // The timeout text comes from curl's own error for the exhausted CURLOPT_TIMEOUT_MS.
  EXPECT_NE(o.status.message().find("timed out"), std::string::npos) << o.status.message();
  EXPECT_TRUE(tmp_.Entries().empty());
}

}  // namespace
}  // namespace pd::relz
