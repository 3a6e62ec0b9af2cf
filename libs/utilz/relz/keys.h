// Release key lists: ordered lists of base64 Ed25519 public keys, read from
// text (one or more comma-separated keys per line, "#" comment lines, blank
// lines), and the rule that a signature is accepted when any key verifies it.
//
// Thread safety: stateless; ResolveKeys reads the environment and the file
// system at the moment it is called.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/utilz/status.h"

namespace pd::relz {

// Parses key-list text; never fails. Keys are not decoded here.
std::vector<std::string> ParseKeyList(std::string_view s);

// The first non-empty list of: the environment variable `envVar`, the file
// "release.pub" in `dataDir` (skipped when `dataDir` is empty or the file is
// unreadable), and `baked`.
std::vector<std::string> ResolveKeys(const std::string& dataDir, const std::string& envVar,
                                     std::string_view baked);

// Succeeds when any key verifies `sig` over `message`; otherwise returns the
// last key's error unchanged. An empty list is refused.
Status verifyWithKeyset(const std::vector<std::string>& pubs, std::string_view message,
                        std::string_view sig);

// Internal: `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

}  // namespace pd::relz
