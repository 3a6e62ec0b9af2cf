// The part of the installer's platform layer that any POSIX system shares:
// fixed install paths, the root check, running the Connector binary and
// removing files. posixSys is not a complete Sys on its own; linuxSys adds
// the service-manager operations.
//
// Thread safety: stateless; instances may be shared and copied freely.
#pragma once

#include <string>
#include <vector>

#include "installer/sys.h"

namespace pd::installer {

inline constexpr const char* installTargetPath = "/usr/local/bin/pd-conn";
inline constexpr const char* uninstallerPath = "/usr/local/bin/pd-setup";
inline constexpr const char* connSlug = "pd-conn";

class posixSys : public Sys {
 public:
  std::string InstallTarget() override;
  Status RegisterUninstaller(const std::string& path, const std::string& version) override;
  Status RemoveSelfArtifacts(const std::vector<std::string>& paths) override;
  Status RequireElevated() override;
  RunResult RunConn(const std::string& bin, const std::vector<std::string>& args) override;
  std::string StandardDataDir() override;
  std::string UninstallerPath() override;
  Status UnregisterUninstaller() override;
};

// Runs `bin` with `args` under the standard 30-second time-out.
RunResult runConn(const std::string& bin, const std::vector<std::string>& args);

// Removes the entry at `path` (a file, a link itself or an empty directory).
// Nothing at `path` is no failure; otherwise the system's error, as
// "remove <path>: <reason>".
Status removeIfExists(const std::string& path);

}  // namespace pd::installer
