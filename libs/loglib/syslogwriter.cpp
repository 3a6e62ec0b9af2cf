/*
 * Sends log lines as syslog messages over a Unix socket or a UDP/TCP connection that WriteEntry
 * opens at the first line. connect chooses local or network from the address and sets local_. For
 * network peers it also records the numeric local address in host_. message reads those two
 * fields, so its stamp form always follows the last connect. WriteEntry sends each message, and
 * when a send fails it closes the socket, reconnects and tries once more. fd_ is -1 whenever no
 * connection is open.
 */
#include "libs/loglib/syslogwriter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace pd::loglib {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int connectUnix(const std::string& path, int type) {
  sockaddr_un sa{};
  // sun_path must keep room for the terminating zero that the zeroed sa supplies, so a path of
  // exactly sizeof(sun_path) bytes is rejected too.
  if (path.size() >= sizeof(sa.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // close may overwrite errno, so the connect error is saved and restored for the caller's
    // message.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// "host:port" or "[v6]:port".
bool splitHostPort(const std::string& addr, std::string* host, std::string* port) {
  // The last colon is used so IPv6 hosts keep their own colons: "[::1]:514" gives host "::1" and
  // port "514", while "host:" fails for its empty port.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return !port->empty();
}

}  // namespace

// Trace and debug map to 7, warning to 4 and error to 3. Every other level, info included, maps to
// 6.
char syslogPriority(Severity level) {
  switch (level) {
    case SeverityTrace:
    case SeverityDebug:
      return '7';
    case SeverityWarning:
      return '4';
    case SeverityError:
      return '3';
    default:
      return '6';
  }
}

syslogWriter::syslogWriter(std::string network, std::string address, std::string tag,
                           std::string marker)
    : network_(std::move(network)),
      address_(std::move(address)),
      tag_(std::move(tag)),
      marker_(std::move(marker)) {}

syslogWriter::~syslogWriter() { disconnect(); }

void syslogWriter::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status syslogWriter::connect() {
  // A leading "/" marks a socket path. "unix" tries only a stream socket and "unixgram" only a
  // datagram one. Any other network tries datagram first and falls back to stream.
  if (!address_.empty() && address_[0] == '/') {
    local_ = true;
    if (network_ == "unix") {
      fd_ = connectUnix(address_, SOCK_STREAM);
    } else {
      fd_ = connectUnix(address_, SOCK_DGRAM);
      if (fd_ < 0 && network_ != "unixgram") fd_ = connectUnix(address_, SOCK_STREAM);
    }
    if (fd_ < 0) return Errorf("dial %s %s: %s", network_, address_, ErrnoText(errno));
    return {};
  }
  local_ = false;
  addrinfo hints{};
  std::string net = network_;
  // The network must start with "udp" or "tcp". A trailing 4 or 6, as in "udp6", narrows the
  // address family; otherwise both are allowed.
  if (net.rfind("udp", 0) == 0) {
    hints.ai_socktype = SOCK_DGRAM;
  } else if (net.rfind("tcp", 0) == 0) {
    hints.ai_socktype = SOCK_STREAM;
  } else {
    return Errorf("dial %s %s: unknown network", network_, address_);
  }
  if (net.back() == '4') hints.ai_family = AF_INET;
  if (net.back() == '6') hints.ai_family = AF_INET6;
  std::string host, port;
  if (!splitHostPort(address_, &host, &port)) {
    return Errorf("dial %s %s: missing port in address", network_, address_);
  }
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("dial %s %s: %s", network_, address_, gai_strerror(rc));
  int err = 0;
  // Resolved addresses are tried in order and the first that connects wins. err keeps the errno of
  // the last failure for the message when none connects.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) return Errorf("dial %s %s: %s", network_, address_, ErrnoText(err));
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  char buf[NI_MAXHOST] = {};
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
      ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, buf, sizeof(buf), nullptr, 0,
                    NI_NUMERICHOST) == 0) {
    host_ = buf;
  }
  return {};
}

std::string syslogWriter::message(Severity level, std::string_view line) const {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string out;
  out.reserve(line.size() + 64 + tag_.size() + marker_.size());
  out.push_back('<');
  out.push_back(syslogPriority(level));
  out.push_back('>');
  // Local sockets get the short stamp, e.g. "Mar  4 09:15:02" with the day padded to two columns.
  if (local_) {
    out += fmt::format("{} {:>2} {:02d}:{:02d}:{:02d}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
  } else {
    // tm_gmtoff is seconds east of UTC. For example, 19800 gives +05:30 (19800/3600 = 5, 1800/60 =
    // 30), -18000 gives -05:00 and 0 gives Z.
    long off = tm.tm_gmtoff;
    std::string zone = "Z";
    if (off != 0) {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
    }
    out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{} {}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone, host_);
  }
  out += fmt::format(" {}[{}]: ", tag_, ::getpid());
  out += marker_;
  out.append(line);
  return out;
}

Status syslogWriter::WriteEntry(Severity level, std::string_view line) {
  if (fd_ < 0) {
    if (Status st = connect(); !st.ok()) return st;
  }
  // There are at most two sends. A failed or short send closes the socket. On the first attempt it
  // then reconnects and rebuilds the message, so the retry carries a fresh stamp. A short send is
  // reported as EIO.
  for (int attempt = 0;; ++attempt) {
    std::string msg = message(level, line);
    // MSG_NOSIGNAL turns a send on a broken stream into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(msg.size())) return {};
    int e = n < 0 ? errno : EIO;
    disconnect();
    if (attempt == 1) return Errorf("write to syslog: %s", ErrnoText(e));
    if (Status st = connect(); !st.ok()) return st;
  }
}

Status syslogWriter::Close() {
  disconnect();
  return {};
}

}  // namespace pd::loglib
