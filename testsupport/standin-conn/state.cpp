#include "testsupport/standin-conn/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace standin {

State::State() {
  const char* env = std::getenv("PD_STANDIN_DIR");
  dir_ = env != nullptr && *env != '\0' ? env : "/run/pd-conn-standin";
  // mkdir -p: a test may point at a fresh nested directory.
  for (size_t slash = dir_.find('/', 1);; slash = dir_.find('/', slash + 1)) {
    mkdir(dir_.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

void State::Record(const std::vector<std::string>& args) const {
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  line += "\n";
  // One write with O_APPEND keeps lines whole when invocations overlap.
  int fd = open(path("record").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) {
    // Nothing to do: the record is a test aid.
  }
  close(fd);
}

std::optional<std::string> State::Read(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool State::Write(const std::string& name, const std::string& text) const {
  std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool State::Exists(const std::string& name) const {
  struct stat st;
  return stat(path(name).c_str(), &st) == 0;
}

void State::Remove(const std::string& name) const { unlink(path(name).c_str()); }

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold blanks and parentheses; fields resume after
  // the last ')'. Field 3 is the state, field 22 the start time.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  fields >> field;
  if (field == "Z" || field == "X") return std::nullopt;
  for (int i = 4; i <= 21 && fields >> field; ++i) {
  }
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::optional<pid_t> LiveDaemon(const State& state) {
  std::optional<std::string> text = state.Read("daemon.pid");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  long pid = 0;
  unsigned long long start = 0;
  if (!(in >> pid >> start) || pid <= 1) return std::nullopt;
  std::optional<unsigned long long> actual = ProcessStartTime(static_cast<pid_t>(pid));
  if (!actual || *actual != start) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace standin
