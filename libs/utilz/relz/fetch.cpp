/*
 * Downloads a release over HTTP(S) with libcurl and checks it step by step. httpGet uses one easy
 * handle per hop and follows redirects itself, so every Location passes the secure-URL policy; one
 * deadline is spent across all hops, and only a 200 body is handed to a BodySink. MemorySink holds
 * the small index objects under a cap, while FileSink streams the package into a temporary file
 * and hashes it on the way. FetchReleaseChecked runs the steps in a fixed order: base URL check,
 * index and signature, verification and selection, package download, digest comparison, then the
 * manifest checks. Per-request timeouts are read from the process-wide httpTimeouts at each
 * request.
 */
#include "libs/utilz/relz/fetch.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "libs/utilz/filehash.h"
#include "libs/utilz/relz/asynchash.h"
#include "libs/utilz/relz/relz.h"
#include "libs/utilz/relz/tempfile.h"
#include "libs/utilz/secureurl.h"

namespace pd::relz {

namespace {

using Clock = std::chrono::steady_clock;

// The hop counter starts at 0, so hops 0 to 9 may each be redirected. A redirect received on hop
// 10 (the 11th) fails, and the error names the location it would have gone to.
constexpr int kMaxRedirects = 10;

void initCurl() {
  static std::once_flag once;
  // curl_global_init must run once per process and not concurrently, so call_once guards it for
  // callers on several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback hosts never go through a proxy; whatever the environment lists
// stays excluded too.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  // In curl a lone "*" already means no proxy for any host. It is returned untouched because
  // appending entries would turn it into an ordinary list.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

// Receives the body of a 200 response.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Status Write(const char* p, size_t n) = 0;
};

// Per-hop state shared by the header and body callbacks through their user-data pointer. It lives
// on httpGet's stack for one curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  // This holds the response code, read lazily at the first body byte.
  long status = 0;
  bool refused = false;  // body of a non-200 response, not read
  Status sinkErr;
  std::string location;  // Location of the last response's headers
};

// Keeps the Location header of the final response (a new status line starts
// a new response, so interim ones do not leak their headers).
size_t onHeader(char* p, size_t size, size_t nmemb, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t n = size * nmemb;
  std::string_view line(p, n);
  // curl passes status lines through the header callback too. Clearing here means a Location from
  // an interim response cannot be mistaken for the final one.
  if (line.substr(0, 5) == "HTTP/") {
    t->location.clear();
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
      v.remove_suffix(1);
    }
    t->location.assign(v);
  }
  // Returning fewer than n bytes would make curl abort the transfer.
  return n;
}

// `ref` resolved against `base` (RFC 3986 reference resolution).
Status resolveReference(const std::string& base, const std::string& ref, std::string* out) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Status::Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  char* full = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &full, 0);
  if (rc != CURLUE_OK) return Errorf("bad redirect location %q: %s", ref, curl_url_strerror(rc));
  *out = full;
  // The string was allocated by curl, so it is released with curl_free after being copied into
  // *out.
  curl_free(full);
  return Status();
}

