// Release acquisition for the installer: a verified Connector binary staged
// in the temporary directory, from a local signed package or downloaded from
// the release bucket, with the keys and base URL the installer resolves.
//
// Thread safety: stateless; one fetch per Installer run.
#pragma once

#include <string>
#include <vector>

#include "libs/utilz/status.h"

namespace pd::installer {

inline constexpr const char* baseURLEnv = "PD_SETUP_BASE_URL";
inline constexpr const char* connName = "pd-conn";
inline constexpr const char* defaultChannel = "stable";
inline constexpr const char* machineOS = "linux";
inline constexpr const char* machineArch = "amd64";

// The flag (trimmed), else PD_SETUP_BASE_URL (trimmed), else the built-in
// default. Not checked here: the download vets it.
std::string ResolveBaseURL(const std::string& flag_value);

// Release keys: PD_SETUP_RELEASE_PUBKEY, else release.pub in `data_dir`,
// else the built-in list.
std::vector<std::string> releaseKeys(const std::string& data_dir);

}  // namespace pd::installer
