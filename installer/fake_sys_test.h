// Test doubles for the install and uninstall sequences: a Sys that records
// every Connector run and answers from a table, over a private scratch
// directory that stands in for the fixed system paths.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "installer/sys.h"

namespace pd::installer {

// A fresh directory under TMPDIR, removed with everything below it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pd-inst-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

class FakeSys : public Sys {
 public:
  explicit FakeSys(std::string root) : root_(std::move(root)) {}

  Status DirectServiceCleanup() override {
    calls.push_back("DirectServiceCleanup");
    if (cleanup_err.ok()) service = false;
    return cleanup_err;
  }
  std::string InstallTarget() override { return root_ + "/bin/pd-conn"; }
  bool InstalledDataDirHint(std::string* dir) override {
    *dir = hint;
    return !hint.empty();
  }
  Status RegisterUninstaller(const std::string& path, const std::string& version) override {
    calls.push_back("RegisterUninstaller " + path + " " + version);
    return {};
  }
  Status RemoveSelfArtifacts(const std::vector<std::string>& paths) override {
    calls.push_back("RemoveSelfArtifacts " + joined(paths));
    if (!remove_self_err.ok()) return remove_self_err;
    for (const auto& p : paths) ::unlink(p.c_str());
    return {};
  }
  Status RequireElevated() override {
    if (elevated) return {};
    return Status::Error("pd-setup must run as root; re run it with sudo");
  }
  RunResult RunConn(const std::string& bin, const std::vector<std::string>& args) override {
    runs.push_back(joined(args));
    run_bins.push_back(bin);
    auto it = answers.find(joined(args));
    if (it != answers.end()) return it->second;
    RunResult ok;
    ok.exit_code = 0;
    return ok;
  }
  bool ServiceExists() override { return service; }
  std::string StandardDataDir() override { return root_ + "/opt/Halvorn/pd-conn"; }
  std::string UninstallerPath() override {
    return uninstaller.empty() ? root_ + "/bin/pd-setup" : uninstaller;
  }
  Status UnregisterUninstaller() override {
    calls.push_back("UnregisterUninstaller");
    return unregister_err;
  }

  // Knobs and records.
  bool elevated = true;
  bool service = false;
  std::string hint;
  std::string uninstaller;                   // "" for <root>/bin/pd-setup
  std::map<std::string, RunResult> answers;  // by joined arguments
  Status cleanup_err, unregister_err, remove_self_err;
  std::vector<std::string> runs;
  std::vector<std::string> run_bins;
  std::vector<std::string> calls;

 private:
  std::string root_;
};

inline RunResult exited(int code, std::string output = "") {
  RunResult r;
  r.exit_code = code;
  r.output = std::move(output);
  if (code != 0) r.err = Status::Error("exit status " + std::to_string(code));
  return r;
}

// Progress lines as the console prints them.
struct ProgressLog {
  std::vector<std::string> lines;
  ProgressFunc func() {
    return [this](int step, int total, const std::string& msg) {
      lines.push_back("[" + std::to_string(step) + "/" + std::to_string(total) + "] " + msg);
    };
  }
};

}  // namespace pd::installer
