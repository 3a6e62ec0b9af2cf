// Where the maker's applications keep their data on this platform.
//
// Thread safety: stateless.
#pragma once

#include <string>

namespace pd::utilz {

// The standard data directory of an application: /opt/Halvorn/<slug>.
std::string StandardAppDataDir(const std::string& slug);

}  // namespace pd::utilz
