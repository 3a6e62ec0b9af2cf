/*
 * Applies retention to a log folder. cleanLogFiles reads the first line of each listed file to
 * learn its chain id, sequence number and start time, orders files oldest first (signed files by
 * their chain's start, then sequence; others by the stamp in their name), deletes unprotected
 * files while a count, size or age limit calls for it, then gzips the remaining unprotected plain
 * files, one thread each. runCleaner serializes runs per link path and learns the live files from
 * the link target and the signer's position.
 */
#include "libs/loglib/cleaner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "libs/loglib/chainmac.h"
#include "libs/loglib/options.h"
#include "libs/loglib/signingwriter.h"

namespace pd::loglib {

namespace {

bool endsWithGz(std::string_view name) {
  if (name.size() < 3) return false;
  std::string_view tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 'g' || tail[1] == 'G') && (tail[2] == 'z' || tail[2] == 'Z');
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // E.g. logs and a give logs/a, as does logs/; an empty dir gives the name alone.
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Reads up to startLineLimit bytes, stopping after the first line feed, and
// closes fd. Returns false when nothing could be read.
bool readFirstLine(int fd, bool gz, std::string* line) {
  line->clear();
  gzFile z = nullptr;
  if (gz && (z = gzdopen(fd, "rb")) == nullptr) {
    close(fd);
    return false;
  }
  char buf[4096];
  bool ok = true;
  // Stops at the first line feed or at startLineLimit bytes; a longer first line comes back cut at
  // the limit.
  while (line->size() < startLineLimit && line->find('\n') == std::string::npos) {
    size_t want = std::min(sizeof buf, startLineLimit - line->size());
    ssize_t n = gz ? gzread(z, buf, static_cast<unsigned>(want)) : ::read(fd, buf, want);
    if (n < 0 && !gz && errno == EINTR) continue;
    if (n <= 0) break;
    // zlib reads a ".gz" file that is not gzip as it stands: that is a bad header.
    if (gz && gzdirect(z)) {
      ok = false;
      break;
    }
    line->append(buf, static_cast<size_t>(n));
  }
  if (gz) {
    gzclose_r(z);
  } else {
    close(fd);
  }
  size_t nl = line->find('\n');
  if (nl != std::string::npos) line->resize(nl + 1);
  return ok && !line->empty();
}

// Parses "YYYY-MM-DD hh:mm:ss" (optionally followed by ".mmm") in the zone.
std::optional<std::chrono::system_clock::time_point> parseStamp(std::string_view s, bool localTime,
                                                                bool millis) {
  if (s.size() != (millis ? 23u : 19u)) return std::nullopt;
  auto num = [&](size_t at, size_t len, int* out) {
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, *out);
    // from_chars would accept a leading minus, so signs are refused, and each field must be
    // consumed whole.
    return ec == std::errc() && p == s.data() + at + len && s[at] != '-' && s[at] != '+';
  };
  std::tm tm{};
  int ms = 0;
  if (!num(0, 4, &tm.tm_year) || s[4] != '-' || !num(5, 2, &tm.tm_mon) || s[7] != '-' ||
      !num(8, 2, &tm.tm_mday) || s[10] != ' ' || !num(11, 2, &tm.tm_hour) || s[13] != ':' ||
      !num(14, 2, &tm.tm_min) || s[16] != ':' || !num(17, 2, &tm.tm_sec)) {
    return std::nullopt;
  }
  if (millis && (s[19] != '.' || !num(20, 3, &ms))) return std::nullopt;
  // Days are checked only against 31 and seconds allow 60; mktime and timegm normalize the rest.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t t = localTime ? mktime(&tm) : timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

bool isProtected(const retentionEntry& e, const liveFiles& live, const std::string& newest) {
  // Never deleted or compressed: the link's target, the greatest name, files opened but with no
  // readable first line, and signed files of the live segment.
  return e.name == live.target || e.name == newest || e.empty ||
         (e.isSigned && e.chainID == live.chainID && e.seq == live.seq);
}

}  // namespace

retentionEntry readRetentionEntry(const std::string& dir, const std::string& name, int64_t size) {
  retentionEntry e;
  e.name = name;
  e.size = size;
  int fd = open(joinPath(dir, name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return e;
  std::string line;
  if (!readFirstLine(fd, endsWithGz(name), &line)) {
    e.empty = true;
    return e;
  }
  // Unlike the verifier, leading zeros in chain_seq pass here and the SOA line's MAC is not
  // checked.
  if (!isSOALine(line)) return e;
  std::string_view id = rawField(line, "chain_id");
  std::string_view seqText = rawField(line, "chain_seq");
  uint64_t seq = 0;
  auto [p, ec] = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
  if (id.empty() || seqText.empty() || ec != std::errc() || p != seqText.data() + seqText.size()) {
    return e;
  }
  e.isSigned = true;
  e.chainID = std::string(id);
  e.seq = seq;
  e.start = std::string(rawField(line, "time"));
  return e;
}

std::string nameTime(std::string_view name) {
  // Finds the first stamp in the name and rewrites it in parseStamp's form without milliseconds:
  // the T becomes a space and the time's dashes become colons.
  static const std::regex nameStamp(R"((\d{4}-\d{2}-\d{2})T(\d{2})-(\d{2})-(\d{2}))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(name.begin(), name.end(), m, nameStamp)) return "";
  return m.str(1) + " " + m.str(2) + ":" + m.str(3) + ":" + m.str(4);
}

std::optional<std::chrono::system_clock::time_point> began(const retentionEntry& e,
                                                           bool localTime) {
  // The SOA line's millisecond stamp wins; the name's stamp is the fallback.
  if (e.isSigned && !e.start.empty()) {
    if (auto t = parseStamp(e.start, localTime, /*millis=*/true)) return t;
  }
  std::string stamp = nameTime(e.name);
  if (stamp.empty()) return std::nullopt;
  return parseStamp(stamp, localTime, /*millis=*/false);
}

void tryGzipFile(const std::string& path) {
  // The folder's files may belong to the invoking user while this runs as
  // root: a symbolic link planted under either name must not redirect the
  // read or the truncating write.
  int src = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (src < 0) return;
  // Output goes to a temporary name renamed over path.gz only when complete, so no partial archive
  // appears under that name.
  std::string tmp = path + ".gz.tmp";
  int dst = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (dst < 0) {
    close(src);
    return;
  }
  gzFile z = gzdopen(dst, "wb9");
  bool ok = z != nullptr;
  if (!ok) close(dst);
  char buf[65536];
  while (ok) {
    ssize_t n = read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(z, buf, static_cast<unsigned>(n)) != n) ok = false;
  }
  close(src);
  // gzclose flushes the stream and closes dst; either can fail on a full disk.
  if (z != nullptr && gzclose_w(z) != Z_OK) ok = false;
  // On any failure the temporary file goes and the original stays; the original is removed only
  // after the rename.
  if (!ok || rename(tmp.c_str(), (path + ".gz").c_str()) != 0) {
    unlink(tmp.c_str());
    return;
  }
  unlink(path.c_str());
}

void cleanLogFiles(const retentionSettings& s, const std::vector<DirEntry>& listing,
                   const liveFiles& live, std::chrono::system_clock::time_point now,
                   retentionOutcome* out) {
  *out = retentionOutcome{};
  std::vector<retentionEntry> entries;
  entries.reserve(listing.size());
  int64_t total = 0;
  std::string newest;
  for (const DirEntry& f : listing) {
    entries.push_back(readRetentionEntry(s.logDir, f.name, f.size));
    total += f.size;
    newest = std::max(newest, f.name);
  }

  std::map<std::string, std::string> chainStart;
  for (const retentionEntry& e : entries) {
    if (!e.isSigned) continue;
    auto [it, fresh] = chainStart.emplace(e.chainID, e.start);
    if (!fresh) it->second = std::min(it->second, e.start);
  }
  auto orderKey = [&](const retentionEntry& e) {
    // The NUL separator makes the start time decide first and the chain id or name only on ties;
    // an unsigned file with no name stamp gets an empty time and sorts ahead of stamped ones.
    if (e.isSigned) return chainStart[e.chainID] + '\0' + e.chainID;
    return nameTime(e.name) + '\0' + e.name;
  };
  std::vector<std::pair<std::string, retentionEntry>> sorted;
  sorted.reserve(entries.size());
  for (retentionEntry& e : entries) sorted.emplace_back(orderKey(e), std::move(e));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.seq != b.second.seq) return a.second.seq < b.second.seq;
    return a.second.name < b.second.name;
  });

