// Hostile and damaged package files: each must end in a clear error, in
// bounded time and memory, with nothing left in TMPDIR.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/utilz/relz/relz.h"
#include "libs/utilz/relz/testing/release.h"

namespace pd::relz {
namespace {

using pd::testing::Gzip;
using pd::testing::GzipFileWriter;
using pd::testing::ReadFile;
using pd::testing::ReleaseKit;
using pd::testing::TarBuilder;
using pd::testing::TarEntry;
using pd::testing::WriteFile;

using BadPackageTest = pd::testing::PackageFixture;

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Every damaged variant starts from one valid gzipped package, so each failure comes only from the
// single change made to it.
TEST_F(BadPackageTest, DamagedGzipStreams) {
  TarBuilder tb;
  for (const auto& e : kit_.Entries(binary_)) tb.Add(e);
  std::string good = Gzip(tb.Finish());

  std::string badCrc = good;
  // A gzip stream ends with an 8-byte trailer: the CRC-32, then the uncompressed length. Offset
  // size-6 falls inside the CRC and size-2 inside the length, and both changes are expected to
  // surface as the same checksum error.
  badCrc[badCrc.size() - 6] ^= 0x55;
  std::string badLen = good;
  badLen[badLen.size() - 2] ^= 0x01;
  std::string badDeflate = good;
  // The next test reads the gzip header as exactly the first 10 bytes. That means no optional
  // fields are present, so bytes 12 and 13 sit inside the deflate data.
  badDeflate[12] = '\xff';
  badDeflate[13] = '\xff';
  std::string reserved = good;
  // Byte 3 is the gzip FLG byte, and 0x20 is one of its reserved bits, which a reader must reject.
  reserved[3] |= 0x20;

  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"cut in the header", good.substr(0, 6), "open package gzip: unexpected EOF"},
      {"reserved flag bits", reserved, "open package gzip: gzip: invalid header"},
      {"not gzip", "PK\x03\x04 zip file", "open package gzip: gzip: invalid header"},
      {"cut in the data", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"wrong crc", badCrc, "gzip: invalid checksum"},
      {"wrong length", badLen, "gzip: invalid checksum"},
      {"corrupt deflate data", badDeflate, "gzip: corrupt data: "},
      {"garbage member after", good + "garbage!!!!!", "gzip: invalid header"},
  };
  // The header-stage failures carry the "open package gzip: " prefix. Failures met while the tar
  // stream is being read are prefixed "read package" instead, which is why most expectations are
  // substrings and either prefix is accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Package> pkg;
    std::string msg = OpenBytes(c.bytes, &pkg).message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_TRUE(startsWith(msg, "open package gzip: ") || startsWith(msg, "read package")) << msg;
    EXPECT_EQ(pkg, nullptr);
    // Whatever was read or staged before the failure must already be gone from the private TMPDIR.
    EXPECT_TRUE(tmp_.Entries().empty());
  }
}

TEST_F(BadPackageTest, OptionalGzipHeaderFieldsAreSkipped) {
  TarBuilder tb;
  for (const auto& e : kit_.Entries(binary_)) tb.Add(e);
  std::string gz = Gzip(tb.Finish());
  // FEXTRA, FNAME and FCOMMENT, then FHCRC over all of it.
  std::string header = gz.substr(0, 10);
  // The flag bits are FHCRC 0x02, FEXTRA 0x04, FNAME 0x08 and FCOMMENT 0x10, so the reader must
  // step over every optional header field before the deflate data.
  header[3] = 0x04 | 0x08 | 0x10 | 0x02;
  // The extra field is a 2-byte little-endian length (3) followed by that many bytes. The name and
  // the comment are each zero-terminated.
  header += std::string("\x03\x00xyz", 5) + "name.tar" + '\0' + "a comment" + '\0';
  // FHCRC stores the low 16 bits of the CRC-32 over every header byte before it, least significant
  // byte first.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size());
  header += static_cast<char>(crc & 0xff);
  header += static_cast<char>((crc >> 8) & 0xff);
  std::unique_ptr<Package> pkg;
  ASSERT_TRUE(OpenBytes(header + gz.substr(10), &pkg).ok());
  EXPECT_EQ(ReadFile(pkg->BinaryPath()), binary_);
  pkg.reset();

  // Flipping one bit of the stored header CRC must turn the same stream into an invalid-header
  // error, showing that the CRC is checked and not merely skipped.
  header[header.size() - 1] ^= 1;
  ExpectBytesFail(header + gz.substr(10), "open package gzip: gzip: invalid header");
}

