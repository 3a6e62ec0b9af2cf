// pd-logdemo: writes chain-signed log lines of the installer's shape into a
// folder with the given rotation and retention settings, so the chain, the
// cleaner and pd-logverify can be exercised from the command line.
//
//   pd-logdemo --key-file K --dir D --lines N [--rotate-bytes B] [--keep N]
//              [--gzip] [--threads T] [--anchors FILE]
//
// Each line carries "t" (the writing thread) and "n" (its number within that
// thread), so a reader can tell which lines survived retention.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/loglib/chainverify.h"
#include "libs/loglib/options.h"

namespace {

// Appends each checkpoint as one JSON line; called from the logger's writer
// task and from Close.
class anchorFile {
 public:
  explicit anchorFile(const std::string& path) {
    if (!path.empty()) fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ~anchorFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok(const std::string& path) const { return path.empty() || fd_ >= 0; }
  void add(const pd::loglib::ChainAnchor& a) {
    std::string line = pd::loglib::anchorToJSON(a);
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::cerr << "pd-logdemo: writing a checkpoint failed\n";
    }
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes chain-signed log lines for trying out the chain and retention"};
  std::string keyFile, dir, anchorPath;
  int64_t lines = 0, rotateBytes = 65536;
  int keep = 5, threads = 1;
  bool gzip = false;
  app.add_option("--key-file", keyFile, "file holding the chain secret as raw bytes")->required();
  app.add_option("--dir", dir, "log folder")->required();
  app.add_option("--lines", lines, "number of lines to write")
      ->required()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--rotate-bytes", rotateBytes, "start a new file after this many bytes (0: never)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--keep", keep, "older files to keep")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--gzip", gzip, "compress older files");
  app.add_option("--threads", threads, "writing threads")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_option("--anchors", anchorPath, "append chain checkpoints to this file");
  CLI11_PARSE(app, argc, argv);

  std::string key;
  if (pd::Status s = pd::loglib::readLogFile(keyFile, &key); !s.ok()) {
    std::cerr << "pd-logdemo: key: " << s.message() << "\n";
    return 2;
  }
  anchorFile anchors(anchorPath);
  if (!anchors.ok(anchorPath)) {
    std::cerr << "pd-logdemo: cannot open " << anchorPath << "\n";
    return 2;
  }

  pd::loglib::FileOptions fo;
  fo.LogDir = dir;
  fo.MaxFilesToKeep = keep;
  fo.MaxSizeInBytes = rotateBytes;
  fo.GzipOnRotation = gzip;
  std::shared_ptr<pd::loglib::Logger> log;
  pd::Status s = pd::loglib::New(
      "pd-logdemo",
      {pd::loglib::OptDestination(pd::loglib::DstFile), pd::loglib::OptFileOptions(fo),
       pd::loglib::OptChainSecret(key), pd::loglib::OptChainRequired(true),
       pd::loglib::OptChainAnchorSink(
           [&anchors](const pd::loglib::ChainAnchor& a) { anchors.add(a); })},
      &log);
  if (!s.ok()) {
    std::cerr << "pd-logdemo: " << s.message() << "\n";
    return 2;
  }

  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    int64_t mine = lines / threads + (t < lines % threads ? 1 : 0);
    writers.emplace_back([&log, t, mine] {
      for (int64_t n = 0; n < mine; ++n) {
        log->Inf()
            .Svc("installer")
            .Fn("demo")
            .Num("t", int64_t{t})
            .Num("n", n)
            .Comment("demo line %d of thread %d", n, t)
            .Write();
      }
    });
  }
  for (std::thread& w : writers) w.join();
  s = log->Close();
  if (!s.ok()) {
    std::cerr << "pd-logdemo: " << s.message() << "\n";
    return 1;
  }
  std::cout << "wrote " << lines << " lines to " << dir << "\n";
  return 0;
}
