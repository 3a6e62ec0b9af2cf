// Placement of executables: a verified file is written under a staging name
// next to its target, flushed, and renamed over the target in one step, so
// the target always holds either the old file or the complete new one, also
// after a power loss.
//
// Thread safety: stateless; concurrent placements of the same target race.
#pragma once

#include <string>

#include "libs/utilz/status.h"

namespace pd::installer {

inline constexpr const char* stagingSuffix = ".incoming";

// Copies `src` to `target` as an executable (0755 less the umask); `src` is
// left untouched.
Status placeBinary(const std::string& src, const std::string& target);

// Places `exe` at `dest_path` and, when `exe` has a signature sidecar, copies
// it to `dest_path` + ".sig".
Status copyBinaryAndSidecar(const std::string& exe, const std::string& dest_path);

// copyBinaryAndSidecar for the running executable.
Status copySelfTo(const std::string& dest_path);

}  // namespace pd::installer
