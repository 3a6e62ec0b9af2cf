/*
 * Checks chainHMAC against OpenSSL's one-shot HMAC; checks the signingWriter's SOA lines,
 * rotation, per-segment keys, prepared lines, checkpoints and write failures; and checks that
 * verifyChains finds tampering. captureWriter collects the signer's output as one string per file.
 * signerFixture connects a signer to it, records every checkpoint and writes the first SOA line.
 * refHMAC recomputes every MAC from scratch over the body plus the previous MAC, so these checks
 * do not depend on chainHMAC. TamperTest builds one four-segment chain per test and each case
 * applies one change to a copy.
 */
#include "libs/loglib/signingwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <regex>

#include "libs/loglib/chainverify.h"

namespace pd::loglib {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// The secret signerFixture uses when none is given, and the key that checkSegment and the verifier
// check against.
const std::string kKey = "chain-test-secret";

// Collects what the signer writes, one "file" per segment start, as the
// rotating file writer would; can be told to fail the next writes.
class captureWriter : public EntryWriter {
 public:
  Status WriteEntry(Severity, std::string_view line) override {
    std::lock_guard lock(mu);
    // A failing write returns before appending, so the failed line never appears in any file.
    if (failNext > 0) {
      --failNext;
      return Status::Error("disk full");
    }
    // The first write creates file 0, so lines written before any openNewFile() land there.
    if (files.empty()) files.emplace_back();
    files.back().append(line);
    return {};
  }
  void openNewFile() {
    std::lock_guard lock(mu);
    files.emplace_back();
  }
  std::vector<std::string> lines(size_t file) {
    std::vector<std::string> out;
    std::string_view d = files.at(file);
    while (!d.empty()) {
      // Splits after each newline and keeps it, so each element is one line exactly as written.
      size_t n = d.find('\n') + 1;
      out.emplace_back(d.substr(0, n));
      d.remove_prefix(n);
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::string> files;
  int failNext = 0;
};

// A JSON entry ending in "}\n", the form the signer signs; only the n value differs between calls.
std::string entry(int i) {
  return R"({"time":"2025-03-04 09:15:02.118","level":"info","service":"pd-setup","n":)" +
         std::to_string(i) + "}\n";
}

// HMAC-SHA-256 computed from scratch, independent of the signer's reused key.
macBytes refHMAC(const std::string& key, std::string_view body, const macBytes& prev) {
  // The MAC input is the body followed by the raw bytes of the previous MAC, in the same order the
  // signer chains them.
  std::string data(body);
  data.append(reinterpret_cast<const char*>(prev.data()), prev.size());
  macBytes out;
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// Recomputes every MAC of one segment from its bytes; returns the last MAC.
macBytes checkSegment(const std::string& key, const std::vector<std::string>& lines) {
  // Starts from kSegmentStart, so the lines must be a whole segment beginning with its SOA line.
  // Each stored MAC must match the recomputed one and then becomes the chain input for the next
  // line.
  macBytes prev = kSegmentStart;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view body;
    macBytes stored;
    EXPECT_TRUE(splitSignedLine(lines[i], &body, &stored)) << i;
    EXPECT_EQ(body, std::string_view(lines[i]).substr(0, lines[i].size() - kMACTail));
    EXPECT_EQ(refHMAC(key, body, prev), stored) << "line " << i;
    prev = stored;
  }
  return prev;
}

// Key lengths around 64 cover keys shorter than, equal to and longer than SHA-256's 64-byte block,
// which HMAC pads or hashes first.
TEST(ChainHMACTest, MatchesPlainHMACForEveryKeyLength) {
  macBytes prev;
  for (size_t i = 0; i < prev.size(); ++i) prev[i] = static_cast<uint8_t>(i * 7);
  std::string body = entry(42);
  for (size_t len : {0, 1, 32, 63, 64, 65, 200}) {
    std::string key(len, 'k');
    for (size_t i = 0; i < len; ++i) key[i] = static_cast<char>(i * 13);
    chainHMAC h;
    ASSERT_TRUE(h.setKey(key));
    macBytes got;
    ASSERT_TRUE(h.sum(body, prev, &got));
    EXPECT_EQ(got, refHMAC(key, body, prev)) << "key length " << len;
    ASSERT_TRUE(h.sum(body, prev, &got));  // the kept state is not used up
    EXPECT_EQ(got, refHMAC(key, body, prev)) << "key length " << len;
  }
  macBytes ignored;
  // A chainHMAC with no key set refuses to sign.
  EXPECT_FALSE(chainHMAC().sum(body, prev, &ignored));
}

// Body lengths lie on both sides of SHA-256's 64-byte block edges. For each length, begin()
// followed by finish() must equal a single HMAC over the body and the previous MAC.
TEST(ChainHMACTest, TwoStepsEqualOneAtEveryBlockBoundary) {
  chainHMAC h;
  ASSERT_TRUE(h.setKey(kKey));
  macBytes prev;
  prev.fill(0xA5);
  for (size_t len : {0, 1, 23, 24, 55, 56, 63, 64, 119, 120, 128, 200, 1000}) {
    std::string body(len, 'x');
    chainHMAC::partial part;
    macBytes got;
    ASSERT_TRUE(h.begin(body, &part));
    ASSERT_TRUE(h.finish(part, prev, &got));
    EXPECT_EQ(got, refHMAC(kKey, body, prev)) << "length " << len;
  }
}

struct signerFixture {
  // Defaults fill in the secret and the service name. The sink always records the checkpoint and
  // then forwards it to any sink given in o. The first SOA line is written here, so file 0 starts
  // with it.
  explicit signerFixture(signerOptions o = {}) {
    if (o.secret.empty()) o.secret = kKey;
    if (o.serviceName.empty()) o.serviceName = "pd-setup";
    // The user's sink is captured by value before o.anchorSink is replaced, so the wrapper never
    // calls itself.
    o.anchorSink = [this, user = o.anchorSink](const ChainAnchor& a) {
      anchors.push_back(a);
      if (user) user(a);
    };
    signer = std::make_shared<signingWriter>(capture, o);
    signer->writeSOAToInner();
  }
  void write(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(signer->WriteEntry(SeverityInfo, entry(i)).ok());
  }
  void rotate() {
    // The new file is opened before markRotated(), so the next write's SOA line lands in it.
    capture->openNewFile();
    signer->markRotated();
  }
  std::shared_ptr<captureWriter> capture = std::make_shared<captureWriter>();
  std::vector<ChainAnchor> anchors;
  std::shared_ptr<signingWriter> signer;
};

TEST(SigningWriterTest, FirstSOALineIsExact) {
  signerFixture f;
  auto lines = f.capture->lines(0);
  ASSERT_THAT(lines, SizeIs(1));
  static const std::regex soa(
      R"(\{"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}","level":"info","service":"pd-setup",)"
      R"("chain_init":"1","chain_v":"2","chain_id":"[0-9a-f]{32}","chain_seq":"0",)"
      R"("mac":"[0-9a-f]{64}"\}\n)");
  EXPECT_TRUE(std::regex_match(lines[0], soa)) << lines[0];
  std::string id;
  // seq starts at 9, so the check shows that position() overwrote it.
  uint64_t seq = 9;
  f.signer->position(&id, &seq);
  EXPECT_EQ(rawField(lines[0], "chain_id"), id);
  EXPECT_EQ(seq, 0u);
}

TEST(SigningWriterTest, EveryMACRecomputesFromTheWrittenBytes) {
  signerFixture f;
  f.write(0, 50);
  auto lines = f.capture->lines(0);
  ASSERT_THAT(lines, SizeIs(51));
  for (int i = 0; i < 50; ++i) {
    // The entry loses "}\n" and gains the mac member: 73 bytes more, mac last.
    EXPECT_EQ(lines[i + 1].size(), entry(i).size() + kSignedOverhead);
    EXPECT_EQ(lines[i + 1].substr(0, entry(i).size() - 2), entry(i).substr(0, entry(i).size() - 2));
  }
  checkSegment(kKey, lines);
}

// An empty line adds nothing, and "\n" shows up as its own line. Once it is removed, the SOA line,
// entry 0 and entry 1 still chain directly.
TEST(SigningWriterTest, TinyEntriesPassUnsignedWithoutAdvancingTheChain) {
  signerFixture f;
  f.write(0, 1);
  ASSERT_TRUE(f.signer->WriteEntry(SeverityInfo, "").ok());
  ASSERT_TRUE(f.signer->WriteEntry(SeverityInfo, "\n").ok());
  f.write(1, 2);
  auto lines = f.capture->lines(0);
  ASSERT_THAT(lines, SizeIs(4));
  EXPECT_EQ(lines[2], "\n");
  lines.erase(lines.begin() + 2);
  checkSegment(kKey, lines);
}

// Rotation takes effect on the next write, so the sequence number stays 0 until then and the file
// opened by the first rotate stays empty. Segment 0's checkpoint counts its SOA line and 10
// entries, 11 lines. The final checkpoint from Close covers segment 1's SOA line and entries 10 to
// 19, again 11.
TEST(SigningWriterTest, RotationStartsALinkedSegmentAndReportsItsHead) {
  signerFixture f;
  f.write(0, 10);
  f.rotate();
  f.rotate();  // a second opening before the next write starts no extra segment
  std::string id;
  uint64_t seq;
  f.signer->position(&id, &seq);
  EXPECT_EQ(seq, 0u);  // until the next write
  f.write(10, 20);
  f.signer->position(&id, &seq);
  EXPECT_EQ(seq, 1u);

  ASSERT_THAT(f.capture->files, SizeIs(3));
  EXPECT_EQ(f.capture->files[1], "");  // the file opened in between stays empty
  macBytes head0 = checkSegment(kKey, f.capture->lines(0));
  auto seg1 = f.capture->lines(2);
  macBytes head1 = checkSegment(kKey, seg1);
  EXPECT_EQ(rawField(seg1[0], "chain_seq"), "1");
  EXPECT_EQ(rawField(seg1[0], "prev_mac"), hexMAC(head0));
  EXPECT_EQ(rawField(seg1[0], "chain_id"), id);

  ASSERT_THAT(f.anchors, SizeIs(1));
  const ChainAnchor& a = f.anchors[0];
  EXPECT_EQ(a.ChainID, id);
  EXPECT_EQ(a.Seq, 0u);
  EXPECT_EQ(a.LineCount, 11u);
  EXPECT_EQ(a.ChainMAC, hexMAC(head0));
  EXPECT_TRUE(a.Final);
  EXPECT_LE(a.First, a.Last);

  f.signer->Close();
  f.signer->Close();
  ASSERT_THAT(f.anchors, SizeIs(2));  // two closes, one final checkpoint
  EXPECT_EQ(f.anchors[1].Seq, 1u);
  EXPECT_EQ(f.anchors[1].ChainMAC, hexMAC(head1));
  EXPECT_EQ(f.anchors[1].LineCount, 11u);
}

TEST(SigningWriterTest, SinkRunsOutsideTheLockAndRequestAnchorSkipsWhenNothingNew) {
  std::shared_ptr<signingWriter>* self = nullptr;
  signerOptions o;
  o.anchorSink = [&](const ChainAnchor&) {
    std::string id;
    uint64_t seq;
    (*self)->position(&id, &seq);  // would deadlock if called under the lock
  };
  signerFixture f(o);
  // self is set after construction; the sink is first called by RequestAnchor below. The SOA line
  // plus three entries make LineCount 4.
  self = &f.signer;
  f.write(0, 3);
  f.signer->RequestAnchor();
  f.signer->RequestAnchor();
  ASSERT_THAT(f.anchors, SizeIs(1));
  EXPECT_FALSE(f.anchors[0].Final);
  EXPECT_EQ(f.anchors[0].LineCount, 4u);
  f.signer->Close();  // final is due even though nothing was added
  EXPECT_THAT(f.anchors, SizeIs(2));
}

// Without a sink nothing is recorded, yet rotation still writes an SOA line into the second file.
TEST(SigningWriterTest, NoSinkNoCheckpoints) {
  auto capture = std::make_shared<captureWriter>();
  signerOptions o;
  o.secret = kKey;
  o.serviceName = "x";
  signingWriter w(capture, o);
  w.writeSOAToInner();
  capture->openNewFile();
  w.markRotated();
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, entry(1)).ok());
  EXPECT_TRUE(w.Close().ok());
  EXPECT_THAT(capture->files, SizeIs(2));
}

