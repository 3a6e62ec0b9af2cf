// A streaming gzip (RFC 1952) decompressor over a file descriptor. The first
// member's header is read and checked by Open, so a file that is not gzip
// fails before any data is asked for. Concatenated members read as one
// stream; every member's CRC-32 and length are checked at its end.
//
// Thread safety: one thread at a time. Memory use is fixed (two buffers plus
// the inflate window), whatever the input.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libs/utilz/status.h"

namespace pd::relz {

class GzipReader {
 public:
  GzipReader();
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Starts reading `fd` (not owned) and checks the first header. Errors:
  // "EOF" for an empty input, "unexpected EOF" for a cut header,
  // "gzip: invalid header" for anything that is not a gzip header.
  Status Open(int fd);

  // Fills up to `len` bytes; *n == 0 means the end of the last member.
  // Errors: "unexpected EOF" (input ends inside a member), "gzip: invalid
  // checksum", "gzip: invalid header" (bad data after a member) or the
  // inflater's complaint about corrupt data.
  Status Read(char* buf, size_t len, size_t* n);

 private:
  Status fill();                      // reads more input; sets eof_ at the end
  Status need(size_t n);              // ensures n unread input bytes, or fails
  Status readHeader();                // one member header, input positioned at its data
  Status skipZeroTerminated();        // FNAME / FCOMMENT
  Status finishMember();              // trailer check, then the next header or the end
  void consume(size_t n, bool hash);  // advances input; optionally feeds the header CRC

  int fd_ = -1;
  std::vector<unsigned char> in_;
  size_t inPos_ = 0, inEnd_ = 0;
  bool eof_ = false;
  z_stream zs_{};
  bool zsInit_ = false;
  uLong crc_ = 0;        // CRC-32 of the current member's output
  uint32_t size_ = 0;    // its length modulo 2^32
  uLong headerCrc_ = 0;  // CRC-32 of the header bytes, for FHCRC
  bool done_ = false;
  Status err_;  // sticky: once failed, every later Read fails the same way
};

}  // namespace pd::relz
