// Verified acquisition of a release as the installer does it: the checked
// download, then the package opened again to stage the binary. Everything is
// removed again before exit.
//
//   relz_acquire BASE_URL PUBKEY [MAX_DOWNLOAD]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "libs/utilz/relz/fetch.h"
#include "libs/utilz/relz/relz.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: relz_acquire BASE_URL PUBKEY [MAX_DOWNLOAD]\n");
    return 2;
  }
  int64_t maxDownload = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 268435456;
  std::string pkgPath;
  const pd::relz::ChannelRelease* rel = nullptr;
  pd::relz::ChannelIndex ci;
  std::function<void()> cleanup;
  pd::Status s =
      pd::relz::FetchReleaseChecked(argv[1], "pd-conn", "stable", "linux", "amd64", "", {argv[2]},
                                    maxDownload, &pkgPath, &rel, &ci, &cleanup);
  if (!s.ok()) {
    std::fprintf(stderr, "relz_acquire: %s\n", s.message().c_str());
    return 1;
  }
  std::unique_ptr<pd::relz::Package> pkg;
  s = pd::relz::OpenPackage(pkgPath, "pd-conn", &pkg);
  cleanup();
  if (!s.ok()) {
    std::fprintf(stderr, "relz_acquire: %s\n", s.message().c_str());
    return 1;
  }
  std::printf("%s %s\n", rel->Version.c_str(), pkg->BinaryPath().c_str());
  return 0;
}
