/*
 * Places a binary at its install path in one atomic step, and copies the running program, with its
 * signature sidecar when one exists, to a destination. placeBinary creates the parent directories,
 * copies into a fresh staging file beside the target, flushes it, renames it over the target and
 * flushes the directory. The target therefore holds either the old file or the complete new one.
 * copySelfTo resolves its own path and hands it to copyBinaryAndSidecar, which places the binary
 * first and then the sidecar.
 */
#include "installer/placement.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "installer/selfverify.h"
#include "libs/utilz/filehash.h"

namespace pd::installer {

namespace {

constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kSidecarMode = 0644;
constexpr mode_t kDirMode = 0755;

// Owns one descriptor and closes it on scope exit, so every early return releases it; Close lets
// the success path check close's result, after which the destructor skips the -1.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error a delayed write may surface here.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// mkdir -p with kDirMode; existing directories are left as they are.
Status makeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each pass extends path to the next slash: for /a/b the prefixes are /a and then /a/b, since
    // npos takes the whole string; an empty or root prefix is skipped.
    size_t next = dir.find('/', pos + 1);
    path = dir.substr(0, next);
    pos = next;
    if (path.empty() || path == "/") continue;
    // EEXIST is accepted even when the entry is not a directory; the final stat catches that case
    // for dir itself.
    if (::mkdir(path.c_str(), kDirMode) == 0 || errno == EEXIST) continue;
    return PathError("mkdir", path, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return PathError("mkdir", dir, ENOTDIR);
  return {};
}

// Streams src into a newly created dst (exclusive, `mode` less the umask)
// and flushes it to disk.
Status copyToFresh(const std::string& src, const std::string& dst, mode_t mode) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return PathError("open", src, errno);
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) return PathError("open", dst, errno);
  bool use_sendfile = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = -1;
    if (use_sendfile) {
      // sendfile copies inside the kernel, up to 1 GiB per call, from the current offsets; a
      // return of 0 means the input is exhausted.
      n = ::sendfile(out.get(), in.get(), nullptr, 1 << 30);
      // When the file pair does not support sendfile, the copy switches to the read/write loop and
      // stays there.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        use_sendfile = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("write", dst, errno);
      if (n == 0) break;
      continue;
    }
    n = ::read(in.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", src, errno);
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the inner loop resumes at off until the whole
    // chunk is written.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return PathError("write", dst, errno);
      off += w;
    }
  }
  // The data is flushed before the caller renames the file, so the new name cannot point at
  // incomplete content after a crash.
  if (::fsync(out.get()) != 0) return PathError("sync", dst, errno);
  if (out.Close() != 0) return PathError("close", dst, errno);
  return {};
}

Status syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return PathError("sync", dir, errno);
  return {};
}

}  // namespace

Status placeBinary(const std::string& src, const std::string& target) {
  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  // A bare file name has an empty parent, so the current directory is created and flushed instead.
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (Status s = makeDirs(dir); !s.ok()) return Errorf("create %s: %w", dir, s);

  // A staging file left by an earlier run may carry other permission bits;
  // the binary must be created afresh to get its own.
  const std::string staging = target + stagingSuffix;
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) {
    return Errorf("copy binary to %s: %w", staging, PathError("remove", staging, errno));
  }
  // copyToFresh opens with O_EXCL and would fail on a leftover, which is why the staging file was
  // unlinked first.
  if (Status s = copyToFresh(src, staging, kExecutableMode); !s.ok()) {
    return Errorf("copy binary to %s: %w", staging, s);
  }
  // rename swaps the target in one step; on failure the staging file is removed so no partial copy
  // lingers.
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    Status cause = PathError("rename", staging + " " + target, errno);
    ::unlink(staging.c_str());
    return Errorf("activate binary at %s: %w", target, cause);
  }
  // The rename is durable only once the directory is flushed.
  if (Status s = syncDir(dir); !s.ok()) return Errorf("activate binary at %s: %w", target, s);
  return {};
}

Status copyBinaryAndSidecar(const std::string& exe, const std::string& dest_path) {
  if (Status s = placeBinary(exe, dest_path); !s.ok()) return s;
  std::string sidecar;
  bool found = false;
  if (Status s = resolveSidecar(exe, &sidecar, &found); !s.ok()) return s;
  // No sidecar is not an error: the binary alone is placed.
  if (!found) return {};
  // The sidecar goes next to the destination as dest_path plus .sig, after the binary, so a
  // failure here leaves the new binary in place.
  if (Status s = utilz::CopyFile(sidecar, dest_path + ".sig", kSidecarMode); !s.ok()) {
    return Errorf("copy signature sidecar: %w", s);
  }
  return {};
}

Status copySelfTo(const std::string& dest_path) {
  std::string exe;
  if (Status s = selfPath(&exe); !s.ok()) return s;
  return copyBinaryAndSidecar(exe, dest_path);
}

}  // namespace pd::installer
