/*
 * Opens release packages by streaming a gzip-decompressed tar archive through libarchive in a
 * single pass, giving each entry a role by its name: manifest (decoded into a Manifest),
 * signature, or binary (copied into a temporary file). PackageReader fills a Package through
 * friendship, and openPackageWithLimits hands that Package out only when all three roles were
 * filled; otherwise the Package's destructor deletes any staged file. PackageVerifier then checks
 * the signature over the stored manifest bytes and compares the binary's SHA-512 against the
 * manifest's hex digest. That digest is either taken during staging or read back from the staged
 * file.
 */
#include "libs/utilz/relz/relz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/utilz/ed25519sig.h"
#include "libs/utilz/filehash.h"
#include "libs/utilz/relz/asynchash.h"
#include "libs/utilz/relz/gzipreader.h"
#include "libs/utilz/relz/jsondecode.h"
#include "libs/utilz/relz/keys.h"
#include "libs/utilz/relz/tempfile.h"

namespace pd::relz {

namespace {

// Size of both the decompressed buffer handed to libarchive and the buffer used to drain entry
// data.
constexpr size_t kChunk = 256 * 1024;
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kSigName = "manifest.sig";

class ManifestTarget final : public JsonStructTarget {
 public:
  // The description passed here appears in type errors, e.g. "cannot decode array into value of
  // type Manifest".
  explicit ManifestTarget(Manifest* m) : JsonStructTarget("value of type Manifest"), m_(m) {}

  // Returns a string target bound to the matching Manifest field; keys matching no field get
  // nullptr, which the decoding tests show are skipped whatever their shape.
  std::unique_ptr<JsonTarget> Member(std::string_view key) override {
    struct Field {
      const char* name;
      std::string Manifest::*member;
    };
    static const Field kFields[] = {{"name", &Manifest::Name},
                                    {"version", &Manifest::Version},
                                    {"goos", &Manifest::Goos},
                                    {"goarch", &Manifest::Goarch},
                                    {"sha512", &Manifest::Sha512}};
    for (const auto& f : kFields) {
      // JsonKeyMatches lets keys such as "NAME" or "goOS" fill Name and Goos, as the decoding test
      // shows.
      if (JsonKeyMatches(key, f.name)) {
        return std::make_unique<JsonStringTarget>(
            std::string("Manifest field \"") + f.name + "\" of type string", &(m_->*f.member));
      }
    }
    return nullptr;
  }

 private:
  Manifest* m_;
};

// Loops because write may accept fewer bytes than asked; EINTR retries, and any other error
// returns false with errno intact for the caller's PathError.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The name as stored, from whichever form the tar reader could produce.
std::string storedName(archive_entry* e) {
  if (const char* n = archive_entry_pathname(e)) return n;
  if (const char* n = archive_entry_pathname_utf8(e)) return n;
  return "";
}

}  // namespace

// Decodes into a local Manifest so *out is left untouched when decoding fails part way.
Status DecodeManifest(std::string_view bytes, Manifest* out) {
  Manifest m;
  ManifestTarget target(&m);
  if (Status s = DecodeJson(bytes, &target); !s.ok()) return s;
  *out = std::move(m);
  return Status();
}

// An empty path means never staged or already closed, so repeated calls and the destructor's call
// are harmless.
void Package::Close() {
  if (binaryPath_.empty()) return;
  ::unlink(binaryPath_.c_str());
  binaryPath_.clear();
}

// One pass over a package file: gzip under libarchive's tar reader.
class PackageReader {
 public:
  // pkg must outlive the reader, which writes its results straight into the Package's private
  // fields.
  PackageReader(const packageOptions& opts, Package* pkg) : opts_(opts), pkg_(pkg) {}

  // Stops at the first manifest and stages nothing.
  void ManifestOnly() { manifestOnly_ = true; }

