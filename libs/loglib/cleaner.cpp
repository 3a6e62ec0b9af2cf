// Placeholder until the retention cleaner lands: keeps MaxFilesToKeep older
// files by count.
#include "libs/loglib/options.h"

namespace pd::loglib {

void logger::fileCleaner(const std::string& link_path, int,
                         const std::vector<DirEntry>& candidates) {
  int keep;
  {
    std::shared_lock lock(mu);
    keep = cfg.maxFilesToKeep;
  }
  removeOldFiles(link_path, keep, candidates);
}

}  // namespace pd::loglib
