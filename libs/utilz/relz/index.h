// The signed channel index ("channels.json" with its detached signature
// "channels.sig"): which releases each channel offers, per platform, with each
// package's object key and SHA-512. An index is accepted only when its exact
// bytes carry a valid signature and its format version is supported.
//
// Thread safety: a ChannelIndex is not changed after VerifyIndex returns; any
// number of Select calls may read it at once. Select hands out pointers into
// the index, valid as long as the index lives.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utilz/status.h"

namespace pd::relz {

inline constexpr int64_t IndexFormatVersion = 1;

struct ChannelRelease {
  std::string Name;
  std::string Version;
  std::string Goos;
  std::string Goarch;
  std::string Key;     // package object key below the bucket's base URL
  std::string Sha512;  // hex digest of the whole package file, either letter case
  std::string Image;
  std::string ImageDigest;
};

struct ChannelIndex {
  int64_t FormatVersion = 0;
  std::string PublishedOn;  // RFC 3339 text as published; not interpreted
  // Channel name (matched exactly) -> releases in selection order.
  std::map<std::string, std::vector<ChannelRelease>> Channels;

  // The first release of `channel` built for goos/goarch and, when
  // `pinVersion` is not empty, carrying exactly that version.
  Status Select(const std::string& channel, const std::string& goos, const std::string& goarch,
                const std::string& pinVersion, const ChannelRelease** out) const;
};

// Verifies `sigBytes` over the exact `indexBytes` with the any-key rule, then
// decodes and checks the format version. Nothing is parsed before the
// signature has verified.
Status VerifyIndex(const std::vector<std::string>& pubs, std::string_view indexBytes,
                   std::string_view sigBytes, ChannelIndex* out);

// Internal; exposed for tests and fuzzing: the JSON decoding step alone.
Status decodeChannelIndex(std::string_view bytes, ChannelIndex* out);

}  // namespace pd::relz
