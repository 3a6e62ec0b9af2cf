// Self-verification: the installer proves its own executable genuine from a
// detached Ed25519 signature file (the sidecar) that ships beside it, checked
// against the release keys from PD_SETUP_RELEASE_PUBKEY or the built-in list.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "libs/utilz/status.h"

namespace pd::installer {

inline constexpr const char* releaseKeysEnv = "PD_SETUP_RELEASE_PUBKEY";

// The running executable's path with every symbolic link resolved.
Status selfPath(std::string* out);

// Where the sidecar of `exe` may be, in search order.
std::vector<std::string> sidecarCandidates(const std::string& exe);

// The first candidate that exists (any kind of entry); *found is false and
// *path empty when none does.
Status resolveSidecar(const std::string& exe, std::string* path, bool* found);

// Checks `exe` against its sidecar. Without a sidecar this fails only when
// `require_sidecar` is set; a sidecar that is present must always verify.
Status verifySelfAt(const std::string& exe, bool require_sidecar);

// True for a release build of the installer, whose sidecar is mandatory.
bool selfIsRelease();

}  // namespace pd::installer
