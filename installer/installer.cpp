#include "installer/installer.h"

namespace pd::installer {

const Status ErrAlreadyInstalled = Status::Error("pd-conn is already installed");

// Placeholder until the platform layer and sequences land.
Status Installer::Install(Result*) { return Status::Error("install is not built yet"); }
Status Installer::Uninstall(Result*) { return Status::Error("uninstall is not built yet"); }

}  // namespace pd::installer
