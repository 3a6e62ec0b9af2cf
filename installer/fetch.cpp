#include "installer/internal.h"

namespace pd::installer {

// Placeholder until release acquisition lands.
Status fetchRelease(Installer&, const Config&, const std::string&, FetchedRelease*) {
  return Status::Error("release acquisition is not built yet");
}

}  // namespace pd::installer
