// Verification of chain-signed log files.
//
// Given the chain key and any set of signed log files (in any order, plain or
// gzip-compressed), verifyChains splits them into segments at their SOA lines,
// orders the segments of each chain by sequence number, recomputes every MAC,
// checks that each segment's "prev_mac" is the previous segment's last MAC,
// and reports the first broken line of every chain. Checkpoints, when given,
// also catch a removed or shortened tail, which the files alone cannot show.
//
// A chain whose oldest segments are missing is not broken: retention deletes
// old files. A gap between two present segments is.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/loglib/chainmac.h"
#include "libs/utilz/status.h"

namespace pd::loglib {

struct chainFile {
  std::string name;  // as reported in breaks
  std::string data;  // decompressed content
};

struct chainBreak {
  std::string file;
  uint64_t line = 0;  // 1-based line number within the file
  std::string reason;
};

struct chainResult {
  std::string chainID;
  uint64_t firstSeq = 0;
  uint64_t lastSeq = 0;
  uint64_t segments = 0;
  uint64_t lines = 0;  // lines verified, SOA lines included
  bool ok = true;
  chainBreak broken;  // set when !ok
};

struct verifyReport {
  std::vector<chainResult> chains;  // ordered by the time each chain began
  std::vector<chainBreak> stray;    // lines that belong to no chain segment
  bool ok() const;
};

void verifyChains(std::string_view key, const std::vector<chainFile>& files,
                  const std::vector<ChainAnchor>& anchors, verifyReport* out);

// Reads a whole log file, through gzip decompression when its name ends in
// ".gz" (any letter case).
Status readLogFile(const std::string& path, std::string* out);

}  // namespace pd::loglib