size_t onBody(char* p, size_t size, size_t nmemb, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t n = size * nmemb;
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  // Only a 200 body is ever read; anything else (redirects included) is
  // dropped at its first byte, so an endless error page costs nothing.
  if (t->status != 200) {
    t->refused = true;
    // Returning CURL_WRITEFUNC_ERROR makes curl_easy_perform end with CURLE_WRITE_ERROR. The
    // refused flag tells httpGet that this was a deliberate stop, not a failed transfer.
    return CURL_WRITEFUNC_ERROR;
  }
  if (Status s = t->sink->Write(p, n); !s.ok()) {
    // The sink's own error is kept so that httpGet can report it instead of curl's generic write
    // error.
    t->sinkErr = s;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

bool isRedirect(long code) {
  // Only these codes are followed. Any other 3xx, such as 304, is returned as the final status,
  // and callers reject it because it is not 200.
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// GET with manual redirect following so every hop can be held to the URL
// policy. *status is the final response's code; the body of a 200 response
// has gone to `sink`.
Status httpGet(const std::string& url, std::chrono::milliseconds timeout, size_t bufferSize,
               BodySink* sink, long* status) {
  initCurl();
  // One deadline covers every hop. With a 30 s limit and a first hop that takes 12 s, the second
  // hop gets at most 18 s through CURLOPT_TIMEOUT_MS.
  const Clock::time_point deadline = Clock::now() + timeout;
  const std::string noProxy = noProxyList();
  // Only redirect targets are checked inside this loop. The first URL is expected to be vetted by
  // the caller, as FetchReleaseChecked does with the base URL.
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Errorf("Get %q: request timed out after %v", current, timeout);
    }
    CurlPtr c(curl_easy_init(), &curl_easy_cleanup);
    if (!c) return Errorf("Get %q: cannot start a request", current);
    char errbuf[CURL_ERROR_SIZE] = "";
    Transfer t;
    t.curl = c.get();
    t.sink = sink;
    curl_easy_setopt(c.get(), CURLOPT_URL, current.c_str());
    // Only http and https are allowed. Automatic redirects are off so that each hop comes back to
    // this loop.
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which concurrent transfers on
    // several threads require.
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c.get(), CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "pd-setup");
    // The buffer size bounds the chunk each body callback receives: 64 KiB for index objects, 512
    // KiB for packages.
    curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, static_cast<long>(bufferSize));
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &t);
    CURLcode rc = curl_easy_perform(c.get());
    // A sink refusal also surfaces as a write error, so it is checked first to return its more
    // specific message.
    if (!t.sinkErr.ok()) return t.sinkErr;
    // A write error caused only by a refused non-200 body is not a failure; the status code
    // decides below. Otherwise curl's error buffer text, such as "Failed to connect to …", is
    // preferred over the generic code string.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.refused)) {
      return Errorf("Get %q: %s", current, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    }
    long code = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
    // A redirect without a Location falls through as a final status, and callers then report it as
    // not 200.
    if (isRedirect(code) && !t.location.empty()) {
      std::string next;
      if (Status s = resolveReference(current, t.location, &next); !s.ok()) {
        return Errorf("Get %q: %w", current, s);
      }
      if (hop == kMaxRedirects) {
        return Errorf("Get %q: stopped after %d redirects", next, kMaxRedirects);
      }
      // A download vetted as https must not be steered to plain http (or to
      // a URL carrying credentials) by whoever answers it.
      if (Status s = utilz::CheckSecureURL("redirect location", next); !s.ok()) {
        return Errorf("Get %q: %w", next, s);
      }
      // The next hop uses a fresh handle and Transfer, so nothing of the previous response carries
      // over.
      current = next;
      continue;
    }
    *status = code;
    return Status();
  }
}

class MemorySink final : public BodySink {
 public:
  explicit MemorySink(int64_t cap) : cap_(cap) {}
  Status Write(const char* p, size_t n) override {
    // The check comes before the append, so data never exceeds the cap. With a cap of 1048576, a
    // body of exactly 1048576 bytes passes and one more byte fails.
    if (static_cast<int64_t>(data_.size() + n) > cap_) {
      return Errorf("response exceeds the %d byte limit", cap_);
    }
    data_.append(p, n);
    return Status();
  }
  std::string& data() { return data_; }

 private:
  const int64_t cap_;
  std::string data_;
};

