// The release key list built into the program (text in key-list format).
#pragma once

#include <string_view>

namespace pd::relz {

extern const std::string_view BakedReleaseKeys;

}  // namespace pd::relz
