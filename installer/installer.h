// Installer carries one install or uninstall run of the Storage Connector: the
// run's Config, the platform layer, a logger and the operations a test may
// replace (release download, health probe, self-verification) together with
// the health gate's timing.
//
// Thread safety: an Installer is used from one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/sys.h"
#include "libs/loglib/loglib.h"
#include "libs/utilz/status.h"

namespace pd::installer {

// "local" or "network"; anything but "network" behaves as local.
using AccessMode = std::string;
inline constexpr const char* kAccessLocal = "local";
inline constexpr const char* kAccessNetwork = "network";

// Reports that step `step` of `total` begins.
using ProgressFunc = std::function<void(int step, int total, const std::string& message)>;

struct Config {
  std::string BaseURL;
  std::string Channel;
  std::string PinVersion;
  std::string PackagePath;
  std::string DataDir;
  AccessMode Access;
  bool Purge = false;
  bool SidecarOptional = false;
  ProgressFunc Progress;                 // may be empty
  std::shared_ptr<loglib::Logger> Log;   // may be null
};

struct Result {
  std::string Version;
  std::string DataDir;
  std::vector<std::string> URLs;
  std::string Warning;
};

// What the fetch operation hands back: a verified binary staged on disk, its
// version, and the clean-up that removes whatever was staged.
struct FetchedRelease {
  std::string binary_path;
  std::string version;
  std::function<void()> cleanup;  // never empty after a successful fetch
};

// Sentinel: "pd-conn is already installed".
extern const Status ErrAlreadyInstalled;

inline constexpr int installSteps = 8;
inline constexpr int uninstallSteps = 4;
inline constexpr std::chrono::seconds healthPollInterval{2};
inline constexpr std::chrono::seconds healthPollDeadline{60};
inline constexpr int64_t maxDownloadBytes = 268435456;

class Installer {
 public:
  using FetchFunc =
      std::function<Status(const Config& cfg, const std::string& data_dir, FetchedRelease* out)>;
  using HealthFunc = std::function<Status(const std::string& url)>;
  using SelfVerifyFunc = std::function<Status(bool require_sidecar)>;

  Status Install(Result* out);
  Status Uninstall(Result* out);

  // Replaceable operations and timing; set after construction.
  Config cfg;
  std::shared_ptr<Sys> sys;
  std::shared_ptr<loglib::Logger> log;
  FetchFunc fetch;
  HealthFunc health;
  SelfVerifyFunc selfVerify;
  std::chrono::milliseconds healthInterval = healthPollInterval;
  std::chrono::milliseconds healthDeadline = healthPollDeadline;

  // Internal to the installer subsystem (public so the sequences' helpers and
  // tests can reach them).
  void progress(int step, int total, const std::string& message);
  std::string resolveDataDir();
};

// An Installer over the Linux platform layer.
std::unique_ptr<Installer> New(const Config& cfg);
// An Installer over the given platform layer; never fails.
std::unique_ptr<Installer> NewWithSys(const Config& cfg, std::shared_ptr<Sys> sys);

}  // namespace pd::installer
