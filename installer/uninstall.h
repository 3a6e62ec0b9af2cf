// The service removal step of the uninstall sequence and the guard that keeps
// --purge away from trees it must never delete.
//
// Thread safety: runs on the Installer's thread.
#pragma once

#include <string>

#include "installer/installer.h"

namespace pd::installer {

// Stops and removes the Connector's service: through `target svc remove`
// when the binary is there, else (or when that fails) directly.
Status removeService(Installer& inst, const std::string& target);

// Refuses a data directory that is not absolute or that is the root.
Status checkPurgeTarget(const std::string& dir);

}  // namespace pd::installer