  // Runs on every exit from Run, so Run's early error returns need no clean-up of their own.
  ~PackageReader() {
    if (ar_ != nullptr) archive_read_free(ar_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Each entry's role is chosen by its name with at most one leading "./" removed, so
  // "./manifest.json" counts but "././manifest.json" or "dir/manifest.json" do not. Entries with
  // any other name are skipped without their data being read or written anywhere. The first
  // failure stops the walk and is wrapped with the entry's name as stored.
  Status Run(const std::string& path, const std::string& binaryName) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Errorf("open package: %w", PathError("open", path, errno));
    if (Status s = gz_.Open(fd_); !s.ok()) return Errorf("open package gzip: %w", s);

    ar_ = archive_read_new();
    if (ar_ == nullptr) return Status::Error("read package: out of memory");
    archive_read_support_format_tar(ar_);
    // An empty stream is an empty archive, not an unknown format.
    archive_read_support_format_empty(ar_);
    if (archive_read_open(ar_, this, nullptr, &PackageReader::readCallback, nullptr) !=
        ARCHIVE_OK) {
      return Errorf("read package: %w", tarError());
    }

    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(ar_, &entry);
      if (r == ARCHIVE_EOF) break;
      // ARCHIVE_WARN headers are accepted; only worse results abort the read.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Errorf("read package: %w", tarError());
      std::string stored = storedName(entry);
      std::string_view name = stored;
      if (name.substr(0, 2) == "./") name.remove_prefix(2);
      Status cause;
      if (name == kManifestName) {
        cause = readManifest();
        // In manifest-only mode a successful first manifest ends the run here, before the
        // completeness check.
        if (cause.ok() && manifestOnly_) return Status();
      } else if (manifestOnly_) {
        continue;
      } else if (name == kSigName) {
        cause = readSignature();
      } else if (name == binaryName) {
        cause = extractBinary(binaryName);
      }
      if (!cause.ok()) return Errorf("read package entry %q: %w", stored, cause);
    }
    // Also reached in manifest-only mode when no manifest appeared, which then fails here. A
    // zero-byte signature leaves sigBytes_ empty, so it does not count as present.
    if (!pkg_->hasManifest_ || pkg_->sigBytes_.empty() || pkg_->binaryPath_.empty()) {
      return Status::Error("package is missing the manifest, signature, or binary");
    }
    return Status();
  }

 private:
  // libarchive pulls decompressed data through this callback, up to kChunk bytes per call into
  // inflated_, which must not be reused until the next call. A gzip failure is kept in streamErr_
  // so tarError reports it instead of libarchive's generic message.
  static la_ssize_t readCallback(archive* a, void* self, const void** buf) {
    auto* r = static_cast<PackageReader*>(self);
    size_t n = 0;
    if (Status s = r->gz_.Read(r->inflated_.data(), r->inflated_.size(), &n); !s.ok()) {
      r->streamErr_ = s;
      archive_set_error(a, EIO, "%s", s.message().c_str());
      return -1;
    }
    *buf = r->inflated_.data();
    return static_cast<la_ssize_t>(n);
  }

  // The decompression error when there was one (it is the real cause), else
  // the tar reader's own complaint.
  Status tarError() const {
    if (!streamErr_.ok()) return streamErr_;
    const char* msg = archive_error_string(ar_);
    return Status::Error(msg != nullptr ? msg : "tar read error");
  }

