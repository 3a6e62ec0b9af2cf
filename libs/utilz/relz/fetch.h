// Checked release download: vets the bucket's base URL, fetches and verifies
// the signed channel index, selects a release, downloads its package into a
// private temporary file under a byte cap and checks it against the index and
// its own signed manifest. Every request is bounded in size and in time.
//
// Requests go through two process-wide client settings: one for the small
// index objects (30 s per request) and one for packages (15 min). Both use
// the system trust store with verification on, proxies from the environment
// (never for loopback hosts), and follow at most 10 redirects, each only to
// https or to http on a loopback host.
//
// Thread safety: every function may be called from several threads at once;
// concurrent downloads use separate temporary files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utilz/relz/index.h"
#include "libs/utilz/status.h"

namespace pd::relz {

inline constexpr int64_t fetchIndexMaxBytes = 1048576;

// "<name>/<obj>": where an index object lives below the base URL.
std::string IndexObjectKey(const std::string& name, const std::string& obj);

// The secure-URL policy for the label "release base url".
Status CheckBaseURL(std::string_view baseURL);

// Runs the whole check sequence. On success *pkgPath names the checked
// package, *rel points into *ci and *cleanup deletes the package file (safe
// to call more than once). On failure no downloaded file remains and the
// outputs are left as they were.
Status FetchReleaseChecked(const std::string& baseURL, const std::string& binaryName,
                           const std::string& channel, const std::string& goos,
                           const std::string& goarch, const std::string& pinVersion,
                           const std::vector<std::string>& keys, int64_t maxDownload,
                           std::string* pkgPath, const ChannelRelease** rel, ChannelIndex* ci,
                           std::function<void()>* cleanup);

// FetchReleaseChecked without the index; the entry is copied out.
Status FetchRelease(const std::string& baseURL, const std::string& binaryName,
                    const std::string& channel, const std::string& goos, const std::string& goarch,
                    const std::string& pinVersion, const std::vector<std::string>& keys,
                    int64_t maxDownload, std::string* pkgPath, ChannelRelease* rel,
                    std::function<void()>* cleanup);

// Internal; exposed for tests.
//
// A bounded GET into memory with the index-object client.
Status fetchCapped(const std::string& url, int64_t capBytes, std::string* out);
// A bounded GET into a new "<binaryName>-release-*.pkg" temporary file with
// the package client; `digest` gets the raw SHA-512 of the bytes received.
Status downloadToTemp(const std::string& url, const std::string& binaryName, int64_t capBytes,
                      std::string* path, std::function<void()>* cleanup, std::string* digest);

// Total time allowed per request of each client; tests shorten them.
struct clientTimeouts {
  std::chrono::milliseconds smallObject{30000};
  std::chrono::milliseconds package{900000};
};
clientTimeouts& httpTimeouts();

}  // namespace pd::relz
