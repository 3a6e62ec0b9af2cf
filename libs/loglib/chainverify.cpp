/*
 * Checks chain-signed log text against a key. verifyChains cuts each file into segments at SOA
 * lines, groups them by chain id and orders chains by their earliest SOA time; verifyOneChain then
 * sorts a chain's segments by sequence number and feeds them to one chainChecker. The checker
 * recomputes every line's MAC, compares each segment's prev_mac with the last MAC of the one
 * before, and holds checkpoints against the MACs kept for the current segment. Segments are views
 * into chainFile data, reached through pointers into one pre-reserved vector.
 */
#include "libs/loglib/chainverify.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

namespace pd::loglib {

namespace {

// An SOA line and the lines after it, up to the next SOA line in the same file.
struct segment {
  const chainFile* file = nullptr;
  uint64_t firstLine = 0;  // line number of the SOA line in its file
  std::string_view time;
  std::string_view chainID;
  uint64_t seq = 0;
  std::string_view prevMac;
  std::vector<std::string_view> lines;  // SOA line first, line feeds kept
};

bool parseSeq(std::string_view s, uint64_t* out) {
  // Only canonical decimal passes: empty text, 007 and 12x are all rejected.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// An SOA line is accepted only when it is exactly what the writer builds, so
// an entry whose key happens to contain the marker is treated as an entry.
bool parseSOA(std::string_view line, segment* seg) {
  if (!isSOALine(line)) return false;
  std::string_view body;
  macBytes mac;
  if (!splitSignedLine(line, &body, &mac)) return false;
  seg->time = rawField(line, "time");
  seg->chainID = rawField(line, "chain_id");
  seg->prevMac = rawField(line, "prev_mac");
  if (seg->chainID.empty() || !parseSeq(rawField(line, "chain_seq"), &seg->seq)) return false;
  // The body must equal what the writer builds from these fields, so an extra or reordered member,
  // or a level other than info, fails.
  return body ==
         soaSignable(seg->time, rawField(line, "service"), seg->chainID, seg->seq, seg->prevMac);
}

void splitSegments(const chainFile& f, std::vector<segment>* segs, std::vector<chainBreak>* stray) {
  std::string_view data = f.data;
  segment* cur = nullptr;
  bool strayNoted = false;
  uint64_t lineNo = 0;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    // Lines keep their line feed; a last line without one runs to the end of the data and is later
    // reported as truncated.
    size_t len = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string_view line = data.substr(0, len);
    data.remove_prefix(len);
    ++lineNo;
    segment soa;
    if (parseSOA(line, &soa)) {
      soa.file = &f;
      soa.firstLine = lineNo;
      soa.lines.push_back(line);
      segs->push_back(soa);
      // verifyChains reserved at least one slot per line, so later push_backs never move this
      // pointer.
      cur = &segs->back();
    } else if (isSOALine(line)) {
      // The lines after a damaged SOA line belong to no segment we can check.
      stray->push_back({f.name, lineNo, "malformed SOA line"});
      cur = nullptr;
      strayNoted = true;
    } else if (cur != nullptr) {
      cur->lines.push_back(line);
    } else if (!strayNoted) {
      stray->push_back({f.name, lineNo, "line outside any chain segment"});
      strayNoted = true;
    }
  }
}

class chainChecker {
 public:
  chainChecker(std::string_view key, chainResult* res) : res_(res) { keyOK_ = hmac_.setKey(key); }

  // Checks one segment against its predecessor (nullptr for the oldest
  // present). Returns false at the first break, recorded in the result.
  bool check(const segment& s, const segment* prev) {
    // lastMAC_ still holds the last MAC of the segment checked in the previous call.
    const macBytes* prevLast = prev ? &lastMAC_ : nullptr;
    if (prev != nullptr && s.seq == prev->seq) {
      return fail(
          s, 0,
          "segment " + std::to_string(s.seq) + " appears twice (also in " + prev->file->name + ")");
    }
    if (prev != nullptr && s.seq != prev->seq + 1) {
      // E.g. prev 3 and s 5 gives segment 4 is missing; s 7 gives segments 4 to 6.
      return fail(s, 0,
                  s.seq == prev->seq + 2
                      ? "segment " + std::to_string(prev->seq + 1) + " is missing"
                      : "segments " + std::to_string(prev->seq + 1) + " to " +
                            std::to_string(s.seq - 1) + " are missing");
    }
    if (s.seq == 0 && !s.prevMac.empty()) return fail(s, 0, "first segment carries prev_mac");
    if (s.seq > 0 && s.prevMac.empty()) return fail(s, 0, "SOA line lacks prev_mac");
    // The oldest present segment is not compared, since prevLast is null there, so a chain whose
    // early segments were deleted still passes.
    if (prevLast != nullptr && s.prevMac != hexMAC(*prevLast)) {
      return fail(s, 0,
                  "prev_mac does not match the last MAC of segment " + std::to_string(prev->seq));
    }
    // The SOA line is chained to zero bytes, each later line to the stored MAC of the line before
    // it.
    macBytes chained = kSegmentStart;
    macs_.clear();
    for (size_t i = 0; i < s.lines.size(); ++i) {
      std::string_view line = s.lines[i];
      std::string_view body;
      macBytes stored, computed;
      if (line.back() != '\n') return fail(s, i, "truncated line");
      if (!splitSignedLine(line, &body, &stored)) return fail(s, i, "line is not signed");
      if (!keyOK_ || !hmac_.sum(body, chained, &computed)) return fail(s, i, "HMAC failed");
      if (computed != stored) return fail(s, i, "MAC mismatch");
      chained = stored;
      macs_.push_back(stored);
      ++res_->lines;
    }
    lastMAC_ = chained;
    return true;
  }

