// The build's version text, stamped in when the program is built.
// Thread safety: constant data; safe from any thread.
#pragma once

#include <string_view>

namespace pd::version {

// The installer's version ("1.0.1" for this release).
extern const std::string_view Version;

// True for a release build: Version is neither empty nor "0.0.0-dev".
bool IsRelease();
bool IsReleaseVersion(std::string_view v);

}  // namespace pd::version
