/*
 * Tests the health gate from four sides. healthURL and wizardURLsFor are checked against tables of
 * access modes and addresses. checkHealth is run against a loopback HTTP server thread that
 * replays canned responses by path, and against a port with no listener. waitHealthy is driven
 * with a replaced probe and tiny interval and deadline, so the test can count the probes, see the
 * URL each one used and read the final error. CannedServer starts serving in its constructor, and
 * its destructor stops and joins that thread before closing the socket.
 */
#include "installer/health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "installer/internal.h"

namespace pd::installer {
namespace {

// Only the exact lowercase "network" selects https; an empty mode and "NETWORK" both fall back to
// plain http, so the mode comparison is case-sensitive.
TEST(HealthURL, LoopbackWithTheAccessModesScheme) {
  EXPECT_EQ(healthURL("network"), "https://127.0.0.1:8883/health");
  EXPECT_EQ(healthURL("local"), "http://127.0.0.1:8883/health");
  EXPECT_EQ(healthURL(""), "http://127.0.0.1:8883/health");
  EXPECT_EQ(healthURL("NETWORK"), "http://127.0.0.1:8883/health");
}

TEST(WizardURLs, ByAccessModeAndAddresses) {
  struct Case {
    AccessMode access;
    std::vector<std::string> ips;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"local", {"192.0.2.10"}, {"http://127.0.0.1:8883/"}},
      {"", {}, {"http://127.0.0.1:8883/"}},
      {"network", {}, {"https://127.0.0.1:8883/"}},
      {"network",
       {"192.0.2.10", "2001:db8::5"},
       {"https://192.0.2.10:8883/", "https://[2001:db8::5]:8883/", "https://127.0.0.1:8883/"}},
      {"network",
       {"2001:0db8:0000:0000:0000:0000:0000:0005", "::ffff:192.0.2.7"},
       {"https://[2001:db8::5]:8883/", "https://192.0.2.7:8883/", "https://127.0.0.1:8883/"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wizardURLsFor(c.access, c.ips), c.want) << c.access;
  }
}

TEST(WizardURLs, NetworkModeAlwaysEndsWithLoopback) {
  // wizardURLs reads the host's real addresses, so only the trailing loopback entry and the
  // local-mode result can be pinned down here.
  std::vector<std::string> urls = wizardURLs("network");
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls.back(), "https://127.0.0.1:8883/");
  EXPECT_EQ(wizardURLs("local"), std::vector<std::string>{"http://127.0.0.1:8883/"});
}

// A plain HTTP server on a loopback port that answers each path from a table
// of canned responses; unknown paths get 404.
class CannedServer {
 public:
  // Binding a zeroed sockaddr_in leaves the port at 0, so the kernel picks a free one; getsockname
  // reads it back so url() can name it. A failed bind is reported as a test failure, not thrown.
  explicit CannedServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // The thread starts last, so serve() only ever sees a bound, listening socket and a filled-in
    // routes_ table.
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // stop_ is atomic because serve() reads it on its own thread; the 20 ms poll timeout bounds
    // how long join waits.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Polling with a timeout instead of blocking in accept lets the loop check stop_ at least
      // every 20 ms, even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Reads only up to the end of the headers; any request body is ignored. A read that fails or
      // hits a closed connection ends the loop with whatever arrived.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t sp = req.find(' ');
      // The path is the text between the first and second space of the request line, e.g. "GET
      // /health HTTP/1.1" gives "/health".
      std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      auto it = routes_.find(path);
      // Each canned value is a whole raw response, status line and headers included, written once
      // per connection before the connection is closed.
      std::string resp =
          it != routes_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  std::map<std::string, std::string> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CheckHealth, OnlyStatus200Passes) {
  CannedServer srv({
      {"/health", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"/empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"/nocontent", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"/moved", "HTTP/1.1 302 Found\r\nLocation: /down\r\nContent-Length: 0\r\n\r\n"},
      {"/down", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy"},
      {"/detour", "HTTP/1.1 301 Moved\r\nLocation: /health\r\nContent-Length: 3\r\n\r\nxyz"},
  });
  struct Case {
    std::string path;
    std::string want;  // "" for healthy
  };
  // "/detour" (301 to /health) passes, so redirects are followed. "/moved" (302 to /down) reports
  // 503, the final status. 204 fails, so only a final 200 counts, whatever the body length.
  const Case cases[] = {
      {"/health", ""},
      {"/empty", ""},
      {"/detour", ""},
      {"/nocontent", "health route answered 204"},
      {"/moved", "health route answered 503"},
      {"/missing", "health route answered 404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkHealth(srv.url(c.path)).message(), c.want) << c.path;
  }
}

TEST(CheckHealth, RefusedConnectionIsATransportError) {
  // Binding to port 0 and then closing the socket yields a port that has no listener afterwards,
  // so the probe's connection is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nobody listens on this port now
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/health";
  Status s = checkHealth(url);
  ASSERT_FALSE(s.ok());
  // rfind at position 0 is a prefix check: the message must start with Get "<url>": and then carry
  // the transport error.
  EXPECT_EQ(s.message().rfind("Get \"" + url + "\": ", 0), 0u) << s.message();
}

// With a zero deadline, waitHealthy probes exactly once. The message names the URL, the deadline
// as "0s" and the probe's error, and Is shows the original error is still matchable through the
// wrap.
TEST(WaitHealthy, ZeroDeadlineProbesOnceAndWrapsTheLastError) {
  Installer inst;
  Status probe_err = Status::Error("connection refused");
  int probes = 0;
  std::vector<std::string> urls;
  inst.health = [&](const std::string& url) {
    ++probes;
    urls.push_back(url);
    return probe_err;
  };
  inst.healthInterval = std::chrono::milliseconds(0);
  inst.healthDeadline = std::chrono::milliseconds(0);
  Status s = waitHealthy(inst, "local");
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(s.message(),
            "no answer from http://127.0.0.1:8883/health after 0s: connection refused");
  EXPECT_TRUE(Is(s, probe_err));
}

TEST(WaitHealthy, KeepsProbingUntilTheRouteAnswers) {
  Installer inst;
  int probes = 0;
  inst.health = [&](const std::string& url) {
    EXPECT_EQ(url, "https://127.0.0.1:8883/health");
    // The first two probes fail and the third succeeds. The one-minute deadline is far beyond
    // three 1 ms intervals, so the loop ends on success rather than on the deadline.
    return ++probes < 3 ? Status::Error("not yet") : Status();
  };
  inst.healthInterval = std::chrono::milliseconds(1);
  inst.healthDeadline = std::chrono::minutes(1);
  EXPECT_TRUE(waitHealthy(inst, "network").ok());
  EXPECT_EQ(probes, 3);
}

// A 3 ms deadline prints as "3ms", while a zero deadline prints as "0s".
TEST(WaitHealthy, DeadlineIsWrittenAsADuration) {
  Installer inst;
  inst.health = [](const std::string&) { return Status::Error("refused"); };
  inst.healthInterval = std::chrono::milliseconds(1);
  inst.healthDeadline = std::chrono::milliseconds(3);
  EXPECT_EQ(waitHealthy(inst, "local").message(),
            "no answer from http://127.0.0.1:8883/health after 3ms: refused");
}

}  // namespace
}  // namespace pd::installer
