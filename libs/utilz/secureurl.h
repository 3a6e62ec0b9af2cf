// The policy for URLs the installer fetches from: https to any host, plain
// http only to this machine, and never credentials inside the URL.
//
// Thread safety: stateless, callable from any thread.
#pragma once

#include <string_view>

#include "libs/utilz/status.h"

namespace pd::utilz {

// Checks `rawURL`; `what` names the setting in the messages
// ("release base url must use https ..."). OK when the URL is acceptable.
Status CheckSecureURL(std::string_view what, std::string_view rawURL);

}  // namespace pd::utilz
