/*
 * Reads release key lists and checks signatures against them. ParseKeyList splits text into lines
 * and then into comma-separated pieces, trimming each with trimSpace. trimSpace asks spaceAt how
 * many bytes a white-space character starting at a given byte takes. ResolveKeys returns the first
 * source that yields at least one key, and verifyWithKeyset tries the keys in list order until one
 * accepts.
 */
#include "libs/utilz/relz/keys.h"

#include <cstdlib>
#include <filesystem>

#include "libs/utilz/ed25519sig.h"
#include "libs/utilz/filehash.h"

namespace pd::relz {

namespace {

// Length of the Unicode white-space character encoded at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Space and the ASCII controls from tab to carriage return count, so the CR of a CRLF line
  // ending is trimmed like any other space.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  std::string_view rest = s.substr(i);
  auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;  // NEL, NO-BREAK SPACE
  if (starts("\xE1\x9A\x80")) return 3;                    // OGHAM SPACE MARK
  // Three-byte sequences led by 0xE2 are matched on their two trailing bytes; the size check keeps
  // rest[1] and rest[2] in range.
  if (rest.size() >= 3 && c == 0xE2) {
    unsigned char b1 = static_cast<unsigned char>(rest[1]),
                  b2 = static_cast<unsigned char>(rest[2]);
    if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
  }
  if (starts("\xE3\x80\x80")) return 3;  // IDEOGRAPHIC SPACE
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  s = s.substr(start);
  // Trailing: step back over whole characters by re-scanning candidates.
  for (;;) {
    bool trimmed = false;
    // Tries each character length that could end at the last byte, and a candidate counts only
    // when a space of exactly that length starts there. For "x \xC2", length 1 finds an incomplete
    // sequence, length 2 finds a one-byte space, and length 3 finds 'x', so nothing is removed.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (spaceAt(s, s.size() - len) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return s;
  }
}

std::vector<std::string> ParseKeyList(std::string_view s) {
  std::vector<std::string> keys;
  while (true) {
    size_t nl = s.find('\n');
    std::string_view line = trimSpace(s.substr(0, nl));
    // The '#' test runs after trimming, so an indented '#' line is a comment, while a '#' after a
    // key stays part of that key.
    if (!line.empty() && line[0] != '#') {
      while (true) {
        size_t comma = line.find(',');
        std::string_view piece = trimSpace(line.substr(0, comma));
        if (!piece.empty()) keys.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
      }
    }
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return keys;
}

std::vector<std::string> ResolveKeys(const std::string& dataDir, const std::string& envVar,
                                     std::string_view baked) {
  const char* env = std::getenv(envVar.c_str());
  if (env != nullptr) {
    // A variable that is set but holds only comments or blanks falls through to the file instead
    // of ending the search.
    if (auto keys = ParseKeyList(env); !keys.empty()) return keys;
  }
  if (!dataDir.empty()) {
    std::string path = (std::filesystem::path(dataDir) / "release.pub").lexically_normal().string();
    std::string text;
    if (utilz::ReadFileToString(path, &text).ok()) {
      if (auto keys = ParseKeyList(text); !keys.empty()) return keys;
    }
  }
  return ParseKeyList(baked);
}

Status verifyWithKeyset(const std::vector<std::string>& pubs, std::string_view message,
                        std::string_view sig) {
  if (pubs.empty()) return Status::Error("no release public key configured; refusing to verify");
  Status last;
  // Keys are tried in list order. Each failure overwrites the one before it, so only the last
  // key's error reaches the caller.
  for (const auto& key : pubs) {
    last = utilz::Ed25519VerifyBytesB64(key, message, sig);
    if (last.ok()) return last;
  }
  return last;
}

}  // namespace pd::relz
