#include "installer/installer.h"

#include "installer/internal.h"

namespace pd::installer {

const Status ErrAlreadyInstalled = Status::Error("pd-conn is already installed");

std::unique_ptr<Installer> NewWithSys(const Config& cfg, std::shared_ptr<Sys> sys) {
  auto inst = std::make_unique<Installer>();
  inst->cfg = cfg;
  inst->sys = std::move(sys);
  // The stored configuration keeps an absent logger absent; only the run's
  // own logger falls back to discarding.
  inst->log = cfg.Log ? cfg.Log : loglib::NewDiscard();
  Installer* self = inst.get();
  inst->fetch = [self](const Config& c, const std::string& dataDir, FetchedRelease* out) {
    return fetchRelease(*self, c, dataDir, out);
  };
  inst->health = checkHealth;
  inst->selfVerify = verifySelf;
  inst->healthInterval = healthPollInterval;
  inst->healthDeadline = healthPollDeadline;
  return inst;
}

std::unique_ptr<Installer> New(const Config& cfg) { return NewWithSys(cfg, newLinuxSys()); }

void Installer::progress(int step, int total, const std::string& message) {
  // The log entry comes first so the log holds every step, callback or not.
  log->Inf()
      .Svc("installer")
      .Fn("progress")
      .Str("step", Sprintf("%d/%d", step, total))
      .Comment("%s", message)
      .Write();
  if (cfg.Progress) cfg.Progress(step, total, message);
}

std::string Installer::resolveDataDir() {
  if (!cfg.DataDir.empty()) return cfg.DataDir;
  std::string hint;
  if (sys->InstalledDataDirHint(&hint)) return hint;
  return sys->StandardDataDir();
}

}  // namespace pd::installer
