// Test-only: runs bucket_server.py as a child process serving a directory on
// a loopback address, and stops it (by its own PID) when the object dies.
// Rules for misbehaving paths are written to "<root>/.rules.json".
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pd::testing {

class BucketServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::string tlsCert, tlsKey;  // https when set
    std::string log;              // request paths are appended here
  };

  explicit BucketServer(const std::string& root) : BucketServer(root, Options{}) {}
  BucketServer(const std::string& root, const Options& opt) : root_(root) {
    std::vector<std::string> args = {python(), PD_BUCKET_SERVER, "--root",
                                     root,     "--host",         opt.host};
    if (!opt.tlsCert.empty()) {
      args.insert(args.end(), {"--tls-cert", opt.tlsCert, "--tls-key", opt.tlsKey});
    }
    if (!opt.log.empty()) args.insert(args.end(), {"--log", opt.log});
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) {
      stop();
      throw std::runtime_error("bucket server did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
    std::string host = opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host;
    url_ = (opt.tlsCert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port_);
  }
  ~BucketServer() { stop(); }
  BucketServer(const BucketServer&) = delete;
  BucketServer& operator=(const BucketServer&) = delete;

  // "http://127.0.0.1:<port>" (no trailing slash).
  const std::string& url() const { return url_; }
  int port() const { return port_; }

  // Replaces the per-path rules (a JSON object keyed by request path).
  void SetRules(const std::string& json) {
    std::ofstream(root_ + "/.rules.json", std::ios::trunc) << json;
  }

 private:
  static std::string python() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  std::string root_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
};

}  // namespace pd::testing
