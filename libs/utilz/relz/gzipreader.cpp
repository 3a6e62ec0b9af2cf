/*
 * Decompresses a gzip stream read from a file descriptor by parsing the member framing itself and
 * handing only the raw deflate data to zlib. Unread input lives in one fixed buffer between inPos_
 * and inEnd_: fill compacts and refills it, need loops on fill until enough bytes are unread, and
 * consume steps past bytes, optionally hashing them into the header CRC. Open must run first; it
 * sets up the inflater and reads the first header. Read then inflates into the caller's buffer,
 * keeping a CRC-32 and length, and finishMember checks each trailer before reading the next header
 * or marking the end. Every failure is kept in err_ and returned again by later Reads.
 */
#include "libs/utilz/relz/gzipreader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pd::relz {

namespace {

// The largest single need request is 10 bytes, so after fill compacts the buffer any request fits
// in it.
constexpr size_t kInBuf = 128 * 1024;

// Reserved bits must be zero or the header is rejected; bit 0x01 is neither checked nor used.
constexpr unsigned char kFlagHCRC = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10,
                        kFlagReserved = 0xe0;

Status errUnexpectedEOF() { return Status::Error("unexpected EOF"); }
Status errHeader() { return Status::Error("gzip: invalid header"); }

// Little-endian read for the trailer fields, e.g. bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

GzipReader::GzipReader() : in_(kInBuf) {}

GzipReader::~GzipReader() {
  if (zsInit_) inflateEnd(&zs_);
}

Status GzipReader::fill() {
  // Moves the unread tail to the front so read gets the free space, e.g. inPos_ 100 and inEnd_ 150
  // leave 50 bytes at offsets 0..49.
  if (inPos_ > 0) {
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  for (;;) {
    // Callers only fill when fewer bytes are unread than the buffer holds, so after compaction
    // there is room and a zero return really means end of input.
    ssize_t n = ::read(fd_, in_.data() + inEnd_, in_.size() - inEnd_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", errno);
    if (n == 0) eof_ = true;
    inEnd_ += static_cast<size_t>(n);
    return Status();
  }
}

// One fill may deliver fewer bytes than asked, so this loops; it fails only once eof_ is set and
// bytes are still short.
Status GzipReader::need(size_t n) {
  while (inEnd_ - inPos_ < n) {
    if (eof_) return errUnexpectedEOF();
    if (Status s = fill(); !s.ok()) return s;
  }
  return Status();
}

void GzipReader::consume(size_t n, bool hash) {
  if (hash) headerCrc_ = crc32(headerCrc_, in_.data() + inPos_, static_cast<uInt>(n));
  inPos_ += n;
}

Status GzipReader::skipZeroTerminated() {
  for (;;) {
    if (Status s = need(1); !s.ok()) return s;
    const unsigned char* start = in_.data() + inPos_;
    size_t avail = inEnd_ - inPos_;
    const void* nul = std::memchr(start, 0, avail);
    if (nul != nullptr) {
      // The terminating NUL is consumed and hashed along with the field.
      consume(static_cast<const unsigned char*>(nul) - start + 1, true);
      return Status();
    }
    // No NUL in what is buffered: all of it is consumed so the next need(1) refills, which lets a
    // field of any length span many fills.
    consume(avail, true);
  }
}

Status GzipReader::readHeader() {
  if (Status s = need(10); !s.ok()) return s;
  const unsigned char* h = in_.data() + inPos_;
  // ID1, ID2 and CM must match; MTIME, XFL and OS are read past unchecked.
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != Z_DEFLATED || (h[3] & kFlagReserved) != 0) {
    return errHeader();
  }
  unsigned char flags = h[3];
  // Reset before the first consume so the FHCRC value covers this member's header from its first
  // byte.
  headerCrc_ = crc32(0, nullptr, 0);
  consume(10, true);
  if (flags & kFlagExtra) {
    if (Status s = need(2); !s.ok()) return s;
    // XLEN may exceed what is buffered, so the extra field is skipped in chunks as input arrives.
    size_t xlen = size_t{in_[inPos_]} | size_t{in_[inPos_ + 1]} << 8;
    consume(2, true);
    while (xlen > 0) {
      if (Status s = need(1); !s.ok()) return s;
      size_t take = std::min(xlen, inEnd_ - inPos_);
      consume(take, true);
      xlen -= take;
    }
  }
  if (flags & kFlagName) {
    if (Status s = skipZeroTerminated(); !s.ok()) return s;
  }
  if (flags & kFlagComment) {
    if (Status s = skipZeroTerminated(); !s.ok()) return s;
  }
  if (flags & kFlagHCRC) {
    if (Status s = need(2); !s.ok()) return s;
    unsigned want = unsigned{in_[inPos_]} | unsigned{in_[inPos_ + 1]} << 8;
    // FHCRC holds the low 16 bits of the CRC-32 of all header bytes before it; those two bytes are
    // not hashed themselves.
    if ((headerCrc_ & 0xffff) != want) return errHeader();
    consume(2, false);
  }
  // Each member is its own deflate stream, so the inflater and the trailer sums restart here.
  if (inflateReset(&zs_) != Z_OK) return Status::Error("gzip: inflate reset failed");
  crc_ = crc32(0, nullptr, 0);
  size_ = 0;
  return Status();
}

Status GzipReader::Open(int fd) {
  fd_ = fd;
  // Raw deflate: the gzip framing is parsed here so the header can be
  // checked up front and members can follow each other.
  if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) return Status::Error("gzip: inflate init failed");
  zsInit_ = true;
  // The error is stored in err_ so a later Read returns it too.
  if (Status s = fill(); !s.ok()) return err_ = s;
  // An input with no bytes at all is told apart from a cut header.
  if (inEnd_ == 0 && eof_) return err_ = Status::Error("EOF");
  if (Status s = readHeader(); !s.ok()) return err_ = s;
  return Status();
}

Status GzipReader::finishMember() {
  if (Status s = need(8); !s.ok()) return s;
  const unsigned char* t = in_.data() + inPos_;
  if (le32(t) != static_cast<uint32_t>(crc_) || le32(t + 4) != size_) {
    return Status::Error("gzip: invalid checksum");
  }
  consume(8, false);
  // A trailer that ends exactly at the buffer's end needs one more fill to learn whether another
  // member follows.
  if (inPos_ == inEnd_ && !eof_) {
    if (Status s = fill(); !s.ok()) return s;
  }
  if (inPos_ == inEnd_) {
    done_ = true;
    return Status();
  }
  // Any bytes after a trailer must start a new member, so trailing garbage fails as an invalid
  // header.
  return readHeader();
}

Status GzipReader::Read(char* buf, size_t len, size_t* n) {
  *n = 0;
  if (!err_.ok()) return err_;
  if (fd_ < 0) return err_ = Status::Error("gzip: reader not open");
  while (!done_ && len > 0) {
    if (inPos_ == inEnd_ && !eof_) {
      if (Status s = fill(); !s.ok()) return err_ = s;
    }
    zs_.next_in = in_.data() + inPos_;
    zs_.avail_in = static_cast<uInt>(inEnd_ - inPos_);
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is a uInt, so one call writes at most 1 GiB; a larger len just gets a shorter
    // read.
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
    uInt outBefore = zs_.avail_out;
    int ret = inflate(&zs_, Z_NO_FLUSH);
    // Whatever inflate did not take stays unread for the trailer and any next member.
    inPos_ = inEnd_ - zs_.avail_in;
    size_t produced = outBefore - zs_.avail_out;
    crc_ = crc32(crc_, reinterpret_cast<Bytef*>(buf), static_cast<uInt>(produced));
    // Wraps modulo 2^32, matching the trailer's length field.
    size_ += static_cast<uint32_t>(produced);
    *n = produced;
    if (ret == Z_STREAM_END) {
      // The bytes produced in this call are still reported through *n after the trailer checks
      // out.
      if (Status s = finishMember(); !s.ok()) return err_ = s;
    } else if (ret == Z_DATA_ERROR) {
      return err_ = Status::Error(std::string("gzip: corrupt data: ") +
                                  (zs_.msg != nullptr ? zs_.msg : "invalid deflate stream"));
    } else if (ret == Z_MEM_ERROR) {
      return err_ = Status::Error("gzip: out of memory");
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return err_ = Status::Error("gzip: inflate failed");
    } else if (produced == 0 && inPos_ == inEnd_ && eof_) {
      return err_ = errUnexpectedEOF();
    }
    // Returns as soon as any output exists; a call that produced nothing, e.g. a zero-length
    // member, loops again.
    if (produced > 0) return Status();
  }
  // Reached with *n == 0 once done_ is set, which tells the caller the stream has ended.
  return Status();
}

}  // namespace pd::relz
