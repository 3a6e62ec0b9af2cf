// What the logging benchmarks share: a scratch folder, our DstFile logger in
// the benchmarks' configuration, and one line shaped like the installer's.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/loglib/options.h"

namespace bench {

// 5 MiB per file, 5 older files kept.
inline constexpr int64_t kMaxFile = 5 * 1024 * 1024;
inline constexpr int kKeep = 5;

// A fresh folder under $TMPDIR (or /tmp); the caller removes it.
inline std::string scratchDir() {
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/loglib-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  return tmpl;
}

// Our file logger in `dir` with a queue of `queue` lines (0: hand-off) and any
// further options.
inline std::shared_ptr<pd::loglib::Logger> ourLogger(
    const std::string& dir, int queue, std::vector<pd::loglib::LoggerOption> more = {}) {
  pd::loglib::FileOptions fo;
  fo.LogDir = dir;
  fo.MaxFilesToKeep = kKeep;
  fo.MaxSizeInBytes = kMaxFile;
  std::vector<pd::loglib::LoggerOption> opts = {pd::loglib::OptDestination(pd::loglib::DstFile),
                                                pd::loglib::OptFileOptions(fo),
                                                pd::loglib::OptBufferSize(queue)};
  opts.insert(opts.end(), more.begin(), more.end());
  std::shared_ptr<pd::loglib::Logger> log;
  if (!pd::loglib::New("pd-setup", opts, &log).ok()) abort();
  return log;
}

// About 200 bytes once formatted.
inline void ourLine(pd::loglib::Logger& log, int i) {
  log.Inf()
      .Svc("installer")
      .Fn("Install")
      .Str("step", "4/8")
      .Str("path", "/usr/local/bin/pd-conn")
      .Comment("placing binary, attempt %d of the connector release", i)
      .Write();
}

}  // namespace bench
