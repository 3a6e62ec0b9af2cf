// The stand-in Connector's state directory: where it records its invocations,
// finds the controls a test left for it, keeps its web setting and the PID of
// its daemon. The directory is $PD_STANDIN_DIR, else /run/pd-conn-standin.
//
// Thread safety: none needed; every invocation is a short single-threaded
// process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace standin {

class State {
 public:
  // Uses (and creates) the state directory of the environment.
  State();

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Appends one line with the invocation's argument words to "record".
  void Record(const std::vector<std::string>& args) const;

  // Text of a file in the state directory, if it exists.
  std::optional<std::string> Read(const std::string& name) const;
  bool Write(const std::string& name, const std::string& text) const;
  bool Exists(const std::string& name) const;
  void Remove(const std::string& name) const;

 private:
  std::string dir_;
};

// The daemon recorded in "daemon.pid", when that process is still alive (and
// is the same process: its start time must match).
std::optional<pid_t> LiveDaemon(const State& state);

// Start time of a process in clock ticks since boot, from /proc; empty when
// the process does not exist or is a zombie.
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

}  // namespace standin
