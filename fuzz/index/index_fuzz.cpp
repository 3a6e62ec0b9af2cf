// Channel-index and manifest JSON decoding on arbitrary documents, and
// VerifyIndex with the input split into signature and document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libs/utilz/relz/index.h"
#include "libs/utilz/relz/relz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string doc(reinterpret_cast<const char*>(data), size);
  pd::relz::ChannelIndex ci;
  if (pd::relz::decodeChannelIndex(doc, &ci).ok()) {
    const pd::relz::ChannelRelease* r = nullptr;
    for (const auto& [name, releases] : ci.Channels) {
      pd::Status s = ci.Select(name, "linux", "amd64", "", &r);
      if (s.ok() && (r->Goos != "linux" || r->Goarch != "amd64")) abort();
      if (releases.empty() && s.ok()) abort();
    }
  }
  pd::relz::Manifest m;
  (void)pd::relz::DecodeManifest(doc, &m);
  if (size >= 64) {
    // A fixed key that verifies nothing made up: the document must never be
    // accepted, whatever it holds.
    static const std::vector<std::string> keys = {"exAjjUSSUgdD4CBXEEw0V7p+Gezfw3p9taP2j2Svf4A="};
    pd::relz::ChannelIndex verified;
    if (pd::relz::VerifyIndex(keys, doc.substr(64), doc.substr(0, 64), &verified).ok()) abort();
  }
  return 0;
}
