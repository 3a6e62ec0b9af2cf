/*
 * Prints the version with the fixed OS name and build architecture, as one text line or, with the
 * json option, a JSON object; other architectures fail to compile.
 */
#include "version/version.h"

#include <nlohmann/json.hpp>

#include "cmd/commands.h"

namespace pd::cmd {
namespace {

// Platform names as release artefacts spell them.
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "unsupported architecture"
#endif
constexpr const char* kOS = "linux";

}  // namespace

Status versionAction(const Options& opts, std::FILE* out) {
  const std::string ver(version::Version);
  if (!opts.json) {
    std::fprintf(out, "pd-setup %s %s/%s\n", ver.c_str(), kOS, kArch);
    return {};
  }
  // nlohmann::json objects keep their keys sorted.
  nlohmann::json doc = {{"os", kOS}, {"arch", kArch}, {"version", ver}};
  std::string text;
  try {
    // dump throws on invalid UTF-8 in a string, so a bad version text becomes an error Status.
    text = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("encode version: %s", e.what());
  }
  std::fprintf(out, "%s\n", text.c_str());
  return {};
}

}  // namespace pd::cmd
