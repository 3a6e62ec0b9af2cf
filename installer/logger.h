// The installer's run log: a JSON-lines file logger in a log directory of its
// own, or a discarding logger when no directory can be used.
// Thread safety: call from the main thread, once per run.
#pragma once

#include <memory>
#include <string>

#include "libs/loglib/loglib.h"

namespace pd::installer {

// A logger for the run and the path of its log directory; when no directory
// is usable, a discarding logger and an empty path. Never fails.
std::shared_ptr<loglib::Logger> NewFileLogger(std::string* log_dir);

// A usable log directory (created if needed), or "".
std::string logDir();

}  // namespace pd::installer
