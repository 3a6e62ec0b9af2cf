#include "libs/utilz/relz/tempfile.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pd::relz {

namespace {

std::string randomPart() {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The name only has to be fresh; O_EXCL guards against collisions.
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  uint64_t v = 0;
  std::memcpy(&v, raw, sizeof v);
  return std::to_string(v % 10000000000ULL);
}

}  // namespace

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? t : "/tmp";
}

Status CreateTemp(const std::string& pattern, int* fd, std::string* path) {
  if (pattern.find('/') != std::string::npos) {
    return Errorf("pattern contains path separator: %q", pattern);
  }
  std::string prefix = pattern, suffix;
  if (size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string dir = TempDir();
  if (dir.back() != '/') dir += '/';
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = dir + prefix + randomPart() + suffix;
    int f = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      *fd = f;
      *path = name;
      return Status();
    }
    if (errno != EEXIST) return PathError("open", name, errno);
  }
  return Errorf("create temporary file %s: too many attempts", dir + pattern);
}

}  // namespace pd::relz
