#include "installer/installer.h"

namespace pd::installer {

// Placeholder until the uninstall sequence lands.
Status Installer::Uninstall(Result*) { return Status::Error("uninstall is not built yet"); }

}  // namespace pd::installer