// The key function is asked four times: for sequence 0 in the constructor and for 1 to 3 at the
// rotations. Sequence 3 gets an empty key, so its segment stays signed with key-2.
TEST(SigningWriterTest, KeysPerSegmentAndAnEmptyKeyKeepsThePrevious) {
  std::vector<std::pair<std::string, uint64_t>> asked;
  signerOptions o;
  o.keyForFile = [&](const std::string& id, uint64_t seq) -> std::string {
    asked.emplace_back(id, seq);
    return seq == 3 ? "" : "key-" + std::to_string(seq);
  };
  signerFixture f(o);
  for (int s = 0; s < 4; ++s) {
    if (s > 0) f.rotate();
    f.write(s * 10, s * 10 + 5);
  }
  ASSERT_THAT(asked, SizeIs(4));
  EXPECT_EQ(asked[3].second, 3u);
  std::vector<std::string> keys = {"key-0", "key-1", "key-2", "key-2"};
  for (int s = 0; s < 4; ++s) checkSegment(keys[s], f.capture->lines(s));
}

// p1 and stale are hashed under key-0 in the first key generation. After the rotation, key-1 bumps
// the generation, so stale's tag no longer matches and entry 2 is hashed again under key-1. "}" is
// shorter than two bytes, so none keeps tag 0 and entry 3 is signed in full. File 0 holds the SOA
// line and entries 1 and 3.
TEST(SigningWriterTest, PreparedLinesChainLikeOthersAndAStaleKeyIsNotUsed) {
  signerOptions o;
  o.keyForFile = [](const std::string&, uint64_t seq) { return "key-" + std::to_string(seq); };
  signerFixture f(o);
  auto writePrepared = [&](int i, const preparedLine& p) {
    ASSERT_TRUE(f.signer->WritePrepared(SeverityInfo, entry(i), p).ok());
  };
  preparedLine p1, stale, none;
  ASSERT_TRUE(f.signer->Prepare(entry(1), &p1));
  ASSERT_TRUE(f.signer->Prepare(entry(2), &stale));
  EXPECT_FALSE(f.signer->Prepare("}", &none));
  writePrepared(1, p1);
  writePrepared(3, none);  // nothing prepared: signed in full
  f.rotate();
  writePrepared(2, stale);  // hashed with the first segment's key
  ASSERT_THAT(f.capture->files, SizeIs(2));
  checkSegment("key-0", f.capture->lines(0));
  checkSegment("key-1", f.capture->lines(1));
  EXPECT_EQ(f.capture->lines(0).size(), 3u);
}