  // One more than maxFilesToKeep may stay: with 12 files and a limit of 10, excess is 1 and one
  // file goes.
  int64_t excess = static_cast<int64_t>(sorted.size()) - s.maxFilesToKeep - 1;
  std::vector<bool> removed(sorted.size(), false);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const retentionEntry& e = sorted[i].second;
    if (isProtected(e, live, newest)) continue;
    // Rechecked per file with counters updated by earlier deletions; a limit of 0 turns the size
    // or age test off.
    bool drop = excess > 0 || (s.maxTotalBytes > 0 && total > s.maxTotalBytes);
    // A file ends when the next one begins, so it is aged by the next file's start and goes once
    // that start is older than maxAge; the last file in order is never dropped for age.
    if (!drop && s.maxAge.count() > 0 && i + 1 < sorted.size()) {
      auto next = began(sorted[i + 1].second, s.useLocalTime);
      drop = next && now - *next > s.maxAge;
    }
    if (!drop) continue;
    // A file already gone counts as removed; a failed unlink leaves the counters unchanged.
    if (unlink(joinPath(s.logDir, e.name).c_str()) == 0 || errno == ENOENT) {
      removed[i] = true;
      out->removed.push_back(e.name);
      --excess;
      total -= e.size;
    }
  }

  if (!s.gzipOnRotation) return;
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const retentionEntry& e = sorted[i].second;
    if (removed[i] || isProtected(e, live, newest) || endsWithGz(e.name)) continue;
    // Listed when the attempt starts; a failed attempt keeps the plain file and is not reported.
    out->compressed.push_back(e.name);
    tasks.emplace_back(tryGzipFile, joinPath(s.logDir, e.name));
  }
  for (std::thread& t : tasks) t.join();
}

