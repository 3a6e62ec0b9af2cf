// Private temporary files: created exclusively with mode 0600 in the directory
// that TMPDIR names (else "/tmp") under a pattern whose "*" becomes a random
// string.
//
// Thread safety: stateless; concurrent calls get distinct files.
#pragma once

#include <string>

#include "libs/utilz/status.h"

namespace pd::relz {

// The directory temporary files go to.
std::string TempDir();

// Creates a new file from `pattern` (the last "*" is replaced by a random
// string, or one is appended) and returns it opened for reading and writing.
// A pattern holding "/" is refused so a name can never leave the directory.
Status CreateTemp(const std::string& pattern, int* fd, std::string* path);

}  // namespace pd::relz
