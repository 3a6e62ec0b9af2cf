// The health gate: where the Connector's Admin UI answers its health route,
// the setup-wizard URLs shown to the user, and the polling loop that waits
// for the service after it was started.
//
// Thread safety: the free functions are stateless; waitHealthy runs on the
// Installer's thread and blocks it for up to the gate's deadline plus one
// probe.
#pragma once

#include <string>
#include <vector>

#include "installer/installer.h"

namespace pd::installer {

inline constexpr int adminUIPort = 8883;

// The health route on the loopback address for the access mode.
std::string healthURL(const AccessMode& access);

// The setup-wizard URLs in display order; never empty.
std::vector<std::string> wizardURLs(const AccessMode& access);
// wizardURLs over a given address list (as NonLoopbackIPs reports it).
std::vector<std::string> wizardURLsFor(const AccessMode& access,
                                       const std::vector<std::string>& ips);

// Probes inst.health every inst.healthInterval until it succeeds or
// inst.healthDeadline has passed; the error wraps the last probe's error.
Status waitHealthy(Installer& inst, const AccessMode& access);

}  // namespace pd::installer
