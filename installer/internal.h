// Operations of the installer subsystem that the Installer binds as its
// default fetch, health probe and self-verification, and the Linux platform
// layer that New() puts it over.
#pragma once

#include <memory>
#include <string>

#include "installer/installer.h"
#include "installer/sys.h"

namespace pd::installer {

// The Linux/systemd platform layer (stateless).
std::shared_ptr<Sys> newLinuxSys();

// Release acquisition: a verified Connector binary staged in TMPDIR.
Status fetchRelease(Installer& inst, const Config& cfg, const std::string& data_dir,
                    FetchedRelease* out);

// One probe of the Admin UI health route.
Status checkHealth(const std::string& url);

// Proves the running installer genuine from its signature sidecar.
Status verifySelf(bool require_sidecar);

}  // namespace pd::installer
