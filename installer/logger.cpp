/*
 * Picks a directory for the installer's run log and builds a file logger there, or hands back a
 * discarding logger when no directory can be used. logDir tries pd-setup-logs under TMPDIR, or
 * under /tmp when TMPDIR is unset or empty, and then under the working directory. It creates each
 * candidate and accepts it only when usableLogDir approves. NewFileLogger turns the first accepted
 * directory into a size-capped logger that keeps a bounded number of files.
 */
#include "installer/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "libs/loglib/options.h"

namespace pd::installer {

namespace {

constexpr const char* kLogDirName = "pd-setup-logs";

// A directory we may write our log into: a real directory (not a link) of
// our own that nobody else can write to.
bool usableLogDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // lstat rather than stat, so a link to a directory is refused instead of followed; mode & 022
  // rejects any directory that group or others can write.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

std::string candidateIn(const std::string& base) {
  std::string dir = (std::filesystem::path(base) / kLogDirName).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::string logDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string bases[] = {(tmp && *tmp) ? tmp : "/tmp", "."};
  for (const auto& base : bases) {
    std::string dir = candidateIn(base);
    if (loglib::makeDirs(dir, 0755).ok() && usableLogDir(dir)) return dir;
  }
  return "";
}

std::shared_ptr<loglib::Logger> NewFileLogger(std::string* log_dir) {
  log_dir->clear();
  std::string dir = logDir();
  if (dir.empty()) return loglib::NewDiscard();
  loglib::FileOptions fo;
  fo.LogDir = dir;
  fo.MaxFilesToKeep = 5;
  fo.MaxSizeInBytes = 5242880;
  std::shared_ptr<loglib::Logger> log;
  Status st = loglib::New("pd-setup",
                          {loglib::OptDestination(loglib::DstFile),
                           loglib::OptSeverity(loglib::SeverityInfo), loglib::OptFileOptions(fo)},
                          &log);
  // On any failure to open the file logger the caller still gets a working logger and log_dir
  // stays empty, which keeps the promise that this never fails.
  if (!st.ok()) return loglib::NewDiscard();
  *log_dir = dir;
  return log;
}

}  // namespace pd::installer
