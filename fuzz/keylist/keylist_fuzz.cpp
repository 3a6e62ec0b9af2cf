// Key-list parsing never fails; every key it returns is non-empty, trimmed
// and free of line breaks and commas, and each is safe to try.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libs/utilz/ed25519sig.h"
#include "libs/utilz/relz/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto keys = pd::relz::ParseKeyList(text);
  for (const auto& k : keys) {
    if (k.empty() || k.find('\n') != std::string::npos || k.find(',') != std::string::npos ||
        pd::relz::trimSpace(k) != k) {
      abort();
    }
  }
  if (!keys.empty()) {
    pd::Status s = pd::relz::verifyWithKeyset(keys, text, std::string(64, 's'));
    if (s.ok()) abort();  // no key can verify this made-up signature
  }
  std::string decoded;
  if (pd::utilz::DecodeBase64(text, &decoded).ok()) {
    // Whatever decodes round-trips, and takes as many symbols as it had
    // (unused low bits of the last symbol may differ).
    size_t symbols = 0;
    for (char c : text) symbols += (c != '\r' && c != '\n');
    std::string again, encoded = pd::utilz::EncodeBase64(decoded);
    if (encoded.size() != symbols) abort();
    if (!pd::utilz::DecodeBase64(encoded, &again).ok() || again != decoded) abort();
  }
  return 0;
}
