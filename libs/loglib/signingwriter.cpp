/*
 * Implements the chained signer. Each line's MAC is an HMAC over the line without its closing
 * "}\n" plus the previous line's MAC, and each segment starts from kSegmentStart with a signed SOA
 * line. WriteEntry and WritePrepared both go through write(), which runs writeLocked under mu_ and
 * reports any checkpoint after the lock is released. writeLocked first applies a pending
 * markRotated(): a final checkpoint, the next sequence number, possibly a new key and a new SOA
 * line. Then it signs the entry, reusing a Prepare()d partial hash when its key generation still
 * matches. prepKey_ and keyGen_ mirror hmac_'s key under prepMu_, so Prepare() never needs mu_.
 */
#include "libs/loglib/signingwriter.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <type_traits>

#include "libs/loglib/options.h"

namespace pd::loglib {

namespace {

// Prepare() and writeLocked() move the partial hash state through preparedLine's byte buffer with
// memcpy, which requires the state to fit there and to be trivially copyable.
static_assert(sizeof(chainHMAC::partial) <= sizeof(preparedLine::state));
static_assert(std::is_trivially_copyable_v<chainHMAC::partial>);

// Writes the first 16 bytes as hex, high nibble first: a byte 0xA5 becomes "a5". The result always
// has 32 characters.
std::string hex16(const unsigned char* b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0xF];
  }
  return out;
}

const Status ErrSigning = Status::Error("chain signing: HMAC computation failed");

}  // namespace

// The result is deterministic. The seed is the name followed by the decimal nanoseconds:
// "pd-setup" and 1741079702000000000 give "pd-setup1741079702000000000". The seed is hashed with
// SHA-256 and cut to 16 bytes of hex.
std::string fallbackChainID(std::string_view serviceName, int64_t unixNanos) {
  std::string seed(serviceName);
  seed += std::to_string(unixNanos);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  return hex16(digest);
}

