#include "installer/logger.h"

namespace pd::installer {

// Placeholder until the logging pipeline lands.
std::shared_ptr<loglib::Logger> NewFileLogger(std::string* log_dir) {
  log_dir->clear();
  return loglib::NewDiscard();
}

std::string logDir() { return ""; }

}  // namespace pd::installer