TEST(SigningWriterTest, FailedWritesLeaveAVisibleBreak) {
  signerFixture f;
  f.write(0, 2);
  f.capture->failNext = 1;
  EXPECT_FALSE(f.signer->WriteEntry(SeverityInfo, entry(2)).ok());
  f.write(3, 5);
  // A failed SOA write at rotation drops the entry and keeps the new segment.
  f.rotate();
  f.capture->failNext = 1;
  EXPECT_FALSE(f.signer->WriteEntry(SeverityInfo, entry(5)).ok());
  f.write(6, 7);

  verifyReport r;
  verifyChains(kKey, {{"f0", f.capture->files[0]}, {"f1", f.capture->files[1]}}, {}, &r);
  ASSERT_THAT(r.chains, SizeIs(1));
  EXPECT_FALSE(r.chains[0].ok);
  EXPECT_EQ(r.chains[0].broken.file, "f0");
  EXPECT_EQ(r.chains[0].broken.line, 4u);  // the line after the lost one
  ASSERT_THAT(r.stray, SizeIs(1));         // segment 1 lost its SOA line
  EXPECT_EQ(r.stray[0].file, "f1");
}

TEST(SigningWriterTest, FallbackChainIDHashesNameAndTime) {
  EXPECT_EQ(fallbackChainID("pd-setup", 1741079702000000000), "a9402f3ab1433c09305647fd6484c217");
  EXPECT_NE(newChainID("x"), newChainID("x"));
}