std::string newChainID(std::string_view serviceName) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) == 1) return hex16(b);
  using namespace std::chrono;
  return fallbackChainID(
      serviceName, duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

// chainID_ is initialised from serviceName_, which is declared before it in the class, so
// serviceName_ already holds its value at that point.
signingWriter::signingWriter(std::shared_ptr<EntryWriter> inner, signerOptions opts)
    : inner_(std::move(inner)),
      serviceName_(std::move(opts.serviceName)),
      useLocalTime_(opts.useLocalTime),
      keyForFile_(std::move(opts.keyForFile)),
      anchorSink_(std::move(opts.anchorSink)),
      chainID_(newChainID(serviceName_)) {
  std::string secret = std::move(opts.secret);
  // The key function, asked for sequence 0, overrides the given secret unless it returns an empty
  // string.
  if (keyForFile_) {
    std::string k = keyForFile_(chainID_, 0);
    if (!k.empty()) secret = std::move(k);
  }
  std::lock_guard lock(mu_);
  setKeyLocked(secret);
}

// Runs with mu_ held by the caller and then takes prepMu_, always in that order. Bumping keyGen_
// gives every preparedLine hashed with the old key a stale tag. The constructor always sets a key,
// so keyGen_ is at least 1 and the tag 0 of a failed Prepare never matches.
void signingWriter::setKeyLocked(std::string_view key) {
  hmac_.setKey(key);
  std::lock_guard lock(prepMu_);
  prepKey_ = hmac_;
  ++keyGen_;
}

void signingWriter::resetChain() {
  prevSig_ = kSegmentStart;
  anchoredThrough_ = 0;
}

std::string signingWriter::buildSOALine() {
  auto now = std::chrono::system_clock::now();
  std::string line = soaSignable(chainTimeStamp(now, useLocalTime_), serviceName_, chainID_,
                                 chainSeq_, prevFileSig_);
  macBytes mac{};
  // A failed HMAC leaves a MAC of zeros, which no verifier accepts.
  hmac_.sum(line, prevSig_, &mac);
  prevSig_ = mac;
  lineCount_ = 1;
  if (anchorSink_) first_ = last_ = now;
  appendMACMember(&line, mac);
  return line;
}

void signingWriter::writeSOAToInner() {
  std::lock_guard lock(mu_);
  resetChain();
  std::string soa = buildSOALine();
  (void)inner_->WriteEntry(SeverityInfo, soa);
}

// No checkpoint is made without a sink or before any line. A non-final checkpoint is also skipped
// when no line was added since the previous one, but a final one is produced even then. Example:
// the SOA line plus 3 entries gives LineCount 4, and an immediate second RequestAnchor() returns
// nothing.
signingWriter::checkpoint signingWriter::anchorLocked(bool final) {
  checkpoint cp;
  if (!anchorSink_ || lineCount_ == 0 || (!final && lineCount_ == anchoredThrough_)) return cp;
  anchoredThrough_ = lineCount_;
  cp.due = true;
  cp.anchor = {chainID_, chainSeq_, lineCount_, hexMAC(prevSig_), first_, last_, final};
  return cp;
}

Status signingWriter::writeLocked(Severity level, std::string_view p, const preparedLine* prep,
                                  checkpoint* cp) {
  // A plain load first: the exchange would take the cache line for every line.
  bool expected = true;
  if (rotated_.load(std::memory_order_relaxed) &&
      rotated_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
    *cp = anchorLocked(/*final=*/true);
    prevFileSig_ = hexMAC(prevSig_);
    ++chainSeq_;
    // An empty key from the key function keeps the current key and leaves keyGen_ unchanged.
    if (keyForFile_) {
      std::string k = keyForFile_(chainID_, chainSeq_);
      if (!k.empty()) setKeyLocked(k);
    }
    resetChain();
    std::string soa = buildSOALine();
    // If the SOA line cannot be written, the entry is not written either, although the segment has
    // already advanced.
    if (Status s = inner_->WriteEntry(SeverityInfo, soa); !s.ok()) return s;
  }
  // Lines shorter than "}\n" are passed on without touching prevSig_ or lineCount_.
  if (p.size() < 2) return inner_->WriteEntry(level, p);

  // The body drops the last two bytes, taken to be "}\n"; appendMACMember adds the mac member in
  // their place.
  std::string_view body = p.substr(0, p.size() - 2);
  macBytes mac;
  bool signedOK;
  // A prepared state is used only if it was hashed under the current key generation; otherwise the
  // body is hashed again in full.
  if (prep != nullptr && prep->tag == keyGen_) {
    chainHMAC::partial part;
    std::memcpy(&part, prep->state, sizeof part);
    signedOK = hmac_.finish(part, prevSig_, &mac);
  } else {
    signedOK = hmac_.sum(body, prevSig_, &mac);
  }
  if (!signedOK) return ErrSigning;
  // prevSig_ moves on before the inner write. After a failed write, the next line chains to a MAC
  // that is not on disk, and verification breaks at that line. lineCount_ counts only lines that
  // were written.
  prevSig_ = mac;
  // out_ is reused across writes and only touched under mu_.
  out_.clear();
  out_.reserve(p.size() + kSignedOverhead);
  out_.append(body);
  appendMACMember(&out_, mac);
  if (Status s = inner_->WriteEntry(level, out_); !s.ok()) return s;
  ++lineCount_;
  if (anchorSink_) last_ = std::chrono::system_clock::now();
  return {};
}

void signingWriter::report(const checkpoint& cp) {
  if (cp.due && anchorSink_) anchorSink_(cp.anchor);
}

Status signingWriter::write(Severity level, std::string_view line, const preparedLine* prep) {
  checkpoint cp;
  Status s;
  {
    std::lock_guard lock(mu_);
    s = writeLocked(level, line, prep, &cp);
  }
  report(cp);
  return s;
}

Status signingWriter::WriteEntry(Severity level, std::string_view line) {
  return write(level, line, nullptr);
}

Status signingWriter::WritePrepared(Severity level, std::string_view line,
                                    const preparedLine& prep) {
  return write(level, line, &prep);
}

// The key and its generation are copied together under prepMu_, so the tag names the key actually
// used, and the hashing runs under no lock. The tag stays 0 on any failure.
bool signingWriter::Prepare(std::string_view line, preparedLine* out) {
  out->tag = 0;
  if (line.size() < 2) return false;
  chainHMAC key;
  uint64_t gen;
  {
    std::lock_guard lock(prepMu_);
    key = prepKey_;
    gen = keyGen_;
  }
  chainHMAC::partial part;
  if (!key.begin(line.substr(0, line.size() - 2), &part)) return false;
  std::memcpy(out->state, &part, sizeof part);
  out->tag = gen;
  return true;
}

Status signingWriter::Flush() {
  std::lock_guard lock(mu_);
  return inner_->Flush();
}

Status signingWriter::Close() {
  checkpoint cp;
  {
    std::lock_guard lock(mu_);
    // closed_ limits the final checkpoint to the first Close().
    if (!closed_) {
      closed_ = true;
      cp = anchorLocked(/*final=*/true);
    }
  }
  report(cp);
  // Standard streams and callers' writers belong to others; only a file
  // writer below is ours to close.
  if (std::dynamic_pointer_cast<RotatingFileWriter>(inner_)) return inner_->Close();
  return {};
}

void signingWriter::RequestAnchor() {
  checkpoint cp;
  {
    std::lock_guard lock(mu_);
    cp = anchorLocked(/*final=*/false);
  }
  report(cp);
}

void signingWriter::position(std::string* chain_id, uint64_t* seq) {
  std::lock_guard lock(mu_);
  *chain_id = chainID_;
  *seq = chainSeq_;
}

// A missing chainSecret becomes an empty secret. The signer is also kept in the config's signer
// member.
std::shared_ptr<signingWriter> LoggerConfig::newSigner(std::shared_ptr<EntryWriter> inner) {
  signerOptions o;
  o.secret = chainSecret.value_or("");
  o.serviceName = logName;
  o.useLocalTime = useLocalTime;
  o.keyForFile = chainKeyForFile;
  o.anchorSink = chainAnchorSink;
  signer = std::make_shared<signingWriter>(std::move(inner), std::move(o));
  return signer;
}

}  // namespace pd::loglib
