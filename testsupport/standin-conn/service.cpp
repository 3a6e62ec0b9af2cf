#include "testsupport/standin-conn/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "testsupport/standin-conn/server.h"

namespace standin {
namespace {

std::string selfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "/usr/local/bin/pd-conn";
}

// A word for an ExecStart= line: quoted and escaped when it holds anything
// the service manager would split at or interpret.
std::string unitWord(const std::string& word) {
  if (word.find_first_of(" \t\"'\\") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool mkdirAll(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    if (mkdir(dir.substr(0, slash).c_str(), 0750) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

bool removeUnit() { return unlink(kUnitPath) == 0 || errno == ENOENT; }

// Gives the daemon's start a clean slate: a new session, no inherited
// descriptor but the listening socket, standard streams on /dev/null.
void detach(int keepFd) {
  setsid();
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd != null) dup2(null, fd);
  }
  if (keepFd > 3) close_range(3, static_cast<unsigned>(keepFd) - 1, 0);
  close_range(static_cast<unsigned>(keepFd) + 1, ~0U, 0);
  if (chdir("/") != 0) _exit(1);
  umask(022);
}

class standaloneBackend : public ServiceBackend {
 public:
  explicit standaloneBackend(const State& state) : state_(state) {}

  int Install(const std::optional<std::string>& datadir) override {
    std::string dir = datadir.value_or(kDefaultDataDir);
    if (!mkdirAll(dir)) {
      std::fprintf(stderr, "create data directory %s: %s\n", dir.c_str(), std::strerror(errno));
      return 1;
    }
    std::ofstream unit(kUnitPath, std::ios::trunc);
    unit << UnitText(selfExe(), datadir, state_);
    if (!unit.flush()) {
      std::fprintf(stderr, "write %s failed\n", kUnitPath);
      return 1;
    }
    return 0;
  }

  int Start() override {
    struct stat st;
    if (stat(kUnitPath, &st) != 0) {
      std::fprintf(stderr, "service pd-conn is not installed\n");
      return 1;
    }
    if (LiveDaemon(state_)) return 0;
    std::string err;
    std::unique_ptr<Server> server = Server::Listen(WebUsesTls(state_), &err);
    if (!server) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    std::fflush(nullptr);
    pid_t first = fork();
    if (first < 0) return 1;
    if (first == 0) {
      // The intermediate process exits at once so the daemon is nobody's
      // child here; it records the daemon's identity first.
      pid_t daemon = fork();
      if (daemon == 0) {
        detach(server->listen_fd());
        server->Serve();
      }
      std::optional<unsigned long long> start = ProcessStartTime(daemon);
      bool ok =
          daemon > 0 && start &&
          state_.Write("daemon.pid", std::to_string(daemon) + " " + std::to_string(*start) + "\n");
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }

  int Stop() override {
    if (std::optional<pid_t> pid = LiveDaemon(state_)) {
      kill(*pid, SIGTERM);
      for (int i = 0; i < 250 && ProcessStartTime(*pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (ProcessStartTime(*pid)) kill(*pid, SIGKILL);
    }
    state_.Remove("daemon.pid");
    return 0;
  }

  int Remove() override {
    Stop();
    if (!removeUnit()) {
      std::fprintf(stderr, "remove %s: %s\n", kUnitPath, std::strerror(errno));
      return 1;
    }
    return 0;
  }

 private:
  const State& state_;
};

// Runs "systemctl ARGS..." found on the search path, with this process's
// standard streams; returns its exit status (127 when it cannot start).
int systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid;
  if (int err = posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ); err != 0) {
    std::fprintf(stderr, "cannot run systemctl: %s\n", std::strerror(err));
    return 127;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Hands the service to the real service manager: the same unit file, but
// systemd loads, enables, starts and stops it, and its ExecStart= ("serve")
// is the service's only process.
class systemdBackend : public ServiceBackend {
 public:
  explicit systemdBackend(const State& state) : files_(state) {}

  int Install(const std::optional<std::string>& datadir) override {
    if (int rc = files_.Install(datadir); rc != 0) return rc;
    if (int rc = systemctl({"daemon-reload"}); rc != 0) return rc;
    return systemctl({"enable", kUnitName});
  }

  int Start() override { return systemctl({"start", kUnitName}); }

  int Stop() override { return systemctl({"stop", kUnitName}); }

  // Stopping or disabling a unit that is already stopped, disabled or gone
  // is no failure; the unit must end up removed and forgotten.
  int Remove() override {
    systemctl({"stop", kUnitName});
    systemctl({"disable", kUnitName});
    if (!removeUnit()) {
      std::fprintf(stderr, "remove %s: %s\n", kUnitPath, std::strerror(errno));
      return 1;
    }
    return systemctl({"daemon-reload"});
  }

 private:
  static constexpr const char* kUnitName = "pd-conn";
  standaloneBackend files_;  // writes the unit file and the data directory
};

}  // namespace

std::unique_ptr<ServiceBackend> NewServiceBackend(const State& state) {
  const char* mode = std::getenv("PD_STANDIN_MODE");
  if (mode == nullptr || *mode == '\0' || std::strcmp(mode, "standalone") == 0) {
    return std::make_unique<standaloneBackend>(state);
  }
  if (std::strcmp(mode, "systemd") == 0) return std::make_unique<systemdBackend>(state);
  return nullptr;
}

std::string UnitText(const std::string& exe, const std::optional<std::string>& datadir,
                     const State& state) {
  std::string exec = unitWord(exe) + " serve";
  if (datadir) exec += " " + unitWord("--datadir=" + *datadir);
  return "[Unit]\n"
         "Description=Storage Connector (test stand-in)\n"
         "After=network-online.target\n\n"
         "[Service]\n"
         "ExecStart=" +
         exec + "\n" + "Environment=" + unitWord("PD_STANDIN_DIR=" + state.dir()) + "\n" +
         "Restart=on-failure\n\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool WebUsesTls(const State& state) {
  std::optional<std::string> web = state.Read("web");
  return web && web->find("tls=selfsigned\n") != std::string::npos;
}

int ServeForeground(const State& state) {
  std::string err;
  std::unique_ptr<Server> server = Server::Listen(WebUsesTls(state), &err);
  if (!server) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  server->Serve();
}

}  // namespace standin
