#include "installer/internal.h"

namespace pd::installer {

// Placeholder until self-verification lands.
Status verifySelf(bool) { return Status::Error("self-verification is not built yet"); }

}  // namespace pd::installer
