#include "libs/utilz/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace pd::utilz {
namespace {

using clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class fdGuard {
 public:
  explicit fdGuard(int fd = -1) : fd_(fd) {}
  ~fdGuard() { reset(); }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string currentDir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

std::string absolute(const std::string& path) {
  if (path.starts_with("/")) return path;
  return currentDir() + "/" + path;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Finds a bare program name in PATH; an empty PATH entry means the current
// directory, as in the shell.
Status lookPath(const std::string& name, std::string* out) {
  const char* env = getenv("PATH");
  std::string_view path = env ? env : "";
  while (env != nullptr) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) {
      *out = absolute(candidate);
      return Status();
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Errorf("exec: %q: executable file not found in $PATH", name);
}

// A relative program path is made absolute first: the child changes into
// the program's directory before the program is loaded.
Status resolveProgram(const std::string& command, std::string* path, std::string* dir) {
  if (command.empty()) return Status::Error("exec: no command");
  if (command.find('/') == std::string::npos) {
    dir->clear();
    return lookPath(command, path);
  }
  *path = absolute(command);
  size_t slash = path->rfind('/');
  *dir = slash == 0 ? "/" : path->substr(0, slash);
  return Status();
}

// Starts the child with its standard output on the write end of a fresh
// pipe; hands back the read end.
Status spawnChild(const std::string& path, const std::string& dir, const std::string& command,
                  const std::vector<std::string>& arg, pid_t* pid, fdGuard* stdoutRead) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  stdoutRead->reset(fds[0]);
  fdGuard stdoutWrite(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors the caller opened without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const std::string& a : arg) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    stdoutRead->reset();
    return PathError("exec", command, rc);
  }
  return Status();
}

// Appends whatever the pipe holds right now; false once it reports EOF.
bool drainAvailable(int fd, std::string* output) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      output->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

bool reapIfExited(pid_t pid, int* waitStatus) {
  for (;;) {
    pid_t r = waitpid(pid, waitStatus, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void reapBlocking(pid_t pid, int* waitStatus) {
  while (waitpid(pid, waitStatus, 0) < 0 && errno == EINTR) {
  }
}

// Reads the child's output until the child has ended or the deadline has
// passed (then kills it). Ends when the child ends, not when the pipe
// closes, so a grandchild keeping the pipe open cannot hold the caller: what
// the child wrote is already in the pipe once it has exited.
int collect(pid_t pid, int stdoutRead, clock::time_point deadline, std::string* output) {
  fcntl(stdoutRead, F_SETFL, fcntl(stdoutRead, F_GETFL) | O_NONBLOCK);
  // Without pidfds (old kernels) the wait polls in short slices.
  fdGuard pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  bool pipeOpen = true;
  int waitStatus = 0;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      reapBlocking(pid, &waitStatus);
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pipeOpen) fds[n++] = {stdoutRead, POLLIN, 0};
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    int wait = static_cast<int>(std::min<int64_t>(left.count(), pidfd.get() >= 0 ? 60000 : 10));
    if (poll(fds, n, wait) < 0 && errno != EINTR) {
      kill(pid, SIGKILL);
      reapBlocking(pid, &waitStatus);
      break;
    }
    if (pipeOpen && fds[0].revents != 0) pipeOpen = drainAvailable(stdoutRead, output);
    if (reapIfExited(pid, &waitStatus)) break;
  }
  if (pipeOpen) drainAvailable(stdoutRead, output);
  return waitStatus;
}

}  // namespace

std::string SignalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

Status ExecuteCommandEx(std::chrono::nanoseconds timeout, bool /*hide*/, const std::string& command,
                        const std::vector<std::string>& arg, std::string* output, int* exit_code) {
  auto now = clock::now();
  auto deadline =
      timeout >= clock::time_point::max() - now ? clock::time_point::max() : now + timeout;
  std::string scratch;
  if (output == nullptr) output = &scratch;
  output->clear();
  int scratchCode;
  if (exit_code == nullptr) exit_code = &scratchCode;
  *exit_code = -1;

  std::string path, dir;
  if (Status err = resolveProgram(command, &path, &dir); !err.ok()) return err;
  pid_t pid;
  fdGuard stdoutRead;
  if (Status err = spawnChild(path, dir, command, arg, &pid, &stdoutRead); !err.ok()) return err;

  int waitStatus = collect(pid, stdoutRead.get(), deadline, output);
  if (WIFEXITED(waitStatus)) {
    *exit_code = WEXITSTATUS(waitStatus);
    if (*exit_code == 0) return Status();
    return Errorf("exit status %d", *exit_code);
  }
  if (WIFSIGNALED(waitStatus)) return Errorf("signal: %s", SignalName(WTERMSIG(waitStatus)));
  return Errorf("wait status %d", waitStatus);
}

Status ExecuteCommandNoHWND(const std::string& command, const std::vector<std::string>& arg,
                            std::string* output, int* exit_code) {
  return ExecuteCommandEx(kDefaultCommandTimeout, true, command, arg, output, exit_code);
}

}  // namespace pd::utilz
