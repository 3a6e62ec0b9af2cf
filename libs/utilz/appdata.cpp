/*
 * Builds an application's data directory from a fixed base folder plus the slug, with no check on
 * the slug.
 */
#include "libs/utilz/appdata.h"

namespace pd::utilz {

std::string StandardAppDataDir(const std::string& slug) { return "/opt/Halvorn/" + slug; }

}  // namespace pd::utilz