  // Feeds the current entry's data to `sink` in chunks, stopping once more
  // than `limit` bytes have arrived. *total is the number of bytes delivered.
  template <typename Sink>
  Status pump(int64_t limit, int64_t* total, Sink sink) {
    *total = 0;
    while (*total <= limit) {
      // At most one byte beyond the cap is ever requested: with limit 1048576 and 1048576 already
      // delivered, want is 1, and receiving it makes *total 1048577 and ends the loop.
      size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, limit + 1 - *total));
      la_ssize_t n = archive_read_data(ar_, chunk_.data(), want);
      if (n < 0) return tarError();
      if (n == 0) break;
      *total += n;
      if (Status s = sink(chunk_.data(), static_cast<size_t>(n)); !s.ok()) return s;
    }
    return Status();
  }

  Status readEntryCapped(int64_t limit, std::string_view name, std::string* out) {
    std::string data;
    int64_t total;
    Status s = pump(limit, &total, [&](const char* p, size_t n) {
      data.append(p, n);
      return Status();
    });
    if (!s.ok()) return s;
    // Exactly limit bytes passes; only the extra byte pump read past the cap triggers this error.
    if (total > limit) {
      return Errorf("package entry %q exceeds the %d byte limit", name, limit);
    }
    *out = std::move(data);
    return Status();
  }

  Status readManifest() {
    // The duplicate check comes first so a second manifest is rejected before its data is read.
    if (pkg_->hasManifest_) return Status::Error("duplicate entry");
    std::string bytes;
    if (Status s = readEntryCapped(opts_.meta, kManifestName, &bytes); !s.ok()) return s;
    Manifest m;
    if (Status s = DecodeManifest(bytes, &m); !s.ok()) return s;
    // The raw bytes are kept beside the decoded form because the signature covers the stored
    // bytes, not a re-encoding.
    pkg_->manifestBytes_ = std::move(bytes);
    pkg_->manifest_ = std::move(m);
    pkg_->hasManifest_ = true;
    return Status();
  }

  Status readSignature() {
    // Emptiness is the "already seen" flag, which is why a zero-byte signature entry leaves the
    // role open for a later one.
    if (!pkg_->sigBytes_.empty()) return Status::Error("duplicate entry");
    return readEntryCapped(opts_.meta, kSigName, &pkg_->sigBytes_);
  }

  Status extractBinary(const std::string& binaryName) {
    if (!pkg_->binaryPath_.empty()) return Status::Error("duplicate entry");
    int fd;
    std::string path;
    // The test expects names that start with "<binaryName>-upgrade-" and end in ".bin" inside the
    // private temp directory.
    if (Status s = CreateTemp(binaryName + "-upgrade-*.bin", &fd, &path); !s.ok()) return s;
    std::unique_ptr<AsyncSha512> hash;
    // Hashing alongside the copy lets the verifier skip reading the file back; VerifyPackageFile
    // asks for it.
    if (opts_.hashBinary) hash = std::make_unique<AsyncSha512>();
    int64_t total;
    Status s = pump(opts_.binary, &total, [&](const char* p, size_t n) {
      if (hash) hash->Update(p, n);
      return writeAll(fd, p, n) ? Status() : PathError("write", path, errno);
    });
    // Exceeding the cap deletes the partial file below, just as a read or write error does.
    if (s.ok() && total > opts_.binary) {
      s = Errorf("binary entry exceeds the %d byte limit", opts_.binary);
    }
    if (!s.ok()) {
      ::close(fd);
      ::unlink(path.c_str());
      return s;
    }
    // A failing close can mean unwritten data, so the file is discarded as well.
    if (::close(fd) != 0) {
      Status closeErr = PathError("close", path, errno);
      ::unlink(path.c_str());
      return closeErr;
    }
    // Set only after a clean close, so binaryPath_ never names a partly written file.
    pkg_->binaryPath_ = std::move(path);
    if (hash) pkg_->stagedDigest_ = hash->Final();
    return Status();
  }

  const packageOptions opts_;
  Package* pkg_;
  bool manifestOnly_ = false;
  int fd_ = -1;
  GzipReader gz_;
  archive* ar_ = nullptr;
  // Separate from chunk_ because libarchive may still hold inflated_ between callback calls while
  // entry data is copied out through chunk_.
  std::vector<char> inflated_ = std::vector<char>(kChunk);
  std::vector<char> chunk_ = std::vector<char>(kChunk);
  Status streamErr_;
};

