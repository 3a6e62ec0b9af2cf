// Test helper: runs the built pd-setup as a child process and collects what
// it printed and how it ended. Standard input is /dev/null, a pipe fed with
// given bytes, or the slave side of a pseudo-terminal fed the same way.
// Thread safety: none needed; one call at a time per test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace pd::cmd::child {

enum class Stdin { kDevNull, kPipe, kTerminal };

struct ChildResult {
  std::string out;  // standard output (from the terminal when kTerminal)
  std::string err;
  int status = -1;  // exit status, or -1 when the child did not exit normally
};

inline std::string binaryPath() { return std::string(PD_BINARY_DIR) + "/pd-setup"; }

// Reads `fds` until every one reports end of input (EIO from a terminal
// master whose slave side closed counts as such).
inline void drain(std::vector<int> fds, std::vector<std::string*> sinks) {
  char buf[4096];
  while (!fds.empty()) {
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    if (poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = pfds.size(); i-- > 0;) {
      if (pfds[i].revents == 0) continue;
      ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds.erase(fds.begin() + static_cast<long>(i));
        sinks.erase(sinks.begin() + static_cast<long>(i));
      }
    }
  }
}

// Runs pd-setup with `args`; `input` is written to the pipe or terminal
// before any output is read.
inline ChildResult runPdSetup(const std::vector<std::string>& args, Stdin in = Stdin::kDevNull,
                              const std::string& input = "") {
  ChildResult res;
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  int master = -1, slave = -1;
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return res;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  switch (in) {
    case Stdin::kDevNull:
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Stdin::kPipe:
      if (pipe2(inPipe, O_CLOEXEC) != 0) return res;
      posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
      break;
    case Stdin::kTerminal: {
      // Canonical input without echo, output bytes passed through as written.
      termios tio{};
      cfmakeraw(&tio);
      tio.c_lflag |= ICANON;
      tio.c_cc[VEOF] = 4;
      tio.c_cc[VMIN] = 1;
      if (openpty(&master, &slave, nullptr, &tio, nullptr) != 0) return res;
      fcntl(master, F_SETFD, FD_CLOEXEC);
      fcntl(slave, F_SETFD, FD_CLOEXEC);
      posix_spawn_file_actions_adddup2(&fa, slave, 0);
      break;
    }
  }
  posix_spawn_file_actions_adddup2(&fa, in == Stdin::kTerminal ? slave : outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  std::string bin = binaryPath();
  std::vector<char*> argv{bin.data()};
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  if (inPipe[0] >= 0) close(inPipe[0]);
  if (slave >= 0) close(slave);

  if (rc == 0) {
    if (in == Stdin::kPipe) {
      (void)!write(inPipe[1], input.data(), input.size());
    } else if (in == Stdin::kTerminal) {
      (void)!write(master, input.data(), input.size());
    }
  }
  if (inPipe[1] >= 0) close(inPipe[1]);
  std::string ignored;
  if (in == Stdin::kTerminal) {
    drain({master, errPipe[0]}, {&res.out, &res.err});
    drain({outPipe[0]}, {&ignored});
  } else {
    drain({outPipe[0], errPipe[0]}, {&res.out, &res.err});
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (master >= 0) close(master);
  if (rc != 0) return res;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) res.status = WEXITSTATUS(wstatus);
  return res;
}

}  // namespace pd::cmd::child
