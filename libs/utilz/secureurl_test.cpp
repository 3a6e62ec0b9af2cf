#include "libs/utilz/secureurl.h"

#include <gtest/gtest.h>

namespace pd::utilz {
namespace {

constexpr const char* kWhat = "release base url";

TEST(CheckSecureURLTest, AcceptsHttpsAnywhereAndHttpOnlyToLoopback) {
  for (const char* url : {
           "https://releases.example.com/pendrel",
           "HTTPS://Releases.Example.COM",
           "  https://example.com/x?y#z  ",
           "https://10.0.0.1:8443/",
           "https://[2001:db8::1]/",
           "http://127.0.0.1",
           "http://127.0.0.1:8080/bucket",
           "http://localhost",
           "http://localhost:9000/",
           "HTTP://LOCALHOST/",
           "http://[::1]:8080/",
           "http://api.localhost/",
       }) {
    EXPECT_TRUE(CheckSecureURL(kWhat, url).ok())
        << url << ": " << CheckSecureURL(kWhat, url).message();
  }
}

TEST(CheckSecureURLTest, RejectsWithTheFirstFailingRule) {
  const std::string absolute =
      "release base url must be an absolute URL, for example https://example.com";
  const std::string credential =
      "release base url must not carry a username or password in the URL itself; a credential "
      "in a URL is a credential in every log it reaches";
  const std::string plainHttp =
      "release base url must use https (only a loopback host may use http)";
  struct Case {
    const char* url;
    std::string want;
  } cases[] = {
      {"", "release base url cannot be empty"},
      {" \t\n ", "release base url cannot be empty"},
      {"example.com", absolute},
      {"example.com/pendrel", absolute},
      {"/just/a/path", absolute},
      {"https:///no-host", absolute},
      {"https://", absolute},
      {"mailto:ops@example.com", absolute},
      {"file:///etc/passwd", absolute},
      {"https://user@example.com/", credential},
      {"https://user:secret@example.com/", credential},
      {"https://:secret@example.com/", credential},
      {"http://user:pw@remote.example.com/", credential},
      {"http://releases.example.com/", plainHttp},
      {"http://10.0.0.1/", plainHttp},
      {"http://localhost.example/", plainHttp},
      {"http://[::1%25lo]/", plainHttp},
      {"ftp://releases.example.com/", "release base url must use https, not \"ftp\""},
      {"S3://bucket/x", "release base url must use https, not \"s3\""},
      {"//releases.example.com/x", "release base url must use https, not \"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckSecureURL(kWhat, c.url).message(), c.want) << "url " << c.url;
  }
}

TEST(CheckSecureURLTest, ReportsParserErrorsAsInvalid) {
  for (const char* url :
       {"https://exa mple.com/", "https://example.com:99999/", "https://example.com:port/"}) {
    Status err = CheckSecureURL(kWhat, url);
    EXPECT_TRUE(err.message().starts_with("release base url is not a valid URL: "))
        << url << ": " << err.message();
    EXPECT_FALSE(err.cause().ok()) << url;
  }
}

}  // namespace
}  // namespace pd::utilz
