// Placeholder until the W3C extended log format lands: the surface the
// logger's configuration calls.
#pragma once

#include <string>
#include <string_view>

#include "libs/loglib/console.h"

namespace pd::loglib {

// Writes one W3C record or comment line for `a` to `w` in a single write.
Status w3cFormatter(EntryWriter& w, Severity level, const ParsedEntry& a);

// The header block written at the start of every W3C log file.
std::string w3cHeader(std::string_view logName);

}  // namespace pd::loglib
