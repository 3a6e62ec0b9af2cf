#include "installer/health.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "installer/internal.h"
#include "libs/utilz/netifaces.h"

namespace pd::installer {

namespace {

constexpr long kProbeTimeoutMs = 5000;
constexpr long kMaxRedirects = 10;

bool isNetwork(const AccessMode& access) { return access == kAccessNetwork; }

// The address in its standard text form: dotted decimal for IPv4 (mapped
// IPv6 included), the compressed form for IPv6, bracketed for use in a URL.
std::string urlHost(const std::string& ip) {
  std::string text = ip;
  in6_addr v6{};
  in_addr v4{};
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
      if (inet_ntop(AF_INET, &v4, buf, sizeof(buf)) != nullptr) text = buf;
    } else if (inet_ntop(AF_INET6, &v6, buf, sizeof(buf)) != nullptr) {
      text = buf;
    }
  } else if (inet_pton(AF_INET, ip.c_str(), &v4) == 1 &&
             inet_ntop(AF_INET, &v4, buf, sizeof(buf)) != nullptr) {
    text = buf;
  }
  if (text.find(':') != std::string::npos) return "[" + text + "]";
  return text;
}

std::string adminURL(const std::string& scheme, const std::string& host) {
  return Sprintf("%s://%s:%d/", scheme, host, adminUIPort);
}

// Stops the transfer at the first body byte: the probe judges the status
// alone and never reads the body.
size_t discardBody(char*, size_t, size_t, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::string healthURL(const AccessMode& access) {
  return Sprintf("%s://127.0.0.1:%d/health", isNetwork(access) ? "https" : "http", adminUIPort);
}

std::vector<std::string> wizardURLsFor(const AccessMode& access,
                                       const std::vector<std::string>& ips) {
  if (!isNetwork(access)) return {adminURL("http", "127.0.0.1")};
  std::vector<std::string> urls;
  for (const std::string& ip : ips) urls.push_back(adminURL("https", urlHost(ip)));
  urls.push_back(adminURL("https", "127.0.0.1"));
  return urls;
}

std::vector<std::string> wizardURLs(const AccessMode& access) {
  if (!isNetwork(access)) return wizardURLsFor(access, {});
  return wizardURLsFor(access, utilz::NonLoopbackIPs());
}

Status checkHealth(const std::string& url) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Status::Error("health probe: cannot create an HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {};
  bool body_started = false;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  // The Admin UI's certificate in network mode is self-signed and the
  // installer holds no copy of it; the probe only ever talks to loopback.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // An empty proxy disables the proxy variables of the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_started);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body_started)) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Status::Error(Sprintf("Get %q: %s", url, reason));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return Errorf("health route answered %d", code);
  return {};
}

Status waitHealthy(Installer& inst, const AccessMode& access) {
  const std::string url = healthURL(access);
  const auto deadline = std::chrono::steady_clock::now() + inst.healthDeadline;
  Status last;
  for (;;) {
    last = inst.health(url);
    if (last.ok()) return {};
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(inst.healthInterval);
  }
  return Errorf("no answer from %s after %s: %w", url, FormatDuration(inst.healthDeadline), last);
}

}  // namespace pd::installer
