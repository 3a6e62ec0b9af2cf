/*
 * Turns a software name into a configured Logger. The name is first cut down to filename-safe
 * characters, then handed to a new logger that Reconfigure sets up from the options.
 */
#include "libs/loglib/loglib.h"

#include "libs/loglib/options.h"

namespace pd::loglib {

Status New(std::string_view name, const std::vector<LoggerOption>& opts,
           std::shared_ptr<Logger>* out) {
  // Cleared first, so an error from Reconfigure leaves *out empty.
  out->reset();
  auto lg = std::make_shared<logger>(sanitizeSoftwareName(name));
  if (Status st = lg->Reconfigure(opts); !st.ok()) return st;
  *out = std::move(lg);
  return {};
}

std::shared_ptr<Logger> NewDiscard() {
  std::shared_ptr<Logger> out;
  (void)New("log", {OptDestination(DstDiscard)}, &out);
  return out;
}

std::string sanitizeSoftwareName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace pd::loglib
