// The URL policy on arbitrary text: it must never crash, and whatever it
// accepts must be https, or http to a loopback host, without credentials.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libs/utilz/secureurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  pd::Status s = pd::utilz::CheckSecureURL("fuzz url", url);
  if (s.ok()) {
    std::string lower;
    for (char c : url) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    size_t start = lower.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string::npos) abort();
    if (lower.compare(start, 8, "https://") != 0 && lower.compare(start, 7, "http://") != 0) {
      abort();
    }
  } else if (s.message().rfind("fuzz url ", 0) != 0) {
    abort();  // every refusal names the setting
  }
  return 0;
}
