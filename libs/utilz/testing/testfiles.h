// Test-only helpers: a private scratch directory under TMPDIR that is removed
// with everything in it, small file helpers, hex decoding, shell commands with
// captured output and a private TMPDIR to prove a test left nothing there.
// Header-only so every test program can include it without a library.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace pd::testing {

inline std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// A fresh directory, removed recursively when the object dies.
class ScratchDir {
 public:
  // Under `parent`, or TMPDIR when empty.
  explicit ScratchDir(const std::string& parent = "") {
    std::string tmpl = (parent.empty() ? TempRoot() : parent) + "/pdtest-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs `cmd` through /bin/sh and returns its exit status; standard output
// goes to *out when given.
inline int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) data.append(buf, n);
  int rc = ::pclose(p);
  if (out != nullptr) *out = data;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Names directly inside a directory.
inline std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Points TMPDIR at a private empty directory for the object's lifetime, so a
// test can prove that the code under test left nothing behind (ListDir of
// path() is empty) even while other tests run beside it.
class PrivateTmpdir {
 public:
  // Under `parent`, or the current TMPDIR when empty.
  explicit PrivateTmpdir(const std::string& parent = "") : dir_(parent) {
    const char* old = std::getenv("TMPDIR");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (had_old_) {
      ::setenv("TMPDIR", old_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::string& path() const { return dir_.path(); }
  std::set<std::string> Entries() const { return ListDir(dir_.path()); }

 private:
  ScratchDir dir_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace pd::testing
