#include "installer/internal.h"

namespace pd::installer {

// Placeholder until the platform layer lands.
std::shared_ptr<Sys> newLinuxSys() { return nullptr; }

}  // namespace pd::installer