  // Holds the checkpoint against the segment last passed to check().
  bool checkAnchor(const segment& s, const ChainAnchor& a) {
    // LineCount counts from 1 with the SOA line included, so LineCount 3 is compared with
    // macs_[2]; a count beyond the lines present means the tail was cut.
    if (a.LineCount == 0 || a.LineCount > macs_.size()) {
      return fail(s, s.lines.size() - 1,
                  "segment has " + std::to_string(s.lines.size()) +
                      " lines but a checkpoint covers " + std::to_string(a.LineCount));
    }
    if (hexMAC(macs_[a.LineCount - 1]) != a.ChainMAC) {
      return fail(s, a.LineCount - 1, "MAC differs from the checkpoint");
    }
    // A final checkpoint must cover the whole segment; the first extra line is reported.
    if (a.Final && a.LineCount < macs_.size()) {
      return fail(s, a.LineCount, "line after the final checkpoint of its segment");
    }
    return true;
  }

  bool fail(const segment& s, size_t index, std::string reason) {
    res_->ok = false;
    // Segment lines are consecutive in the file, so index i is file line firstLine + i.
    res_->broken = {s.file->name, s.firstLine + index, std::move(reason)};
    return false;
  }

 private:
  chainHMAC hmac_;
  bool keyOK_ = false;
  chainResult* res_;
  macBytes lastMAC_{};
  std::vector<macBytes> macs_;
};

void verifyOneChain(std::string_view key, std::vector<segment*>& segs,
                    const std::vector<const ChainAnchor*>& anchors, chainResult* res) {
  // Stable, so duplicate sequence numbers sit side by side in file order for check().
  std::stable_sort(segs.begin(), segs.end(),
                   [](const segment* a, const segment* b) { return a->seq < b->seq; });
  // Never empty: byChain gains an entry only by pushing a segment.
  res->chainID = std::string(segs.front()->chainID);
  res->firstSeq = segs.front()->seq;
  res->lastSeq = segs.back()->seq;
  res->segments = segs.size();
  chainChecker checker(key, res);
  const segment* prev = nullptr;
  for (const segment* s : segs) {
    if (!checker.check(*s, prev)) return;
    for (const ChainAnchor* a : anchors) {
      // Checkpoints older than the oldest present segment match nothing and are skipped.
      if (a->Seq == s->seq && !checker.checkAnchor(*s, *a)) return;
    }
    prev = s;
  }
  for (const ChainAnchor* a : anchors) {
    // prev is the last segment here, as the loop ends early only by returning; a checkpoint beyond
    // it means segments were removed from the end.
    if (a->Seq > prev->seq) {
      checker.fail(*prev, prev->lines.size() - 1,
                   "segment " + std::to_string(a->Seq) + " is checkpointed but missing");
      return;
    }
  }
}

}  // namespace

bool verifyReport::ok() const {
  if (!stray.empty()) return false;
  return std::all_of(chains.begin(), chains.end(), [](const chainResult& c) { return c.ok; });
}

void verifyChains(std::string_view key, const std::vector<chainFile>& files,
                  const std::vector<ChainAnchor>& anchors, verifyReport* out) {
  *out = verifyReport{};
  std::vector<segment> all;
  size_t lines = 0;
  // Line feeds plus one per file bound the number of lines, and so of segments.
  for (const chainFile& f : files) lines += std::count(f.data.begin(), f.data.end(), '\n') + 1;
  all.reserve(lines);  // keeps the pointers below stable
  for (const chainFile& f : files) splitSegments(f, &all, &out->stray);

  std::map<std::string_view, std::vector<segment*>> byChain;
  for (segment& s : all) byChain[s.chainID].push_back(&s);

  std::vector<std::vector<segment*>*> order;
  for (auto& [id, segs] : byChain) order.push_back(&segs);
  auto began = [](const std::vector<segment*>* segs) {
    // Stamps are fixed-width, so string order follows time order for stamps written in the same
    // zone.
    std::string_view t = segs->front()->time;
    for (const segment* s : *segs) t = std::min(t, s->time);
    return t;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](auto* a, auto* b) { return began(a) < began(b); });

  for (auto* segs : order) {
    std::vector<const ChainAnchor*> mine;
    for (const ChainAnchor& a : anchors) {
      if (a.ChainID == segs->front()->chainID) mine.push_back(&a);
    }
    out->chains.emplace_back();
    verifyOneChain(key, *segs, mine, &out->chains.back());
  }
}

Status readLogFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  bool gz = lower.size() >= 3 && lower.compare(lower.size() - 3, 3, ".gz") == 0;
  if (!gz) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        close(fd);
        return PathError("read", path, err);
      }
      if (n == 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return {};
  }
  gzFile z = gzdopen(fd, "rb");
  if (z == nullptr) {
    close(fd);
    return Errorf("open %s: gzip reader failed", path);
  }
  char buf[65536];
  int n;
  while ((n = gzread(z, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  // gzdirect means zlib passed non-gzip bytes through unchanged; a non-empty result of that kind
  // is an error, while an empty file passes.
  bool direct = gzdirect(z) == 1 && !out->empty();
  int errnum = Z_OK;
  const char* msg = gzerror(z, &errnum);
  std::string text = msg ? msg : "";
  gzclose(z);
  if (n < 0) return Errorf("read %s: %s", path, text);
  if (direct) return Errorf("read %s: not in gzip format", path);
  return {};
}

}  // namespace pd::loglib
