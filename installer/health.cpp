#include "installer/internal.h"

namespace pd::installer {

// Placeholder until the health gate lands.
Status checkHealth(const std::string&) { return Status::Error("health probe is not built yet"); }

}  // namespace pd::installer
