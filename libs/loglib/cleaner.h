// Retention and compression of rotated log files.
//
// After every opening of a new log file the file writer lists the older files
// and the logger's cleaner decides which to delete (by count, total size and
// age) and which to compress. Files written by the chain signer are ordered by
// their chain (read from each file's first line), so a chain's segments go in
// sequence order; the current file, the newest name, empty files and the
// segment the live signer is writing are never touched.
//
// Thread safety: cleanLogFiles keeps no state and must not run twice at once
// over one folder; runCleaner serialises the runs for each link path, so two
// rotations in quick succession never compress or delete a file twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/loglib/writer.h"

namespace pd::loglib {

class signingWriter;

// The most bytes read (after decompression) when looking for a first line.
inline constexpr size_t startLineLimit = 65536;

// What the cleaner knows of one file.
struct retentionEntry {
  std::string name;
  int64_t size = 0;
  bool empty = false;     // nothing could be read from it
  bool isSigned = false;  // its first line is an SOA line
  std::string chainID;
  uint64_t seq = 0;
  std::string start;  // the SOA line's "time"
};

retentionEntry readRetentionEntry(const std::string& dir, const std::string& name, int64_t size);

// The stamp of a file name ("...2025-03-04T09-15-02...") as
// "2025-03-04 09:15:02"; "" when the name holds none.
std::string nameTime(std::string_view name);

// When the file began: its SOA time, else the stamp in its name, read in local
// time or UTC; nothing when neither parses.
std::optional<std::chrono::system_clock::time_point> began(const retentionEntry& e, bool localTime);

// Compresses `path` into path + ".gz" (through path + ".gz.tmp") and removes
// the source. Any failure before the rename leaves the source as it was and
// no ".gz" file.
void tryGzipFile(const std::string& path);

// The settings one run works with (copied from the logger under its lock).
struct retentionSettings {
  std::string logDir;
  int maxFilesToKeep = 0;
  int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{0};
  bool gzipOnRotation = false;
  bool useLocalTime = false;
};

// What must never be touched: the link's target and the live chain segment.
struct liveFiles {
  std::string target;   // base name the current-file link points at
  std::string chainID;  // the live signer's chain, "" without a signer
  uint64_t seq = 0;
};

struct retentionOutcome {
  std::vector<std::string> removed;
  std::vector<std::string> compressed;  // names handed to tryGzipFile
};

// One cleaner run: deletes what exceeds the limits, then compresses every kept,
// unprotected, uncompressed file, each in a task of its own, and waits for
// those tasks so that no later run sees a file half compressed.
void cleanLogFiles(const retentionSettings& s, const std::vector<DirEntry>& listing,
                   const liveFiles& live, std::chrono::system_clock::time_point now,
                   retentionOutcome* out);

// A cleaner run for the file writer whose current-file link is `linkPath`:
// protects the link's target and the signer's live segment (when a signer is
// given) and waits while another run for the same link is in progress.
void runCleaner(const retentionSettings& s, signingWriter* signer, const std::string& linkPath,
                const std::vector<DirEntry>& candidates, retentionOutcome* out);

}  // namespace pd::loglib