TEST_F(BadPackageTest, TarHeadersThatLie) {
  auto e = kit_.Entries(binary_);
  TarEntry bigSize = e[2];
  bigSize.sizeField = "77777777777";  // 8 GiB claimed, 70 KB present
  TarEntry badSum = e[0];
  badSum.badChecksum = true;
  TarEntry paxHuge = e[0];
  paxHuge.pax = {{"size", "100000000000"}};
  TarEntry paxTiny = e[0];
  paxTiny.pax = {{"size", "5"}};
  TarEntry garbageSize = e[2];
  garbageSize.sizeField = "\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";  // base-256, negative

  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
  };
  // In every case the lying entry comes last, after two intact ones. The failure therefore happens
  // after earlier entries may have been read, and the empty-TMPDIR check covers those too.
  const Case cases[] = {
      {"size beyond the data", {e[0], e[1], bigSize}},
      {"bad header checksum", {e[2], e[1], badSum}},
      {"pax size beyond the data", {e[2], e[1], paxHuge}},
      {"pax size cutting the manifest", {e[1], e[2], paxTiny}},
      {"negative base-256 size", {e[0], e[1], garbageSize}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Package> pkg;
    // Open builds a package from the entries. Each lie must be caught while the tar stream is
    // read, which the "read package" prefix shows.
    Status s = Open(c.entries, &pkg);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(startsWith(s.message(), "read package")) << s.message();
    EXPECT_EQ(pkg, nullptr);
    EXPECT_TRUE(tmp_.Entries().empty());
  }
}

TEST_F(BadPackageTest, ExtendedNamesDecideRolesLikePlainOnes) {
  auto e = kit_.Entries(binary_);
  // A PAX path turns an innocent header name into the manifest.
  TarEntry viaPax("innocent", e[0].data);
  viaPax.pax = {{"path", "./manifest.json"}};
  std::unique_ptr<Package> pkg;
  ASSERT_TRUE(Open({viaPax, e[1], e[2]}, &pkg).ok());
  // The manifest role follows the PAX path, so the data of the entry whose header said "innocent"
  // becomes the manifest.
  EXPECT_EQ(pkg->manifestBytes(), e[0].data);
  pkg.reset();

  // And a PAX path can take the role away again.
  TarEntry traversal = e[2];
  traversal.pax = {{"path", "../../../usr/local/bin/pd-conn"}};
  // Once its PAX path points elsewhere, the binary entry no longer fills the binary role, and the
  // package is rejected for the missing role.
  ExpectFails({e[0], e[1], traversal}, "package is missing the manifest, signature, or binary");

  // GNU long names work for the binary's name too.
  std::string longName = "pd-conn-" + std::string(150, 'L');
  TarEntry gnu(longName, binary_);
  gnu.gnuLongName = true;
  WriteFile(dir_ / "long.tgz", ReleaseKit::Pack({e[0], e[1], gnu}));
  // The binary name is passed explicitly, so it must match the name taken from the long-name
  // record.
  ASSERT_TRUE(OpenPackage(dir_ / "long.tgz", longName, &pkg).ok());
  EXPECT_EQ(ReadFile(pkg->BinaryPath()), binary_);
}

