/*
 * Produces release artifacts. Signer holds an OpenSSL Ed25519 key and signs byte strings.
 * WritePackage hashes the binary, builds and signs a manifest, and streams a gzip tar through
 * libarchive into a temporary file beside the target, hashing the binary again as it goes.
 * AddToIndex reads and verifies a package, copies it into the bucket, and rewrites the per-name
 * channels.json and its signature. Every output file goes through PendingFile: it is written under
 * a temporary name in the target's folder and renamed into place only once complete.
 */
#include "libs/utilz/relz/publish.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "libs/utilz/ed25519sig.h"
#include "libs/utilz/filehash.h"
#include "libs/utilz/relz/index.h"

namespace pd::relz {

namespace {

// Takes the oldest queued OpenSSL error and drops the rest. If the queue was empty, the text is
// "unknown error".
std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + (e != 0 ? buf : "unknown error");
}

// Closes a file descriptor and removes a half-written file unless told the
// file is complete.
class PendingFile {
 public:
  // Any file not committed is closed and deleted, so an early return anywhere leaves no partial
  // file behind.
  ~PendingFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  Status Commit(const std::string& target) {
    // fd is cleared before fsync and close so the destructor does not close it a second time. path
    // stays set until the rename succeeds, so a failed commit still deletes the temporary file.
    int f = fd;
    fd = -1;
    if (::fsync(f) != 0 || ::close(f) != 0) return PathError("close", path, errno);
    // The data is synced before the rename, so the target name only ever points at complete
    // contents. Creating the file beside the target keeps the rename on one file system.
    if (::rename(path.c_str(), target.c_str()) != 0) return PathError("rename", path, errno);
    path.clear();
    return Status();
  }
  int fd = -1;
  std::string path;
};

// Creates "<target>.tmp-XXXXXX" beside the target.
Status createBeside(const std::string& target, PendingFile* f) {
  std::string tmpl = target + ".tmp-XXXXXX";
  // mkstemp rewrites the X's in place, so tmpl ends up holding the real name. The file starts with
  // mode 0600, which is why callers fchmod before committing.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return PathError("create", tmpl, errno);
  f->fd = fd;
  f->path = tmpl;
  return Status();
}

Status writeWhole(const std::string& target, std::string_view data, mode_t mode) {
  PendingFile f;
  if (Status s = createBeside(target, &f); !s.ok()) return s;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    // Short writes continue from the new offset, and a write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", f.path, errno);
    off += static_cast<size_t>(n);
  }
  if (::fchmod(f.fd, mode) != 0) return PathError("chmod", f.path, errno);
  return f.Commit(target);
}

std::string nowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // Gives UTC time to whole seconds with a literal Z suffix. The 20 characters fit in the 32-byte
  // buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A manifest value that becomes part of an object key must be one plain path
// element.
Status checkKeyPart(std::string_view what, std::string_view v) {
  // Rejects empty values and a leading dot, which also covers "." and "..". Space, control bytes,
  // DEL and both slash kinds are refused anywhere. For example, "1.2.0" passes and "../x" fails;
  // bytes at or above 0x80 pass.
  bool ok = !v.empty() && v[0] != '.';
  for (unsigned char c : v) {
    if (c <= 0x20 || c == '/' || c == '\\' || c == 0x7f) ok = false;
  }
  if (!ok) return Errorf("manifest %s %q cannot be part of an object key", what, v);
  return Status();
}

class ArchiveWriter {
 public:
  ~ArchiveWriter() {
    if (a != nullptr) archive_write_free(a);
  }
  Status err() const {
    const char* m = archive_error_string(a);
    return Status::Error(std::string("write package: ") + (m != nullptr ? m : "unknown error"));
  }
  // Each entry is a regular file owned by names "root", with the given permissions and time. The
  // entry is freed once libarchive has taken the header.
  Status header(const std::string& name, int64_t size, mode_t mode, time_t mtime) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, size);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, mode);
    archive_entry_set_mtime(e, mtime, 0);
    archive_entry_set_uname(e, "root");
    archive_entry_set_gname(e, "root");
    int r = archive_write_header(a, e);
    archive_entry_free(e);
    return r == ARCHIVE_OK ? Status() : err();
  }
  Status data(const char* p, size_t n) {
    // libarchive may accept fewer bytes than offered, so the loop continues from where it stopped.
    // A zero or negative return is treated as an error.
    while (n > 0) {
      la_ssize_t w = archive_write_data(a, p, n);
      if (w <= 0) return err();
      p += w;
      n -= static_cast<size_t>(w);
    }
    return Status();
  }
  archive* a = archive_write_new();
};

}  // namespace