// Streams into a temporary file created at the first byte (or at the end
// for an empty body); removes it unless told the download succeeded.
class FileSink final : public BodySink {
 public:
  FileSink(std::string pattern, int64_t cap) : pattern_(std::move(pattern)), cap_(cap) {}
  // If Finish was never reached, path_ is still set and the partial download is deleted.
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status Write(const char* p, size_t n) override {
    // The file is created lazily, so a response that fails before its first body byte leaves
    // nothing on disk.
    if (Status s = Create(); !s.ok()) return s;
    // The cap is checked before counting, hashing or writing, so the file never holds more than
    // capBytes. A cap equal to the package size succeeds, and one byte less fails.
    if (written_ + static_cast<int64_t>(n) > cap_) {
      return Errorf("download exceeds the %d byte limit", cap_);
    }
    written_ += static_cast<int64_t>(n);
    // Bytes are hashed before they are written, so the digest covers exactly what the write loop
    // then puts into the file.
    hash_.Update(p, n);
    // write may take only part of the buffer or be interrupted. The loop retries EINTR and
    // advances past partial writes until all n bytes are on disk.
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return PathError("write", path_, errno);
      p += w;
      n -= static_cast<size_t>(w);
    }
    return Status();
  }

  Status Create() {
    if (fd_ >= 0) return Status();
    // CreateTemp fills fd_ and path_. From then on the destructor owns the cleanup of the file.
    return CreateTemp(pattern_, &fd_, &path_);
  }

  // Closes the file and hands its path over with the raw SHA-512 of the
  // bytes written.
  Status Finish(std::string* path, std::string* digest) {
    // Create is called here too, so an empty 200 body still yields an existing, empty file.
    if (Status s = Create(); !s.ok()) return s;
    int fd = fd_;
    // fd_ is cleared before close so the destructor never closes it twice. On a close failure
    // path_ is still set, and the destructor removes the file.
    fd_ = -1;
    if (::close(fd) != 0) return PathError("close", path_, errno);
    *digest = hash_.Final();
    *path = path_;
    // Clearing path_ hands the file over to the caller, so the destructor no longer removes it.
    path_.clear();
    return Status();
  }

 private:
  const std::string pattern_;
  const int64_t cap_;
  int fd_ = -1;
  std::string path_;
  int64_t written_ = 0;
  AsyncSha512 hash_;  // hashes while the next bytes arrive
};

std::function<void()> removeFile(const std::string& path) {
  // The lambda captures its own copy of the path. A second unlink merely fails on the missing
  // file, which makes the cleanup callable repeatedly.
  return [path] { ::unlink(path.c_str()); };
}

}  // namespace

clientTimeouts& httpTimeouts() {
  // A function-local static is returned by mutable reference. Tests assign shorter values and
  // restore them, and each request reads the value current when it starts.
  static clientTimeouts t;
  return t;
}

std::string IndexObjectKey(const std::string& name, const std::string& obj) {
  return name + "/" + obj;
}

Status CheckBaseURL(std::string_view baseURL) {
  return utilz::CheckSecureURL("release base url", baseURL);
}

Status fetchCapped(const std::string& url, int64_t capBytes, std::string* out) {
  MemorySink sink(capBytes);
  long status = 0;
  if (Status s = httpGet(url, httpTimeouts().smallObject, 64 * 1024, &sink, &status); !s.ok()) {
    return s;
  }
  // Only an exact 200 is accepted. A final 204, 404 or an unfollowed 3xx becomes "server responded
  // <code>".
  if (status != 200) return Errorf("server responded %d", static_cast<int64_t>(status));
  *out = std::move(sink.data());
  return Status();
}

Status downloadToTemp(const std::string& url, const std::string& binaryName, int64_t capBytes,
                      std::string* path, std::function<void()>* cleanup, std::string* digest) {
  // If any step below fails, the sink's destructor deletes whatever was written.
  FileSink sink(binaryName + "-release-*.pkg", capBytes);
  long status = 0;
  if (Status s = httpGet(url, httpTimeouts().package, 512 * 1024, &sink, &status); !s.ok()) {
    return s;
  }
  if (status != 200) return Errorf("server responded %d", static_cast<int64_t>(status));
  std::string done, sum;
  if (Status s = sink.Finish(&done, &sum); !s.ok()) return s;
  *path = done;
  *digest = sum;
  *cleanup = removeFile(done);
  return Status();
}