namespace {

// One lock per link path, kept for the life of the process (a handful of
// loggers at most).
std::mutex& runLockFor(const std::string& linkPath) {
  static std::mutex registryMu;
  // Entries are never erased, and the unique_ptr keeps each mutex at one address for the returned
  // reference.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(registryMu);
  auto& m = locks[linkPath];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::string linkTarget(const std::string& linkPath) {
  char buf[4096];
  ssize_t n = readlink(linkPath.c_str(), buf, sizeof buf);
  // readlink does not NUL-terminate, and a result filling the buffer may be cut, so it yields an
  // empty name.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string target(buf, static_cast<size_t>(n));
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

void runCleaner(const retentionSettings& s, signingWriter* signer, const std::string& linkPath,
                const std::vector<DirEntry>& candidates, retentionOutcome* out) {
  // Held for the whole run, so two cleanings of one link never delete or compress the same files
  // at once.
  std::lock_guard run(runLockFor(linkPath));
  liveFiles live;
  live.target = linkTarget(linkPath);
  if (signer != nullptr) signer->position(&live.chainID, &live.seq);
  cleanLogFiles(s, candidates, live, std::chrono::system_clock::now(), out);
}

void logger::fileCleaner(const std::string& link_path, int,
                         const std::vector<DirEntry>& candidates) {
  retentionSettings s;
  std::shared_ptr<signingWriter> signer;
  {
    // Settings are copied and the signer pinned under the shared lock, so the run holds no lock on
    // mu and the signer lives until it ends.
    std::shared_lock lock(mu);
    s.logDir = cfg.logDir;
    s.maxFilesToKeep = cfg.maxFilesToKeep;
    s.maxTotalBytes = cfg.maxTotalBytes;
    s.maxAge = cfg.maxAge;
    s.gzipOnRotation = cfg.gzipOnRotation;
    s.useLocalTime = cfg.useLocalTime;
    signer = cfg.signer;
  }
  retentionOutcome ignored;
  runCleaner(s, signer.get(), link_path, candidates, &ignored);
}

}  // namespace pd::loglib
