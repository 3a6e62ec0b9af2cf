// The plain SHA-256 state functions are the only way to copy a hash state
// without an allocation; they are kept by the library for compatibility.
#define OPENSSL_API_COMPAT 0x10100000L

#include "libs/loglib/chainmac.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

namespace pd::loglib {

namespace {

// Builds and parses the signed lines of a MAC chain. chainHMAC absorbs the HMAC-SHA-256 inner and
// outer key pads once in setKey and copies those states for each line, so begin then finish, or
// sum, yields the MAC of a body followed by the previous MAC. The writer side formats SOA lines
// and appends the mac member; the reader side splits signed lines, parses hex and pulls raw fields
// back out. Checkpoints go to one JSON line and back.
constexpr std::string_view kMACOpen = ",\"mac\":\"";
// kMACOpen's 8 bytes, the 64 hex digits and these 3 bytes make up the 75 bytes of kMACTail.
constexpr std::string_view kMACClose = "\"}\n";

void writeHex(const macBytes& mac, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two lower-case digits, high nibble first: 0xA7 gives a7, so out needs room
  // for 64 chars.
  for (uint8_t b : mac) {
    *out++ = kHex[b >> 4];
    *out++ = kHex[b & 0xF];
  }
}

}  // namespace

bool chainHMAC::setKey(std::string_view key) {
  unsigned char block[SHA256_CBLOCK] = {};
  // Keys longer than one 64-byte SHA-256 block are hashed to 32 bytes first; either way the rest
  // of the block stays zero.
  if (key.size() > sizeof block) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
  } else {
    std::copy(key.begin(), key.end(), block);
  }
  unsigned char pad[SHA256_CBLOCK];
  // 0x36 and 0x5c are the HMAC inner and outer pads; absorbing each padded block once lets every
  // MAC start from a copy of these states.
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
  keyed_ = SHA256_Init(&inner_) == 1 && SHA256_Update(&inner_, pad, sizeof pad) == 1;
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
  // If any init or update fails, keyed_ is false, and sum, begin and finish all return false.
  keyed_ = keyed_ && SHA256_Init(&outer_) == 1 && SHA256_Update(&outer_, pad, sizeof pad) == 1;
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  return keyed_;
}

bool chainHMAC::sum(std::string_view data, const macBytes& prev, macBytes* out) const {
  partial part;
  return begin(data, &part) && finish(part, prev, out);
}

bool chainHMAC::begin(std::string_view data, partial* out) const {
  if (!keyed_) return false;
  *out = inner_;
  SHA256_Update(out, data.data(), data.size());
  return true;
}

bool chainHMAC::finish(const partial& part, const macBytes& prev, macBytes* out) const {
  if (!keyed_) return false;
  unsigned char innerDigest[SHA256_DIGEST_LENGTH];
  // Works on a copy so the caller's partial can be reused; prev is hashed after the data, as in
  // sum.
  SHA256_CTX c = part;
  SHA256_Update(&c, prev.data(), prev.size());
  SHA256_Final(innerDigest, &c);
  c = outer_;
  SHA256_Update(&c, innerDigest, sizeof innerDigest);
  SHA256_Final(out->data(), &c);
  return true;
}

std::string hexMAC(const macBytes& mac) {
  std::string out(64, '0');
  writeHex(mac, out.data());
  return out;
}

bool parseHexMAC(std::string_view hex, macBytes* out) {
  // Upper-case digits are rejected; on a bad digit, the bytes before it are already written to
  // out.
  if (hex.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string chainTimeStamp(std::chrono::system_clock::time_point t, bool localTime) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before the epoch borrow a second: ms = -1 gives secs
  // 0 and milli -1, corrected to secs -1 and milli 999.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  std::tm tm{};
  if (localTime) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

std::string soaSignable(std::string_view timeStamp, std::string_view service,
                        std::string_view chainID, uint64_t seq, std::string_view prevMacHex) {
  // Values go in verbatim, without JSON escaping, so the raw text rawField returns rebuilds
  // exactly these bytes when an SOA line is checked.
  std::string out = fmt::format(
      "{{\"time\":\"{}\",\"level\":\"info\",\"service\":\"{}\",\"chain_init\":\"1\""
      ",\"chain_v\":\"2\",\"chain_id\":\"{}\",\"chain_seq\":\"{}\"",
      timeStamp, service, chainID, seq);
  if (!prevMacHex.empty()) out += fmt::format(",\"prev_mac\":\"{}\"", prevMacHex);
  return out;
}

void appendMACMember(std::string* body, const macBytes& mac) {
  size_t at = body->size();
  // One resize for the whole 75-byte tail, then filled in place: opening, 64 hex digits, closing.
  body->resize(at + kMACTail);
  char* p = body->data() + at;
  p = std::copy(kMACOpen.begin(), kMACOpen.end(), p);
  writeHex(mac, p);
  std::copy(kMACClose.begin(), kMACClose.end(), p + 64);
}

std::string_view rawField(std::string_view line, std::string_view key) {
  std::string pattern;
  pattern.reserve(key.size() + 4);
  pattern.append("\"").append(key).append("\":\"");
  // Takes the first match anywhere in the line and stops at the next double quote, so a value
  // holding an escaped quote comes back cut short.
  size_t at = line.find(pattern);
  if (at == std::string_view::npos) return {};
  size_t start = at + pattern.size();
  size_t end = line.find('"', start);
  if (end == std::string_view::npos) return {};
  return line.substr(start, end - start);
}

bool isSOALine(std::string_view line) {
  return line.find("\"chain_init\":\"1\"") != std::string_view::npos &&
         !rawField(line, "chain_v").empty();
}

bool splitSignedLine(std::string_view line, std::string_view* body, macBytes* mac) {
  if (line.size() < kMACTail) return false;
  // Only the last 75 bytes are checked; the body before them is exactly what the MAC covers.
  std::string_view tail = line.substr(line.size() - kMACTail);
  if (tail.substr(0, kMACOpen.size()) != kMACOpen ||
      tail.substr(kMACTail - kMACClose.size()) != kMACClose ||
      !parseHexMAC(tail.substr(kMACOpen.size(), 64), mac)) {
    return false;
  }
  *body = line.substr(0, line.size() - kMACTail);
  return true;
}

std::string anchorToJSON(const ChainAnchor& a) {
  using namespace std::chrono;
  nlohmann::json j = {
      {"chain_id", a.ChainID},
      {"seq", a.Seq},
      {"line_count", a.LineCount},
      {"chain_mac", a.ChainMAC},
      {"first_ns", duration_cast<nanoseconds>(a.First.time_since_epoch()).count()},
      {"last_ns", duration_cast<nanoseconds>(a.Last.time_since_epoch()).count()},
      {"final", a.Final},
  };
  return j.dump() + "\n";
}

bool anchorFromJSON(std::string_view line, ChainAnchor* out) {
  using namespace std::chrono;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  // A missing key or wrong type throws from at or get; out may then keep the fields already read.
  try {
    out->ChainID = j.at("chain_id").get<std::string>();
    out->Seq = j.at("seq").get<uint64_t>();
    out->LineCount = j.at("line_count").get<uint64_t>();
    out->ChainMAC = j.at("chain_mac").get<std::string>();
    out->First = system_clock::time_point(
        duration_cast<system_clock::duration>(nanoseconds(j.at("first_ns").get<int64_t>())));
    out->Last = system_clock::time_point(
        duration_cast<system_clock::duration>(nanoseconds(j.at("last_ns").get<int64_t>())));
    out->Final = j.at("final").get<bool>();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

}  // namespace pd::loglib