struct Signer::Key {
  EVP_PKEY* pkey = nullptr;
  // The key is released with its holder; EVP_PKEY_free does nothing for a null key.
  ~Key() { EVP_PKEY_free(pkey); }
};

Signer::Signer(std::unique_ptr<Key> key) : key_(std::move(key)) {}
Signer::~Signer() = default;

Status Signer::Generate(std::unique_ptr<Signer>* out) {
  auto key = std::make_unique<Key>();
  key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key->pkey == nullptr) return Status::Error(opensslError("generate ed25519 key"));
  out->reset(new Signer(std::move(key)));
  return Status();
}

Status Signer::Load(const std::string& path, std::unique_ptr<Signer>* out) {
  std::string pem;
  if (Status s = utilz::ReadFileToString(path, &pem); !s.ok()) return s;
  // The PEM is parsed from an in-memory copy, which is wiped right after parsing whether or not a
  // key was found.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  auto key = std::make_unique<Key>();
  key->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (key->pkey == nullptr) {
    // Parse errors are cleared from the OpenSSL queue so they do not show up in a later
    // opensslError message.
    ERR_clear_error();
    return Errorf("read private key %s: not a PEM private key", path);
  }
  // A valid PEM key of another algorithm is refused here, and the Key destructor frees it on
  // return.
  if (EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519) {
    return Errorf("read private key %s: not an Ed25519 key", path);
  }
  out->reset(new Signer(std::move(key)));
  return Status();
}

Status Signer::WritePrivateKey(const std::string& path) const {
  // O_EXCL makes an existing file an error instead of replacing it. The 0600 mode is still reduced
  // by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("create", path, errno);
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    ::unlink(path.c_str());
    return PathError("fdopen", path, errno);
  }
  bool ok = PEM_write_PKCS8PrivateKey(f, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Each step is evaluated before `&& ok`, so flush, sync and fclose all run even after an earlier
  // failure; fclose also closes fd. Any failure removes the file.
  ok = (std::fflush(f) == 0) && ok;
  ok = (::fsync(fd) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return Status::Error(opensslError("write private key " + path));
  }
  return Status();
}

std::string Signer::PublicKeyB64() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  // Failure gives an empty string, not a Status. For an Ed25519 key the 32 raw bytes encode to 44
  // base64 characters.
  if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &len) != 1) {
    ERR_clear_error();
    return "";
  }
  return utilz::EncodeBase64(std::string_view(reinterpret_cast<char*>(raw), len));
}

Status Signer::Sign(std::string_view message, std::string* sig) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[64];
  size_t len = sizeof out;
  // With no digest given, OpenSSL signs the message directly (pure Ed25519) through the one-shot
  // EVP_DigestSign; the 64-byte buffer fits the signature.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, out, &len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Status::Error(opensslError("sign"));
  sig->assign(reinterpret_cast<char*>(out), len);
  return Status();
}

Status Signer::SignFile(const std::string& path, std::string* sig) const {
  std::string digest;
  // The message signed is the raw SHA-512 digest, not the file's contents.
  if (Status s = utilz::FileSHA512(path, &digest); !s.ok()) return s;
  return Sign(digest, sig);
}

std::string EncodeManifest(const Manifest& m) {
  // ordered_json keeps insertion order, and the output is signed byte for byte, so changing member
  // order, indentation or the final newline changes every signature.
  nlohmann::ordered_json j;
  j["name"] = m.Name;
  j["version"] = m.Version;
  j["goos"] = m.Goos;
  j["goarch"] = m.Goarch;
  j["sha512"] = m.Sha512;
  return j.dump(2) + "\n";
}

