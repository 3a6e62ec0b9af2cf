#include "cmd/commands.h"
#include "installer/logger.h"

namespace pd::cmd {

Runtime defaultRuntime() {
  Runtime rt;
  rt.newLogger = installer::NewFileLogger;
  rt.install = [](const installer::Config& cfg, installer::Result* out) {
    return installer::New(cfg)->Install(out);
  };
  rt.uninstall = [](const installer::Config& cfg, installer::Result* out) {
    return installer::New(cfg)->Uninstall(out);
  };
  return rt;
}

installer::ProgressFunc progressPrinter(std::FILE* out) {
  return [out](int step, int total, const std::string& message) {
    std::fprintf(out, "[%d/%d] %s\n", step, total, message.c_str());
    std::fflush(out);
  };
}

Status runWithLog(installer::Config cfg, const Runtime& rt, const Runtime::RunFunc& run,
                  installer::Result* result) {
  std::string logDir;
  cfg.Log = rt.newLogger(&logDir);
  cfg.Progress = progressPrinter(rt.console.out);
  Status err = run(cfg, result);
  // The writer chain drains in the background; without closing it, the last
  // entries of the run (often the ones explaining a failure) can be lost when
  // the process exits.
  if (cfg.Log) cfg.Log->Close();
  if (!err.ok() && !logDir.empty()) return Errorf("%w\nThe log is in %s", err, logDir);
  return err;
}

}  // namespace pd::cmd