// Runs `fn` in a child process and returns its peak resident set in KiB, or
// -1 when the child did not finish cleanly.
template <typename Fn>
long peakRssOfChild(Fn fn) {
  int fds[2];
  // The pipe carries a single long from the child to the parent.
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Writes that fn makes to captured variables stay in the child's copy of memory. Only the
    // returned flag, folded into kib, reaches the parent.
    bool ok = fn();
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    // On Linux ru_maxrss is in KiB. The child then leaves with _exit, so the test framework's exit
    // handlers and destructors do not run a second time.
    long kib = ok ? ru.ru_maxrss : -1;
    (void)!::write(fds[1], &kib, sizeof kib);
    ::_exit(0);
  }
  ::close(fds[1]);
  long kib = -1;
  // The parent has closed its own write end, so if the child dies before writing, read sees end of
  // file and the result stays -1.
  if (::read(fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  ::close(fds[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return kib;
}

// Half a gigabyte of zeros compresses to half a megabyte: caps must hold on
// the bytes that come out, and nothing may be held in memory.
TEST_F(BadPackageTest, GzipBombsStopAtTheCapsInBoundedMemory) {
  // Half a gigabyte goes to disk twice; memory-backed storage keeps that quick.
  const std::string fast = pd::testing::Exists("/dev/shm") ? "/dev/shm" : "";
  pd::testing::ScratchDir dir(fast);
  pd::testing::PrivateTmpdir tmp(fast);
  auto e = kit_.Entries(binary_);
  {
    GzipFileWriter w(dir / "bomb-binary.tgz");
    TarBuilder meta;
    // The first two kit entries come first, then a zero-filled binary entry one byte over
    // maxBinaryBytes, then two 512-byte zero blocks that end a tar archive.
    meta.Add(e[0]).Add(e[1]);
    w.Write(meta.Partial());
    w.ZeroEntry("pd-conn", maxBinaryBytes + 1);
    w.Write(std::string(1024, '\0'));
  }
  {
    GzipFileWriter w(dir / "bomb-manifest.tgz");
    // This is 64 MiB of zeros as the manifest, far above the 1048576-byte entry cap named in the
    // expected message.
    w.ZeroEntry("manifest.json", 64ull << 20);
  }
  {
    GzipFileWriter w(dir / "exact-binary.tgz");
    TarBuilder meta;
    meta.Add(e[0]).Add(e[1]);
    w.Write(meta.Partial());
    // This one is exactly maxBinaryBytes, which the cap must still admit.
    w.ZeroEntry("pd-conn", maxBinaryBytes);
    w.Write(std::string(1024, '\0'));
  }
  std::string binaryMsg, manifestMsg;
  // Both bombs are opened in the child. binaryMsg and manifestMsg are filled only in the child's
  // memory, which is why a mismatch is printed there.
  long rss = peakRssOfChild([&] {
    std::unique_ptr<Package> pkg;
    binaryMsg = OpenPackage(dir / "bomb-binary.tgz", "pd-conn", &pkg).message();
    manifestMsg = OpenPackage(dir / "bomb-manifest.tgz", "pd-conn", &pkg).message();
    bool ok = binaryMsg ==
                  "read package entry \"pd-conn\": binary entry exceeds the 536870912 byte "
                  "limit" &&
              manifestMsg ==
                  "read package entry \"manifest.json\": package entry \"manifest.json\" "
                  "exceeds the 1048576 byte limit";
    if (!ok) std::fprintf(stderr, "%s\n%s\n", binaryMsg.c_str(), manifestMsg.c_str());
    return ok;
  });
  EXPECT_GT(rss, 0) << "the child saw other errors";
  // The limit is 128 MiB of peak RSS, a quarter of the binary bomb's 512 MiB, so the binary's
  // content cannot have been held whole in memory.
  EXPECT_LT(rss, 128 * 1024) << "peak RSS in KiB";
  // The child inherited this TMPDIR, so anything it staged would show up here.
  EXPECT_TRUE(tmp.Entries().empty());

  std::unique_ptr<Package> pkg;
  ASSERT_TRUE(OpenPackage(dir / "exact-binary.tgz", "pd-conn", &pkg).ok());
  struct stat st;
  ASSERT_EQ(::stat(pkg->BinaryPath().c_str(), &st), 0);
  // The staged binary keeps every byte of an entry at exactly the cap, so the limit is inclusive.
  EXPECT_EQ(st.st_size, maxBinaryBytes);
}

}  // namespace
}  // namespace pd::relz
