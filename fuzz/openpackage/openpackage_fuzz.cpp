// Feeds arbitrary bytes to OpenPackage as a package file. Staged binaries go
// to a private directory that is checked to be empty after every input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "libs/utilz/relz/relz.h"

namespace {

std::string workDir;

void removeWorkDir() {
  std::error_code ec;
  std::filesystem::remove_all(workDir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/pdfuzz-pkg-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  workDir = tmpl;
  std::filesystem::create_directory(workDir + "/stage");
  setenv("TMPDIR", (workDir + "/stage").c_str(), 1);
  atexit(removeWorkDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string pkg = workDir + "/input.tgz";
  FILE* f = fopen(pkg.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  // Small caps keep a decompression bomb from eating the run's time.
  pd::relz::packageOptions limits;
  limits.meta = 4096;
  limits.binary = 1 << 20;
  std::unique_ptr<pd::relz::Package> p;
  pd::Status s = pd::relz::openPackageWithLimits(pkg, "pd-conn", limits, &p);
  if (s.ok()) {
    if (p->BinaryPath().empty() || p->sigBytes().empty()) abort();
    p->Close();
  }
  if (!std::filesystem::is_empty(workDir + "/stage")) abort();  // a staged file leaked
  return 0;
}
