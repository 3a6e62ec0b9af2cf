// File digests and whole-file copies, plus a small streaming SHA-512 for code
// that hashes bytes while moving them elsewhere.
//
// Thread safety: the free functions are stateless. A Sha512 object belongs to
// one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "libs/utilz/status.h"

namespace pd::utilz {

inline constexpr size_t sha512Size = 64;

// Incremental SHA-512 (FIPS 180-4).
class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;

  void Update(const void* data, size_t len);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The 64 raw digest bytes; the object must not be updated afterwards.
  std::string Final();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The 64 raw bytes of the SHA-512 of the file's content, read in 32 KiB
// chunks. Fails with "SHA-512 of <fname> with error: <cause>" when the file
// cannot be opened; a read error is returned as it is.
Status FileSHA512(const std::string& fname, std::string* digest);

// Lower-case hexadecimal of raw bytes.
std::string HexEncode(std::string_view raw);

// Copies `src` over `dst`. A new `dst` gets `perm` (reduced by the umask); an
// existing one is truncated and keeps its permission bits. Not atomic: a
// failure part way leaves `dst` incomplete.
Status CopyFile(const std::string& src, const std::string& dst, mode_t perm);

// Reads a whole file; errors read "open <path>: <reason>" / "read <path>: ...".
Status ReadFileToString(const std::string& path, std::string* out);

}  // namespace pd::utilz