Status openPackageWithLimits(const std::string& path, const std::string& binaryName,
                             const packageOptions& opts, std::unique_ptr<Package>* out) {
  auto pkg = std::make_unique<Package>();
  Status s;
  {
    // The scope frees the archive and closes the package descriptor before pkg is handed out or
    // destroyed.
    PackageReader reader(opts, pkg.get());
    s = reader.Run(path, binaryName);
  }
  if (!s.ok()) return s;  // pkg's destructor deletes a staged binary
  *out = std::move(pkg);
  return Status();
}

Status OpenPackage(const std::string& path, const std::string& binaryName,
                   std::unique_ptr<Package>* out) {
  return openPackageWithLimits(path, binaryName, packageOptions{}, out);
}

// No binary is ever staged here, so the local Package's destructor has nothing to delete.
Status peekManifest(const std::string& path, Manifest* out) {
  Package pkg;
  PackageReader reader(packageOptions{}, &pkg);
  reader.ManifestOnly();
  if (Status s = reader.Run(path, ""); !s.ok()) return s;
  *out = pkg.Manifest();
  return Status();
}

// Only upper-case ASCII in published is folded, so computedHex must already be lower case: "AB"
// matches "ab", but a trailing blank or a "sha512:" prefix fails the length check.
bool digestMatches(std::string_view computedHex, std::string_view published) {
  if (computedHex.size() != published.size()) return false;
  for (size_t i = 0; i < published.size(); ++i) {
    char c = published[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != computedHex[i]) return false;
  }
  return true;
}

namespace {

class PackageVerifier final : public Verifier {
 public:
  explicit PackageVerifier(std::vector<std::string> pubs) : pubs_(std::move(pubs)) {}

  // The signature is checked first, so a badly signed package never causes the binary to be read.
  Status Verify(const Package& p) const override {
    if (Status s = verifyWithKeyset(pubs_, p.manifestBytes(), p.sigBytes()); !s.ok()) {
      return Errorf("manifest signature is not valid: %w", s);
    }
    // A digest taken while the binary was staged spares reading it back.
    std::string digest = p.stagedDigest();
    if (digest.empty()) {
      if (Status s = utilz::FileSHA512(p.BinaryPath(), &digest); !s.ok()) {
        return Errorf("hash staged binary: %w", s);
      }
    }
    std::string got = utilz::HexEncode(digest);
    if (!digestMatches(got, p.Manifest().Sha512)) {
      return Errorf("binary sha512 %s does not match the signed manifest %s", got,
                    p.Manifest().Sha512);
    }
    return Status();
  }

 private:
  const std::vector<std::string> pubs_;
};

}  // namespace

// When every key is blank, the list ends up empty and verification reports that no release public
// key is configured, as the tests show.
std::unique_ptr<Verifier> NewEd25519Verifier(const std::vector<std::string>& pubB64) {
  std::vector<std::string> pubs;
  for (const auto& k : pubB64) {
    std::string_view key = trimSpace(k);
    if (!key.empty()) pubs.emplace_back(key);
  }
  return std::make_unique<PackageVerifier>(std::move(pubs));
}

Status VerifyPackageFile(const std::string& pkgPath, const std::string& binaryName,
                         const std::vector<std::string>& keys, Manifest* out) {
  std::unique_ptr<Package> pkg;
  packageOptions opts;
  // Hashing while staging spares Verify a second read of the binary.
  opts.hashBinary = true;
  if (Status s = openPackageWithLimits(pkgPath, binaryName, opts, &pkg); !s.ok()) return s;
  Status s = NewEd25519Verifier(keys)->Verify(*pkg);
  // Closed before the result is checked, so the staged file is gone whether verification passed or
  // not; the manifest stays readable.
  pkg->Close();
  if (!s.ok()) return Errorf("verify fetched package: %w", s);
  *out = pkg->Manifest();
  return Status();
}

}  // namespace pd::relz
