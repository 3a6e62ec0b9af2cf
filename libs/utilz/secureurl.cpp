#include "libs/utilz/secureurl.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "libs/utilz/netifaces.h"
#include "libs/utilz/strutil.h"

namespace pd::utilz {
namespace {

// The parts of a URL the policy looks at.
struct urlParts {
  std::string scheme;  // lower case; empty for a reference without one
  std::string host;    // without port, IPv6 in brackets; empty when absent
  bool userinfo = false;
};

// Length of an RFC 3986 scheme at the start of `s` (without the ':'), 0 if none.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  return i < s.size() && s[i] == ':' ? i : 0;
}

using curlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

bool getPart(CURLU* u, CURLUPart part, std::string* out) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK) return false;
  if (out) *out = value;
  curl_free(value);
  return true;
}

// Splits `s` into the parts the policy needs. libcurl only parses absolute
// URLs with an authority and is lenient where RFC 3986 is not ("https:///x"
// gets host "x"), so references without an authority are recognised here as
// host-less before libcurl sees them.
Status parseURL(std::string_view s, urlParts* out) {
  size_t slen = schemeLength(s);
  std::string_view rest = slen ? s.substr(slen + 1) : s;
  if (!rest.starts_with("//")) {
    // Opaque ("mailto:x") or a relative path: no authority, so no host.
    out->scheme.assign(s.substr(0, slen));
    return Status();
  }
  std::string_view authority = rest.substr(2);
  if (authority.empty() || authority[0] == '/' || authority[0] == '?' || authority[0] == '#') {
    out->scheme.assign(s.substr(0, slen));
    return Status();
  }
  // A network-path reference ("//host/x") has a host but no scheme; parse it
  // under a stand-in scheme and report the scheme as empty.
  std::string text = slen ? std::string(s) : "https:" + std::string(s);

  curlURL u(curl_url(), &curl_url_cleanup);
  if (!u) return Status::Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Status::Error(curl_url_strerror(rc));

  if (slen) getPart(u.get(), CURLUPART_SCHEME, &out->scheme);
  getPart(u.get(), CURLUPART_HOST, &out->host);
  std::string zone;
  if (!out->host.empty() && getPart(u.get(), CURLUPART_ZONEID, &zone)) {
    // Keep the zone inside the brackets so the host is judged as written.
    out->host.insert(out->host.size() - 1, "%" + zone);
  }
  out->userinfo =
      getPart(u.get(), CURLUPART_USER, nullptr) || getPart(u.get(), CURLUPART_PASSWORD, nullptr);
  return Status();
}

}  // namespace

Status CheckSecureURL(std::string_view what, std::string_view rawURL) {
  std::string_view s = TrimSpace(rawURL);
  if (s.empty()) return Errorf("%s cannot be empty", what);

  urlParts u;
  if (Status err = parseURL(s, &u); !err.ok()) {
    return Errorf("%s is not a valid URL: %w", what, err);
  }
  if (u.host.empty()) {
    return Errorf("%s must be an absolute URL, for example https://example.com", what);
  }
  if (u.userinfo) {
    return Errorf(
        "%s must not carry a username or password in the URL itself; a credential in a URL is "
        "a credential in every log it reaches",
        what);
  }
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (u.scheme == "https") return Status();
  if (u.scheme == "http") {
    if (IsLoopbackHost(u.host)) return Status();
    return Errorf("%s must use https (only a loopback host may use http)", what);
  }
  return Errorf("%s must use https, not %q", what, u.scheme);
}

}  // namespace pd::utilz
