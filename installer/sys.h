// Sys is the installer's platform layer: fixed install paths, the root check,
// running the Connector binary and service management. The install and
// uninstall sequences reach the operating system only through it, so tests can
// substitute a fake.
//
// Thread safety: implementations hold no state; any instance may be shared.
#pragma once

#include <string>
#include <vector>

#include "libs/utilz/status.h"

namespace pd::installer {

// The outcome of one child process run.
struct RunResult {
  std::string output;  // standard output, collected in full
  int exit_code = -1;  // 0..255, or -1 for a signal or a failed start
  Status err;          // "exit status N", "signal: NAME", or the start error
};

class Sys {
 public:
  virtual ~Sys() = default;
  virtual Status DirectServiceCleanup() = 0;
  virtual std::string InstallTarget() = 0;
  // The data directory the installed service unit names; false when none.
  virtual bool InstalledDataDirHint(std::string* dir) = 0;
  virtual Status RegisterUninstaller(const std::string& path, const std::string& version) = 0;
  virtual Status RemoveSelfArtifacts(const std::vector<std::string>& paths) = 0;
  virtual Status RequireElevated() = 0;
  virtual RunResult RunConn(const std::string& bin, const std::vector<std::string>& args) = 0;
  virtual bool ServiceExists() = 0;
  virtual std::string StandardDataDir() = 0;
  virtual std::string UninstallerPath() = 0;
  virtual Status UnregisterUninstaller() = 0;
};

}  // namespace pd::installer
