// NonLoopbackIPs against interfaces whose addresses the test chose, in a
// private network namespace. The addresses are only assigned, never used.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "libs/utilz/netifaces.h"
#include "libs/utilz/testing/privatens.h"

namespace pd::utilz {
namespace {

// Sorting removes the system's listing order; each address is followed by one space, so an empty
// list gives "".
std::string listed() {
  std::vector<std::string> ips = NonLoopbackIPs();
  std::sort(ips.begin(), ips.end());
  std::string out;
  for (const std::string& ip : ips) out += ip + " ";
  return out;
}

TEST(NonLoopbackIPsNamespaceTest, LoopbackAndLinkLocalOnlyGiveNothing) {
  std::string report = pd::testing::InPrivateNamespace({}, [] {
    // nodad skips IPv6 duplicate-address detection so the address is usable at once. A setup
    // failure returns "ip failed", which cannot pass for a listing.
    int rc = system("ip addr add 169.254.7.7/16 dev lo && ip -6 addr add fe80::7/64 dev lo nodad");
    return rc == 0 ? listed() : "ip failed";
  });
  EXPECT_EQ(report, "");
}

TEST(NonLoopbackIPsNamespaceTest, ListsGlobalUnicastAddressesOfBothFamilies) {
  std::string report = pd::testing::InPrivateNamespace({}, [] {
    int rc = system(
        "ip addr add 192.0.2.10/24 dev lo && ip addr add 169.254.7.7/16 dev lo && "
        "ip -6 addr add 2001:db8::5/64 dev lo nodad && ip -6 addr add fd00::5/64 dev lo nodad && "
        "ip -6 addr add fe80::7/64 dev lo nodad");
    return rc == 0 ? listed() : "ip failed";
  });
  // The 169.254 and fe80 addresses are dropped, the unique-local fd00::5 is kept, and the strings
  // appear in sorted order.
  EXPECT_EQ(report, "192.0.2.10 2001:db8::5 fd00::5 ");
}

}  // namespace
}  // namespace pd::utilz
