// Console questions of the command line: which access mode the Admin UI gets
// and whether to go on with an uninstall. Questions go to the console's
// output, answers are read from its input one line at a time, with no second
// attempt: a bad answer is an error.
//
// Thread safety: main thread only; a question blocks until a line or the end
// of input arrives.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "installer/installer.h"
#include "libs/utilz/status.h"

namespace pd::cmd {

// Where questions go and answers come from: the process's standard streams
// unless a test points them elsewhere.
struct Console {
  int in = STDIN_FILENO;
  std::FILE* out = stdout;
};

// True when `fd` (standard input by default) is a character device: a
// terminal, but also a device such as /dev/null. False for pipes, regular
// files and descriptors that cannot be examined.
bool stdinIsTTY(int fd = STDIN_FILENO);

// The access mode of an install: the --access value when the flag was given
// (exactly "local" or "network"), "local" without asking when `silent` is set
// or the input is no terminal, else the user's answer to askAccessMode.
Status resolveAccess(bool flagSet, const std::string& access, bool silent,
                     installer::AccessMode* mode, const Console& con = {});

// Prints "<question> [y/N] " and reads the answer: "y" or "yes" in any letter
// case means yes, everything else no.
Status askYesNo(const std::string& question, bool* yes, const Console& con = {});

// Asks how the Admin UI should be reachable: "" or "1" gives local access,
// "2" network access; anything else fails.
Status askAccessMode(installer::AccessMode* mode, const Console& con = {});

// Reads from `fd` through a fresh 4096-byte buffer up to the first line break
// and stores the line with surrounding white space removed. The end of input
// before a line break fails with "read answer: EOF". Bytes read past the line
// break are discarded with the buffer.
Status readAnswer(int fd, std::string* answer);

}  // namespace pd::cmd
