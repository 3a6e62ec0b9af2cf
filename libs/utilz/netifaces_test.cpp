#include "libs/utilz/netifaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace pd::utilz {
namespace {

TEST(IsLoopbackHostTest, JudgesNamesAndAddresses) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {" localhost ", true},
      {"api.localhost", true},
      {"API.LocalHost.", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"127.0.0.1.", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]", true},
      {"", false},
      {"   ", false},
      {".", false},
      {"localhost..", false},
      {"localhost.example", false},
      {"notlocalhost", false},
      {"[localhost]", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"::1%lo", false},
      {"128.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.want) << "host " << c.host;
  }
}

bool isLinkLocalOrLoopback(const std::string& ip) {
  in_addr v4;
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4);
    return b[0] == 127 || (b[0] == 169 && b[1] == 254) || b[0] == 0 || b[0] >= 224;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return true;  // not an address at all
  const unsigned char* b = v6.s6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || b[0] == 0xff ||
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

TEST(NonLoopbackIPsTest, ListsOnlyGlobalUnicastAddresses) {
  for (const std::string& ip : NonLoopbackIPs()) {
    EXPECT_FALSE(isLinkLocalOrLoopback(ip)) << ip;
  }
}

}  // namespace
}  // namespace pd::utilz
