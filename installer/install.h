// The steps of the install sequence that the uninstall sequence and tests
// reach on their own: running one Connector command, the already-installed
// refusal and setting up the uninstaller.
//
// Thread safety: each runs on the Installer's thread.
#pragma once

#include <string>
#include <vector>

#include "installer/installer.h"

namespace pd::installer {

// Runs the Connector at `bin` with `args` and words its failure.
Status runConnStep(Installer& inst, const std::string& bin, const std::vector<std::string>& args);

// ErrAlreadyInstalled, naming the installed version when the binary at
// `target` tells it.
Status alreadyInstalledError(Installer& inst, const std::string& target);

// Copies the running installer (and its sidecar) to the uninstaller path,
// unless it already runs from there, and registers it.
Status installUninstaller(Installer& inst, const std::string& conn_version);

}  // namespace pd::installer
