// The Linux/systemd platform layer: posixSys plus detecting the installed
// service, reading the data directory it was registered with, and removing
// the service through systemctl when the Connector cannot do it itself.
//
// Thread safety: stateless; instances may be shared and copied freely.
#pragma once

#include <string>

#include "installer/os_posix.h"

namespace pd::installer {

inline constexpr const char* serviceUnitPath = "/etc/systemd/system/pd-conn.service";
inline constexpr const char* serviceName = "pd-conn";

class linuxSys : public posixSys {
 public:
  Status DirectServiceCleanup() override;
  bool InstalledDataDirHint(std::string* dir) override;
  bool ServiceExists() override;
};

}  // namespace pd::installer
