// The MAC chain of signed log files, shared by the signing writer and the
// verifier.
//
// Every line of a chain segment carries ,"mac":"<64 hex>" as its last member:
// HMAC-SHA-256 over the line without its last 75 bytes (that member, the
// closing brace and the line feed) followed by the previous line's raw MAC.
// The first line of a segment, the SOA line, is chained to kSegmentStart and
// names the chain, the segment's sequence number and, from the second segment
// on, the previous segment's last MAC ("prev_mac").
//
// Thread safety: the free functions are pure. A chainHMAC is not safe for
// concurrent use; give each thread its own or guard it.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pd::loglib {

using macBytes = std::array<uint8_t, 32>;

// A checkpoint of a chain: the head of one segment, to be stored away from the
// log files so that a truncated or removed tail can be noticed.
struct ChainAnchor {
  std::string ChainID;
  uint64_t Seq = 0;
  uint64_t LineCount = 0;                       // lines covered, the SOA line included
  std::string ChainMAC;                         // the MAC of line LineCount, 64 hex digits
  std::chrono::system_clock::time_point First;  // time of the SOA line
  std::chrono::system_clock::time_point Last;   // time of the last line covered
  bool Final = false;                           // the segment is finished (rotation or close)
};

// One JSON line per checkpoint, and back; used to keep checkpoints in a file.
std::string anchorToJSON(const ChainAnchor& a);
bool anchorFromJSON(std::string_view line, ChainAnchor* out);

// Stands in for the previous MAC when an SOA line is MACed: 32 zero bytes.
inline constexpr macBytes kSegmentStart{};

// Bytes a signed line adds to the entry: ,"mac":" 64 hex "}\n minus "}\n.
inline constexpr size_t kSignedOverhead = 73;
// Bytes at the end of a signed line that the MAC does not cover.
inline constexpr size_t kMACTail = 75;

// HMAC-SHA-256 with the key schedule computed once per key: the hash states
// after the inner and outer key pads are kept and copied for every MAC, so a
// MAC per log line costs only the hashing of that line (the generic MAC
// interface re-derives and reallocates its state on every use, which nearly
// doubles the cost of a line).
//
// A MAC can also be taken in two steps, begin() over the line and finish()
// with the previous MAC, so the line's hashing can run before the previous
// MAC is known (on another thread); finish(begin(d), p) equals sum(d, p).
class chainHMAC {
 public:
  // The inner hash with a line hashed into it, waiting for the previous MAC.
  using partial = SHA256_CTX;

  bool setKey(std::string_view key);
  // HMAC over `data` immediately followed by `prev`. False when no key was set.
  bool sum(std::string_view data, const macBytes& prev, macBytes* out) const;
  bool begin(std::string_view data, partial* out) const;
  // `part` must come from begin() with the same key.
  bool finish(const partial& part, const macBytes& prev, macBytes* out) const;

 private:
  SHA256_CTX inner_{}, outer_{};
  bool keyed_ = false;
};

std::string hexMAC(const macBytes& mac);
// Accepts exactly 64 lower-case hexadecimal digits.
bool parseHexMAC(std::string_view hex, macBytes* out);

// "YYYY-MM-DD hh:mm:ss.mmm" in UTC or local time.
std::string chainTimeStamp(std::chrono::system_clock::time_point t, bool localTime);

// The signable part of an SOA line (everything before ,"mac":"). An empty
// `prevMacHex` leaves out "prev_mac", as in the first segment of a chain.
std::string soaSignable(std::string_view timeStamp, std::string_view service,
                        std::string_view chainID, uint64_t seq, std::string_view prevMacHex);

// Appends ,"mac":"<hex>"}\n to a line body.
void appendMACMember(std::string* body, const macBytes& mac);

// The raw text of the first string member `key` of a JSON line: the bytes
// after "key":" up to the next double quote, without unescaping; "" when
// absent. Reads only string members, which is all an SOA line has.
std::string_view rawField(std::string_view line, std::string_view key);

// True when the line is an SOA line: it holds "chain_init":"1" and a non-empty
// "chain_v".
bool isSOALine(std::string_view line);

// Splits a signed line (line feed included) into its MACed body and its MAC.
// False when the line does not end in a well-formed "mac" member.
bool splitSignedLine(std::string_view line, std::string_view* body, macBytes* mac);

}  // namespace pd::loglib