Status WritePackage(const Signer& signer, const std::string& binaryPath,
                    const std::string& binaryName, Manifest m, const std::string& out) {
  // The entry name ends up as a path wherever the package is unpacked by
  // hand, so it must be a single plain name.
  if (Status s = checkKeyPart("name", binaryName); !s.ok()) return s;
  std::string digest;
  // The manifest digest comes from this first pass over the file. The copy loop below hashes the
  // same file again to detect any change in between.
  if (Status s = utilz::FileSHA512(binaryPath, &digest); !s.ok()) return s;
  m.Sha512 = utilz::HexEncode(digest);
  std::string manifest = EncodeManifest(m), sig;
  if (Status s = signer.Sign(manifest, &sig); !s.ok()) return s;

  int in = ::open(binaryPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PathError("open", binaryPath, errno);
  struct stat st;
  // Its size, taken once here, is written into the tar header, and the archive data must match
  // that count exactly.
  if (::fstat(in, &st) != 0) {
    Status s = PathError("stat", binaryPath, errno);
    ::close(in);
    return s;
  }
  PendingFile pkg;
  Status s = createBeside(out, &pkg);
  ArchiveWriter w;
  time_t now = std::time(nullptr);
  if (s.ok() && (archive_write_set_format_pax_restricted(w.a) != ARCHIVE_OK ||
                 archive_write_add_filter_gzip(w.a) != ARCHIVE_OK ||
                 archive_write_open_fd(w.a, pkg.fd) != ARCHIVE_OK)) {
    s = w.err();
  }
  // Each step runs only if every earlier one succeeded. The entry order is manifest.json,
  // manifest.sig, then the binary, all stamped with the same time.
  if (s.ok()) s = w.header("manifest.json", static_cast<int64_t>(manifest.size()), 0644, now);
  if (s.ok()) s = w.data(manifest.data(), manifest.size());
  if (s.ok()) s = w.header("manifest.sig", static_cast<int64_t>(sig.size()), 0644, now);
  if (s.ok()) s = w.data(sig.data(), sig.size());
  if (s.ok()) s = w.header(binaryName, st.st_size, 0755, now);
  // The binary is hashed again as it is written so the manifest is known to
  // describe exactly the bytes in the archive.
  utilz::Sha512 h;
  int64_t written = 0;
  std::vector<char> buf(256 * 1024);
  // Reads stop at the stat size, so bytes added to the file later are ignored. A file that got
  // shorter hits n == 0 and fails.
  while (s.ok() && written < st.st_size) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) s = PathError("read", binaryPath, errno);
    if (n == 0) s = Errorf("%s changed while it was packed", binaryPath);
    if (!s.ok()) break;
    // Caps the last chunk at the remaining size. For example, with a 300 KiB file and 256 KiB
    // reads, the second read may return more, but only 44 KiB is taken.
    size_t take = static_cast<size_t>(std::min<int64_t>(n, st.st_size - written));
    h.Update(buf.data(), take);
    s = w.data(buf.data(), take);
    written += static_cast<int64_t>(take);
  }
  ::close(in);
  // A file whose bytes changed without a change in size is caught here, because the second hash
  // differs from the signed one.
  if (s.ok() && h.Final() != digest) s = Errorf("%s changed while it was packed", binaryPath);
  // Closing the archive writes out the gzip trailer through pkg.fd, so it must come before chmod
  // and commit.
  if (s.ok() && archive_write_close(w.a) != ARCHIVE_OK) s = w.err();
  if (s.ok() && ::fchmod(pkg.fd, 0644) != 0) s = PathError("chmod", pkg.path, errno);
  if (s.ok()) s = pkg.Commit(out);
  return s;
}

