#include "installer/installer.h"

namespace pd::installer {

// Placeholder until the install sequence lands.
Status Installer::Install(Result*) { return Status::Error("install is not built yet"); }

}  // namespace pd::installer
