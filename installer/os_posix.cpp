#include "installer/os_posix.h"

#include <unistd.h>

#include <cerrno>

#include "libs/utilz/appdata.h"
#include "libs/utilz/processes.h"

namespace pd::installer {

std::string posixSys::InstallTarget() { return installTargetPath; }

std::string posixSys::UninstallerPath() { return uninstallerPath; }

std::string posixSys::StandardDataDir() { return utilz::StandardAppDataDir(connSlug); }

Status posixSys::RequireElevated() {
  // The effective id decides what the process may do; a set-uid or
  // seteuid'd process is judged by it, not by who started it.
  if (geteuid() == 0) return Status();
  return Status::Error("pd-setup must run as root; re run it with sudo");
}

RunResult posixSys::RunConn(const std::string& bin, const std::vector<std::string>& args) {
  return runConn(bin, args);
}

// This platform keeps no register of installed programs.
Status posixSys::RegisterUninstaller(const std::string&, const std::string&) { return Status(); }

Status posixSys::UnregisterUninstaller() { return Status(); }

Status posixSys::RemoveSelfArtifacts(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (Status err = removeIfExists(path); !err.ok()) return err;
  }
  return Status();
}

RunResult runConn(const std::string& bin, const std::vector<std::string>& args) {
  RunResult r;
  r.err = utilz::ExecuteCommandNoHWND(bin, args, &r.output, &r.exit_code);
  return r;
}

Status removeIfExists(const std::string& path) {
  if (unlink(path.c_str()) == 0) return Status();
  int unlinkErr = errno;
  if (rmdir(path.c_str()) == 0) return Status();
  int rmdirErr = errno;
  // unlink of a directory fails differently across systems, but rmdir of
  // anything else always says ENOTDIR: that tells which error is the real one.
  int err = rmdirErr == ENOTDIR ? unlinkErr : rmdirErr;
  if (err == ENOENT) return Status();
  return PathError("remove", path, err);
}

}  // namespace pd::installer
