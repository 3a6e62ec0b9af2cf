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
#include "libs/loglib/options.h"
#include "libs/loglib/testwriter_test.h"
#include "libs/utilz/testing/testfiles.h"

namespace pd::installer {

using testing::ScratchDir;

// Sets an environment variable for the length of a scope.
class EnvVar {
 public:
  // Remembers whether the variable was set and its old value before overwriting it; only the name
  // pointer is kept, so the string it points to must outlive the object.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    const char* old = ::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts back the old value, or unsets a variable that was absent, so tests leave the environment
  // as they found it.
  ~EnvVar() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Creates missing parent directories, replaces any old content, then applies mode after writing.
inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) { return testing::ReadFile(path); }
inline bool exists(const std::string& path) { return testing::Exists(path); }

// Permission bits with setuid, setgid and sticky; file type bits are masked off. A failed stat
// leaves the zeroed struct, giving 0.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Joins with single blanks, e.g. {"serve", "--x"} gives "serve --x"; RunConn uses this text both
// to record a run and to look up answers.
inline std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Overrides answer from the public knobs, paths sit under root_, and calls, runs and run_bins
// record in order what the code under test asked for.
class FakeSys : public Sys {
 public:
  explicit FakeSys(std::string root) : root_(std::move(root)) {}

  // Only a successful cleanup clears service, so a later ServiceExists sees the removal; a set
  // cleanup_err leaves it in place.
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
  // A set remove_self_err is returned before any file is removed; otherwise each path is unlinked.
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
    // An answer keyed by the exact joined arguments wins; anything else exits 0 with no output.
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

// A finished process; a non-zero code also gets an error, e.g. exited(3) sets err to "exit status
// 3".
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
    // Captures this, so the log must outlive the returned function; step 2 of 5 with "copy"
    // records "[2/5] copy".
    return [this](int step, int total, const std::string& msg) {
      lines.push_back("[" + std::to_string(step) + "/" + std::to_string(total) + "] " + msg);
    };
  }
};

}  // namespace pd::installer

namespace pd::installer {

// A logger whose JSON lines stay in memory for the test to read.
struct RecordedLog {
  RecordedLog() : writer(std::make_shared<loglib::recordingWriter>()) {
    Status s = loglib::New("pd-setup",
                           {loglib::OptDestination(loglib::DstRawWriter),
                            loglib::OptIOWriter(writer), loglib::OptSeverity(loglib::SeverityInfo)},
                           &log);
    // EXPECT rather than ASSERT: a failed setup is reported and the constructor still returns.
    EXPECT_TRUE(s.ok()) << s.message();
  }
  // Drains the logger (no entry may follow) and returns its lines that
  // contain all of `parts`.
  std::vector<std::string> Matching(const std::vector<std::string>& parts) {
    // Closing first flushes pending entries into the writer, so every line is there to read.
    log->Close();
    std::vector<std::string> out;
    for (const std::string& line : writer->Lines()) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  std::shared_ptr<loglib::recordingWriter> writer;
  std::shared_ptr<loglib::Logger> log;
};

}  // namespace pd::installer