Status AddToIndex(const Signer& signer, const std::string& bucketDir, const std::string& channel,
                  const std::string& pkgPath, std::string* key) {
  if (channel.empty()) return Status::Error("channel name is empty");
  Manifest m;
  // The manifest is read before verification only to learn the name. Its fields are checked as
  // path elements before any path is built from them.
  if (Status s = peekManifest(pkgPath, &m); !s.ok()) return s;
  for (auto [what, v] : {std::pair<const char*, const std::string*>{"name", &m.Name},
                         {"version", &m.Version},
                         {"goos", &m.Goos},
                         {"goarch", &m.Goarch}}) {
    if (Status s = checkKeyPart(what, *v); !s.ok()) return s;
  }
  Manifest verified;
  // Only the signer's own public key is offered, so a package signed by any other key is rejected.
  if (Status s = VerifyPackageFile(pkgPath, m.Name, {signer.PublicKeyB64()}, &verified); !s.ok()) {
    return s;
  }
  std::string digest;
  if (Status s = utilz::FileSHA512(pkgPath, &digest); !s.ok()) return s;

  // For example, name "pd", version "1.2.0", goos "linux" and goarch "amd64" give
  // "pd/1.2.0/pd_1.2.0_linux_amd64.tar.gz".
  std::string objKey = m.Name + "/" + m.Version + "/" + m.Name + "_" + m.Version + "_" + m.Goos +
                       "_" + m.Goarch + ".tar.gz";
  std::string folder = bucketDir + "/" + m.Name + "/" + m.Version;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Errorf("create %s: %s", folder, ec.message());
  {
    PendingFile copy;
    std::string target = bucketDir + "/" + objKey;
    if (Status s = createBeside(target, &copy); !s.ok()) return s;
    if (Status s = utilz::CopyFile(pkgPath, copy.path, 0644); !s.ok()) return s;
    if (::fchmod(copy.fd, 0644) != 0) return PathError("chmod", copy.path, errno);
    if (Status s = copy.Commit(target); !s.ok()) return s;
  }

  std::string indexPath = bucketDir + "/" + m.Name + "/channels.json";
  nlohmann::ordered_json index;
  std::string existing;
  // An unreadable or malformed index stops the update. Only a missing file (ENOENT) starts a fresh
  // index carrying the current format version.
  if (Status s = utilz::ReadFileToString(indexPath, &existing); s.ok()) {
    try {
      index = nlohmann::ordered_json::parse(existing);
    } catch (const std::exception& e) {
      return Errorf("read %s: %s", indexPath, e.what());
    }
    if (!index.is_object() || (index.contains("channels") && !index["channels"].is_object())) {
      return Errorf("read %s: not a channel index", indexPath);
    }
    // A missing formatVersion counts as 0.
    if (index.value("formatVersion", 0) != IndexFormatVersion) {
      return Errorf("read %s: unsupported format version", indexPath);
    }
  } else if (!IsErrno(s, ENOENT)) {
    return s;
  } else {
    index["formatVersion"] = IndexFormatVersion;
  }
  index["publishedOn"] = nowRfc3339();
  // operator[] creates "channels" and the channel entry when absent. A channel value that is not
  // an array is replaced by an empty one.
  nlohmann::ordered_json& releases = index["channels"][channel];
  if (!releases.is_array()) releases = nlohmann::ordered_json::array();
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  kept.push_back({{"name", m.Name},
                  {"version", m.Version},
                  {"goos", m.Goos},
                  {"goarch", m.Goarch},
                  {"key", objKey},
                  {"sha512", utilz::HexEncode(digest)}});
  // Publishing the same release again replaces its old entry.
  for (auto& e : releases) {
    // Entries are matched on version, goos and goarch only. The new entry goes first, and the
    // other entries, including ones that are not objects, keep their order after it.
    bool same = e.is_object() && e.value("version", "") == m.Version &&
                e.value("goos", "") == m.Goos && e.value("goarch", "") == m.Goarch;
    if (!same) kept.push_back(e);
  }
  releases = std::move(kept);

  // The exact bytes written are the bytes signed. The index is written before its signature, each
  // file replaced as a whole.
  std::string text = index.dump(2) + "\n", sig;
  if (Status s = signer.Sign(text, &sig); !s.ok()) return s;
  if (Status s = writeWhole(indexPath, text, 0644); !s.ok()) return s;
  if (Status s = writeWhole(bucketDir + "/" + m.Name + "/channels.sig", sig, 0644); !s.ok()) {
    return s;
  }
  *key = objKey;
  return Status();
}

}  // namespace pd::relz
