/*
 * Hashes, hex-encodes, copies and reads files through raw POSIX descriptors in 32 KiB chunks.
 * Sha512 wraps an OpenSSL digest context that Update feeds and Final finishes, and FileSHA512
 * streams a file through it. Reads and writes retry on EINTR, and FdCloser closes each descriptor
 * on every return path.
 */
#include "libs/utilz/filehash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pd::utilz {

namespace {

constexpr size_t kChunk = 32 * 1024;

// Closes a descriptor on scope exit; close errors on read-only files do not
// matter to any caller here.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns the bytes read, 0 at end of file, or -1 with errno set for any error other than EINTR.
ssize_t readRetry(int fd, void* buf, size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Loops over short writes; an error names the destination path.
Status writeAll(int fd, const char* p, size_t len, const std::string& path) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Status();
}

}  // namespace

struct Sha512::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha512::Sha512() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  // Allocation or initialisation failure here means the crypto library is
  // unusable; nothing sensible can continue.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha512(), nullptr) != 1) std::abort();
}

Sha512::~Sha512() { EVP_MD_CTX_free(ctx_->md); }

void Sha512::Update(const void* data, size_t len) {
  // Zero-length input is skipped, since it would not change the digest.
  if (len > 0) EVP_DigestUpdate(ctx_->md, data, len);
}

std::string Sha512::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, out, &n);
  // n is the digest size, which is 64 bytes for SHA-512.
  return std::string(reinterpret_cast<char*>(out), n);
}

Status FileSHA512(const std::string& fname, std::string* digest) {
  int fd = ::open(fname.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An open failure is wrapped with the file name, while read failures below are returned
    // unwrapped.
    return Errorf("SHA-512 of %s with error: %w", fname, PathError("open", fname, errno));
  }
  FdCloser closer{fd};
  Sha512 h;
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = readRetry(fd, buf.data(), buf.size());
    if (n < 0) return PathError("read", fname, errno);
    // An empty file breaks out at once and yields the digest of no input.
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  *digest = h.Final();
  return Status();
}

std::string HexEncode(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    // High nibble first, so byte 0xfb gives "fb".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

Status CopyFile(const std::string& src, const std::string& dst, mode_t perm) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", src, errno);
  FdCloser in_closer{in};
  // Read the first chunk before touching dst so an unreadable source (a
  // directory, say) leaves the target alone.
  std::vector<char> buf(kChunk);
  ssize_t n = readRetry(in, buf.data(), buf.size());
  if (n < 0) return PathError("read", src, errno);
  // An existing dst is truncated; perm applies only when the file is created, and is reduced by
  // the umask.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (out < 0) return PathError("open", dst, errno);
  FdCloser out_closer{out};
  // An empty source leaves an empty dst, and a failure partway through leaves dst partly written.
  while (n > 0) {
    if (Status s = writeAll(out, buf.data(), static_cast<size_t>(n), dst); !s.ok()) return s;
    n = readRetry(in, buf.data(), buf.size());
    if (n < 0) return PathError("read", src, errno);
  }
  // Disarms the closer so that close runs once, here, and its error is returned; close can report
  // a write failure deferred until then.
  out_closer.fd = -1;
  if (::close(out) != 0) return PathError("close", dst, errno);
  return Status();
}

Status ReadFileToString(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  FdCloser closer{fd};
  std::string data;
  char buf[kChunk];
  // *out is assigned only after the whole file has been read.
  for (;;) {
    ssize_t n = readRetry(fd, buf, sizeof buf);
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  *out = std::move(data);
  return Status();
}

}  // namespace pd::utilz