Status FetchReleaseChecked(const std::string& baseURL, const std::string& binaryName,
                           const std::string& channel, const std::string& goos,
                           const std::string& goarch, const std::string& pinVersion,
                           const std::vector<std::string>& keys, int64_t maxDownload,
                           std::string* pkgPath, const ChannelRelease** rel, ChannelIndex* ci,
                           std::function<void()>* cleanup) {
  if (Status s = CheckBaseURL(baseURL); !s.ok()) return s;
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::string indexBytes, sigBytes;
  if (Status s = fetchCapped(base + "/" + IndexObjectKey(binaryName, "channels.json"),
                             fetchIndexMaxBytes, &indexBytes);
      !s.ok()) {
    return Errorf("fetch channel index: %w", s);
  }
  if (Status s = fetchCapped(base + "/" + IndexObjectKey(binaryName, "channels.sig"),
                             fetchIndexMaxBytes, &sigBytes);
      !s.ok()) {
    return Errorf("fetch channel index signature: %w", s);
  }
  ChannelIndex index;
  // The index must verify against the keys before any entry in it is trusted for selection.
  if (Status s = VerifyIndex(keys, indexBytes, sigBytes, &index); !s.ok()) return s;
  const ChannelRelease* entry = nullptr;
  if (Status s = index.Select(channel, goos, goarch, pinVersion, &entry); !s.ok()) return s;

  std::string path, digest;
  std::function<void()> remove;
  // The package is hashed while it arrives, so no second pass over the file
  // is needed before its digest is compared below.
  if (Status s =
          downloadToTemp(base + "/" + entry->Key, binaryName, maxDownload, &path, &remove, &digest);
      !s.ok()) {
    return Errorf("download package %s: %w", entry->Key, s);
  }
  // From here on every failure removes the download first.
  auto fail = [&](Status s) {
    remove();
    return s;
  };
  std::string got = utilz::HexEncode(digest);
  // fetch_test shows that an index digest written in uppercase hex still matches.
  if (!digestMatches(got, entry->Sha512)) {
    return fail(
        Errorf("package sha512 %s does not match the signed index entry %s", got, entry->Sha512));
  }
  Manifest m;
  // The manifest inside the package is verified on its own. It must then agree with the signed
  // index entry on name, version and platform, so a genuine package cannot be served in place of
  // another release.
  if (Status s = VerifyPackageFile(path, binaryName, keys, &m); !s.ok()) return fail(s);
  if (m.Name != entry->Name || m.Version != entry->Version || m.Goos != entry->Goos ||
      m.Goarch != entry->Goarch) {
    return fail(Errorf(
        "package manifest (%s %s %s/%s) does not match the index entry (%s %s %s/%s)", m.Name,
        m.Version, m.Goos, m.Goarch, entry->Name, entry->Version, entry->Goos, entry->Goarch));
  }
  // The entry lives in the index: move the index out first, then point into it.
  size_t pos = static_cast<size_t>(entry - index.Channels.at(channel).data());
  *ci = std::move(index);
  *rel = &ci->Channels.at(channel)[pos];
  *pkgPath = path;
  *cleanup = remove;
  return Status();
}

Status FetchRelease(const std::string& baseURL, const std::string& binaryName,
                    const std::string& channel, const std::string& goos, const std::string& goarch,
                    const std::string& pinVersion, const std::vector<std::string>& keys,
                    int64_t maxDownload, std::string* pkgPath, ChannelRelease* rel,
                    std::function<void()>* cleanup) {
  ChannelIndex ci;
  const ChannelRelease* entry = nullptr;
  if (Status s = FetchReleaseChecked(baseURL, binaryName, channel, goos, goarch, pinVersion, keys,
                                     maxDownload, pkgPath, &entry, &ci, cleanup);
      !s.ok()) {
    return s;
  }
  *rel = *entry;
  return Status();
}

}  // namespace pd::relz