// A chain of four segments, 3 files of 6 lines and the last with 4.
class TamperTest : public ::testing::Test {
 protected:
  // Segments 0 to 2 get five entries each and segment 3 gets three. With the SOA lines that makes
  // 22 lines and four final checkpoints: three from rotations and one from Close.
  void SetUp() override {
    signerFixture f;
    for (int s = 0; s < 4; ++s) {
      if (s > 0) f.rotate();
      f.write(s * 10, s * 10 + (s == 3 ? 3 : 5));
    }
    f.signer->Close();
    anchors_ = f.anchors;
    for (size_t i = 0; i < f.capture->files.size(); ++i) {
      files_.push_back({"f" + std::to_string(i), f.capture->files[i]});
    }
  }
  // The same splitting as captureWriter::lines, made static so the case lambdas can use it.
  static std::vector<std::string> split(const std::string& d) {
    std::vector<std::string> out;
    for (size_t at = 0; at < d.size();) {
      size_t n = d.find('\n', at) + 1;
      out.push_back(d.substr(at, n - at));
      at = n;
    }
    return out;
  }
  // The same lines with every MAC recomputed under another key.
  static std::string resign(const std::string& d, const std::string& key) {
    // Every line, the SOA line included, gets a new MAC from kSegmentStart onward under the new
    // key, so the file is a consistent chain that fails only against kKey.
    std::string out;
    macBytes prev = kSegmentStart;
    for (const std::string& line : split(d)) {
      std::string_view body;
      macBytes ignored;
      EXPECT_TRUE(splitSignedLine(line, &body, &ignored));
      std::string signedLine(body);
      prev = refHMAC(key, body, prev);
      appendMACMember(&signedLine, prev);
      out += signedLine;
    }
    return out;
  }
  static std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
  std::vector<chainFile> files_;
  std::vector<ChainAnchor> anchors_;
};

