// Release packages: a gzip-compressed tar archive holding "manifest.json",
// its detached Ed25519 signature "manifest.sig" and the program binary.
// OpenPackage checks structure and sizes and stages the binary in a private
// temporary file; a Verifier then decides whether the package is genuine.
//
// Thread safety: a Package is used by one caller at a time. Verifiers are
// immutable and may be shared. Concurrent opens of one file are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utilz/status.h"

namespace pd::relz {

inline constexpr int64_t maxMetaEntryBytes = 1048576;
inline constexpr int64_t maxBinaryBytes = 536870912;

// The decoded "manifest.json".
struct Manifest {
  std::string Name;
  std::string Version;
  std::string Goos;
  std::string Goarch;
  std::string Sha512;  // hex digest of the binary entry, either letter case
};

// Decodes manifest JSON (member names in any letter case, unknown members
// ignored, non-string members an error).
Status DecodeManifest(std::string_view bytes, Manifest* out);

// An opened package. It owns its staged binary: Close() (also run by the
// destructor) deletes it. To hand the binary on, keep the Package alive, for
// instance in a shared_ptr that the clean-up function captures.
class Package {
 public:
  Package() = default;
  ~Package() { Close(); }
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  const relz::Manifest& Manifest() const { return manifest_; }
  // The manifest entry's bytes exactly as stored; the signature covers these.
  const std::string& manifestBytes() const { return manifestBytes_; }
  // The signature entry's bytes exactly as stored.
  const std::string& sigBytes() const { return sigBytes_; }
  // The staged binary (mode 0600); empty after Close().
  const std::string& BinaryPath() const { return binaryPath_; }

  // Deletes the staged binary, ignoring a failure to delete; idempotent.
  void Close();

  // Internal: the raw SHA-512 of the binary as it was staged, when the open
  // was asked to compute it; empty otherwise.
  const std::string& stagedDigest() const { return stagedDigest_; }

 private:
  friend class PackageReader;

  bool hasManifest_ = false;
  relz::Manifest manifest_;
  std::string manifestBytes_;
  std::string sigBytes_;
  std::string binaryPath_;
  std::string stagedDigest_;
};

// Reads the package at `path` and stages the entry named exactly
// `binaryName`. On failure *out is untouched and no temporary file remains.
Status OpenPackage(const std::string& path, const std::string& binaryName,
                   std::unique_ptr<Package>* out);

// Package verification: a valid manifest signature, then the staged binary's
// SHA-512 against the manifest.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Status Verify(const Package& p) const = 0;
};

// A verifier trying `pubB64` in order (each trimmed, empty ones dropped);
// keys are decoded only when tried.
std::unique_ptr<Verifier> NewEd25519Verifier(const std::vector<std::string>& pubB64);

// Opens, verifies and closes a package; the staged binary is gone when this
// returns, whatever the outcome.
Status VerifyPackageFile(const std::string& pkgPath, const std::string& binaryName,
                         const std::vector<std::string>& keys, relz::Manifest* out);

// Internal; exposed for tests. The caps OpenPackage applies, and whether the
// binary is hashed (on a helper thread) while it is staged.
struct packageOptions {
  int64_t meta = maxMetaEntryBytes;
  int64_t binary = maxBinaryBytes;
  bool hashBinary = false;
};
Status openPackageWithLimits(const std::string& path, const std::string& binaryName,
                             const packageOptions& opts, std::unique_ptr<Package>* out);
// Internal: a computed lower-case hex digest against a published one, which
// may use either letter case (and nothing else: no blanks, no prefix).
bool digestMatches(std::string_view computedHex, std::string_view published);
// Internal: the first manifest of a package, read without staging anything.
Status peekManifest(const std::string& path, relz::Manifest* out);

}  // namespace pd::relz
