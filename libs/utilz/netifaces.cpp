/*
 * Decides whether a host string names the local machine, and lists this machine's reachable
 * interface addresses. Both paths turn addresses into one 16-byte form, with IPv4 held as
 * ::ffff:a.b.c.d, so isLoopback and isGlobalUnicast test a single layout. IsLoopbackHost trims and
 * lower-cases the host and strips brackets for parsing, then falls back to name matching.
 * NonLoopbackIPs walks getifaddrs and formats each address it keeps with inet_ntop.
 */
#include "libs/utilz/netifaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "libs/utilz/strutil.h"

namespace pd::utilz {
namespace {

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so one set of
// range tests covers both families.
using Addr16 = std::array<unsigned char, 16>;

Addr16 fromV4(const in_addr& a) {
  Addr16 out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

Addr16 fromV6(const in6_addr& a) {
  // No zero-initialisation is needed because memcpy fills all 16 bytes.
  Addr16 out;
  std::memcpy(out.data(), &a, 16);
  return out;
}

bool isV4(const Addr16& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}

bool isLoopback(const Addr16& a) {
  if (isV4(a)) return a[12] == 127;
  Addr16 one{};
  one[15] = 1;
  // Only the exact address ::1 is IPv6 loopback; :: and ::2 are not.
  return a == one;
}

bool isGlobalUnicast(const Addr16& a) {
  if (isV4(a)) {
    const unsigned char* b = a.data() + 12;
    bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    // A top nibble of 0xe for the first byte covers 224 to 239.
    bool multicast = (b[0] & 0xf0) == 0xe0;
    bool linkLocal = b[0] == 169 && b[1] == 254;
    // Private ranges such as 10/8 are kept; only unspecified, broadcast, multicast, 169.254/16 and
    // 127/8 are dropped.
    return !unspecified && !broadcast && !multicast && !linkLocal && b[0] != 127;
  }
  bool unspecified = std::all_of(a.begin(), a.end(), [](unsigned char c) { return c == 0; });
  bool multicast = a[0] == 0xff;
  // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
  bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  // Unique-local addresses such as fd00::5 are not excluded.
  return !unspecified && !multicast && !linkLocal && !isLoopback(a);
}

// Parses a plain textual address (dotted-decimal IPv4 or IPv6 without zone).
bool parseIP(const std::string& text, Addr16* out) {
  // inet_pton returns 1 only for a full match, so text with a zone suffix such as "::1%lo" parses
  // as neither family.
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    *out = fromV4(v4);
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    *out = fromV6(v6);
    return true;
  }
  return false;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string name(TrimSpace(host));
  // Only one trailing dot is dropped, so "localhost.." still ends in a dot and fails the name
  // tests.
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Checked after trimming, so an all-space host is rejected here.
  if (name.empty()) return false;

  // Brackets are stripped only for address parsing; the name tests use `name`, so "[localhost]" is
  // not a loopback host.
  std::string_view bare = name;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  Addr16 addr;
  if (parseIP(std::string(bare), &addr)) return isLoopback(addr);

  // The leading dot in the suffix keeps "notlocalhost" from matching.
  return name == "localhost" || name.ends_with(".localhost");
}

std::vector<std::string> NonLoopbackIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // If getifaddrs fails, the caller gets an empty list and no error.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries without an address or netmask are skipped before their family is read.
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    Addr16 addr;
    // Sized for the longest IPv6 text, so either family fits.
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      addr = fromV4(sin->sin_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      addr = fromV6(sin6->sin6_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    } else {
      // Families other than IPv4 and IPv6, such as link-layer entries, are skipped.
      continue;
    }
    // Addresses keep the order in which the system lists them; nothing is sorted or de-duplicated.
    if (isGlobalUnicast(addr)) out.emplace_back(text);
  }
  // The strings are already copied into `out`, so the list can be freed.
  freeifaddrs(list);
  return out;
}

}  // namespace pd::utilz
