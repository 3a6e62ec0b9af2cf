// Test helpers: a writer that records lines, and small file helpers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "libs/loglib/writer.h"

namespace pd::loglib {

// Records every line it is given; can be told to fail.
class recordingWriter : public EntryWriter {
 public:
  Status WriteEntry(Severity level, std::string_view line) override {
    std::lock_guard l(mu);
    if (!failNext.ok()) {
      Status st = failNext;
      failNext = Status();
      return st;
    }
    lines.emplace_back(line);
    levels.push_back(level);
    return {};
  }
  Status Close() override {
    std::lock_guard l(mu);
    ++closes;
    return closeErr;
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu);
    return lines;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Severity> levels;
  Status failNext;
  Status closeErr;
  int closes = 0;
};

}  // namespace pd::loglib
