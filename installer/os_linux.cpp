/*
 * Implements the systemd-specific parts of linuxSys against the fixed unit file path: checking
 * that the unit exists, reading the registered data directory back from the unit text, and
 * removing the service through systemctl. The shared helpers runConn and removeIfExists come from
 * the POSIX layer.
 */
#include "installer/os_linux.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "installer/datadirprobe.h"
#include "installer/internal.h"
#include "libs/utilz/strutil.h"

namespace pd::installer {

std::shared_ptr<Sys> newLinuxSys() { return std::make_shared<linuxSys>(); }

bool linuxSys::ServiceExists() {
  struct stat st;
  // stat follows links, so a dangling link counts as no service, while any entry it can examine,
  // even a directory, counts as one.
  return stat(serviceUnitPath, &st) == 0;
}

bool linuxSys::InstalledDataDirHint(std::string* dir) {
  dir->clear();
  std::ifstream in(serviceUnitPath, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  // A read error yields no hint rather than a hint parsed from partial text.
  if (in.bad()) return false;
  return dataDirFromUnit(text.str(), dir);
}

Status linuxSys::DirectServiceCleanup() {
  // Stopping and disabling fail harmlessly when the service is already gone;
  // only the unit file and the reload decide the outcome.
  runConn("systemctl", {"stop", serviceName});
  runConn("systemctl", {"disable", serviceName});
  if (Status err = removeIfExists(serviceUnitPath); !err.ok()) {
    return Errorf("remove %s: %w", serviceUnitPath, err);
  }
  RunResult reload = runConn("systemctl", {"daemon-reload"});
  if (!reload.err.ok() || reload.exit_code != 0) {
    return Errorf("systemctl daemon-reload failed (%d): %s %v", reload.exit_code,
                  utilz::TrimSpace(reload.output), reload.err);
  }
  return Status();
}

}  // namespace pd::installer
