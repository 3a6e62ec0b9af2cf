#include "version/version.h"

namespace pd::version {

const std::string_view Version = PD_VERSION;

bool IsReleaseVersion(std::string_view v) { return !v.empty() && v != "0.0.0-dev"; }

bool IsRelease() { return IsReleaseVersion(Version); }

}  // namespace pd::version