TEST_F(TamperTest, IntactChainVerifiesInAnyOrder) {
  std::vector<chainFile> shuffled = {files_[2], files_[0], files_[3], files_[1]};
  verifyReport r;
  verifyChains(kKey, shuffled, anchors_, &r);
  EXPECT_TRUE(r.ok());
  ASSERT_THAT(r.chains, SizeIs(1));
  EXPECT_EQ(r.chains[0].lines, 22u);
  EXPECT_EQ(r.chains[0].lastSeq, 3u);
  // Retention removing the oldest files is not tampering.
  verifyChains(kKey, {files_[2], files_[3]}, anchors_, &r);
  EXPECT_TRUE(r.ok());
  verifyChains("wrong key", files_, {}, &r);
  EXPECT_FALSE(r.ok());
  // Under a wrong key, the very first line checked already fails.
  EXPECT_EQ(r.chains[0].broken.line, 1u);
}

TEST_F(TamperTest, EveryTamperingIsFoundAtItsPlace) {
  struct Case {
    const char* name;
    std::function<void(std::vector<chainFile>&)> tamper;
    bool useAnchors;
    std::string file;
    uint64_t line;
    std::string reason;
    bool stray = false;  // found as a line outside any segment
  } cases[] = {
      {"byte changed", [](auto& f) { f[1].data[f[1].data.find("\"n\":12") + 5] = '9'; }, false,
       "f1", 4, "MAC mismatch"},
      {"byte of a mac changed",
       [](auto& f) {
         char& c = f[1].data[f[1].data.find("\"mac\"") + 8];
         c = c == '0' ? '1' : '0';
       },
       false, "f1", 1, "MAC mismatch"},
      {"SOA line mangled", [](auto& f) { f[1].data[f[1].data.find("\"mac\"") + 8] = 'g'; }, false,
       "f1", 1, "malformed SOA line", /*stray=*/true},
      {"SOA seq changed",
       [](auto& f) {
         // 15 is the length of "chain_seq":"2" with its quotes; f2 then claims segment 1, as f1
         // does.
         f[2].data.replace(f[2].data.find("\"chain_seq\":\"2\""), 15, "\"chain_seq\":\"1\"");
       },
       false, "f2", 1, "segment 1 appears twice (also in f1)"},
      {"line deleted",
       [](auto& f) {
         auto l = split(f[0].data);
         l.erase(l.begin() + 2);
         f[0].data = join(l);
       },
       false, "f0", 3, "MAC mismatch"},
      {"last line of a segment deleted",
       [](auto& f) {
         // f0 stays a consistent but shorter chain; only f1's prev_mac shows the loss.
         auto l = split(f[0].data);
         l.pop_back();
         f[0].data = join(l);
       },
       false, "f1", 1, "prev_mac does not match the last MAC of segment 0"},
      {"two lines swapped",
       [](auto& f) {
         auto l = split(f[1].data);
         std::swap(l[3], l[4]);
         f[1].data = join(l);
       },
       false, "f1", 4, "MAC mismatch"},
      {"middle file removed", [](auto& f) { f.erase(f.begin() + 1); }, false, "f2", 1,
       "segment 1 is missing"},
      {"last file removed", [](auto& f) { f.pop_back(); }, true, "f2", 6,
       "segment 3 is checkpointed but missing"},
      {"last line cut off", [](auto& f) { f[3].data.resize(f[3].data.rfind('{')); }, true, "f3", 3,
       "segment has 3 lines but a checkpoint covers 4"},
      {"file replaced by one signed with another key",
       [](auto& f) { f[1].data = resign(f[1].data, "forger"); }, false, "f1", 1, "MAC mismatch"},
      {"line appended after close", [](auto& f) { f[3].data += split(f[3].data)[1]; }, false, "f3",
       5, "MAC mismatch"},
      {"partial line at the end", [](auto& f) { f[3].data += "{\"time\""; }, false, "f3", 5,
       "truncated line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an untouched copy of the chain.
    std::vector<chainFile> files = files_;
    c.tamper(files);
    verifyReport r;
    verifyChains(kKey, files, c.useAnchors ? anchors_ : std::vector<ChainAnchor>{}, &r);
    EXPECT_FALSE(r.ok());
    ASSERT_THAT(r.chains, SizeIs(1));
    if (c.stray) {
      ASSERT_THAT(r.stray, SizeIs(1));
    }
    // Stray cases are reported outside any segment, so their break is read from r.stray.
    const chainBreak& b = c.stray ? r.stray[0] : r.chains[0].broken;
    EXPECT_EQ(b.file, c.file);
    EXPECT_EQ(b.line, c.line);
    EXPECT_EQ(b.reason, c.reason);
  }
}

}  // namespace
}  // namespace pd::loglib
