// Test-only: runs a piece of a test inside private mount and network
// namespaces, so code with fixed system paths (/etc/systemd/system,
// /usr/local/bin, ...) can be exercised against empty tmpfs mounts and a
// loopback-only network without touching the machine.
//
// The body runs in a forked child (gtest assertions there would be lost), so
// it returns a text report that the test compares in the parent.
// Header-only; needs root (CAP_SYS_ADMIN).
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace pd::testing {

namespace nsdetail {

inline bool bringLoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  ::close(s);
  return ok;
}

inline std::string enter(const std::vector<std::string>& tmpfsPaths) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make mounts private: ") + std::strerror(errno);
  }
  for (const std::string& p : tmpfsPaths) {
    if (::mount("tmpfs", p.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return "mount tmpfs on " + p + ": " + std::strerror(errno);
    }
  }
  if (!bringLoopbackUp()) return "bring lo up failed";
  return "";
}

}  // namespace nsdetail

// Runs `body` in a child process inside new mount and network namespaces with
// an empty tmpfs over each existing directory of `tmpfsPaths` and the
// loopback interface up. Returns what `body` returned, or a text saying why
// the namespace could not be set up or the child did not end normally.
inline std::string InPrivateNamespace(const std::vector<std::string>& tmpfsPaths,
                                      const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report = nsdetail::enter(tmpfsPaths);
    if (report.empty()) report = body();
    size_t off = 0;
    while (off < report.size()) {
      ssize_t n = ::write(fds[1], report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += "\n[namespace child ended abnormally]";
  return report;
}

}  // namespace pd::testing
