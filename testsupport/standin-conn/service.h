// How the stand-in registers, starts and removes "its service". The
// standalone backend (the default) needs no service manager: it writes the
// unit file, runs the Admin UI as a daemon of its own and stops it by the PID
// it recorded. The systemd backend (PD_STANDIN_MODE=systemd) hands the same
// steps to the real service manager; the unit's ExecStart= runs "serve".
//
// Thread safety: none needed (one short-lived process per invocation).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "testsupport/standin-conn/state.h"

namespace standin {

inline constexpr const char* kUnitPath = "/etc/systemd/system/pd-conn.service";
inline constexpr const char* kDefaultDataDir = "/opt/Halvorn/pd-conn";

// Each step returns the process exit status of the invocation.
class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;
  virtual int Install(const std::optional<std::string>& datadir) = 0;
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual int Remove() = 0;
};

// The backend PD_STANDIN_MODE names ("standalone" when unset); null for an
// unknown mode.
std::unique_ptr<ServiceBackend> NewServiceBackend(const State& state);

// The unit file text for the binary at `exe`, naming `datadir` when given.
std::string UnitText(const std::string& exe, const std::optional<std::string>& datadir,
                     const State& state);

// Whether "config web" asked for https.
bool WebUsesTls(const State& state);

// Runs the Admin UI in the foreground (the unit's ExecStart= command).
int ServeForeground(const State& state);

}  // namespace standin
