#include "libs/loglib/chainmac.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace pd::loglib {

namespace {

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

constexpr std::string_view kMACOpen = ",\"mac\":\"";
constexpr std::string_view kMACClose = "\"}\n";

void writeHex(const macBytes& mac, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : mac) {
    *out++ = kHex[b >> 4];
    *out++ = kHex[b & 0xF];
  }
}

}  // namespace

chainHMAC::chainHMAC() {
  if (hmacAlgorithm() != nullptr) ctx_ = EVP_MAC_CTX_new(hmacAlgorithm());
}

chainHMAC::~chainHMAC() { EVP_MAC_CTX_free(ctx_); }

bool chainHMAC::setKey(std::string_view key) {
  keyed_ = false;
  if (ctx_ == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // A non-null pointer even for an empty key: a null key means "reuse the old one".
  static const unsigned char kNoKey = 0;
  const unsigned char* k =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  keyed_ = EVP_MAC_init(ctx_, k, key.size(), params) == 1;
  return keyed_;
}

bool chainHMAC::sum(std::string_view data, const macBytes& prev, macBytes* out) {
  if (!keyed_) return false;
  // Without a key, init restarts from the stored inner and outer pads.
  size_t n = 0;
  return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
             1 &&
         EVP_MAC_update(ctx_, prev.data(), prev.size()) == 1 &&
         EVP_MAC_final(ctx_, out->data(), &n, out->size()) == 1 && n == out->size();
}

std::string hexMAC(const macBytes& mac) {
  std::string out(64, '0');
  writeHex(mac, out.data());
  return out;
}

bool parseHexMAC(std::string_view hex, macBytes* out) {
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
  std::string out = fmt::format(
      "{{\"time\":\"{}\",\"level\":\"info\",\"service\":\"{}\",\"chain_init\":\"1\""
      ",\"chain_v\":\"2\",\"chain_id\":\"{}\",\"chain_seq\":\"{}\"",
      timeStamp, service, chainID, seq);
  if (!prevMacHex.empty()) out += fmt::format(",\"prev_mac\":\"{}\"", prevMacHex);
  return out;
}

void appendMACMember(std::string* body, const macBytes& mac) {
  body->append(kMACOpen);
  size_t at = body->size();
  body->resize(at + 64);
  writeHex(mac, body->data() + at);
  body->append(kMACClose);
}

std::string_view rawField(std::string_view line, std::string_view key) {
  std::string pattern;
  pattern.reserve(key.size() + 4);
  pattern.append("\"").append(key).append("\":\"");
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
