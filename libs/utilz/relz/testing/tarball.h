// Test-only builders for package files byte by byte: a raw tar writer that
// can also produce broken headers (wrong sizes, bad checksums, PAX and GNU
// long-name records) and a gzip compressor that can split its output into
// several members. Header-only; used by tests and fuzz seed generation.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pd::testing {

struct TarEntry {
  TarEntry() = default;
  TarEntry(std::string n, std::string d, char t = '0', std::string link = "")
      : name(std::move(n)), data(std::move(d)), type(t), linkname(std::move(link)) {}

  std::string name;
  std::string data;
  char type = '0';
  std::string linkname;
  // Raw text for the header's size field instead of the data's length.
  std::optional<std::string> sizeField;
  bool badChecksum = false;
  // PAX records written in an extended header in front of this entry.
  std::vector<std::pair<std::string, std::string>> pax;
  // Put the name in a GNU long-name record (the header gets a cut name).
  bool gnuLongName = false;
};

class TarBuilder {
 public:
  TarBuilder& Add(TarEntry e) {
    if (!e.pax.empty()) {
      std::string records;
      for (const auto& [k, v] : e.pax) records += paxRecord(k, v);
      TarEntry x;
      x.name = "PaxHeaders/" + e.name.substr(0, 80);
      x.type = 'x';
      x.data = records;
      raw(x);
    }
    if (e.gnuLongName) {
      TarEntry l;
      l.name = "././@LongLink";
      l.type = 'L';
      l.data = e.name + '\0';
      raw(l, true);
      e.name = e.name.substr(0, 99);
      raw(e, true);
      return *this;
    }
    raw(e);
    return *this;
  }
  TarBuilder& File(const std::string& name, const std::string& data) {
    return Add(TarEntry{name, data});
  }
  // Appends bytes as they are (for truncated or garbage tails).
  TarBuilder& Raw(const std::string& bytes) {
    out_ += bytes;
    return *this;
  }
  // The archive with its end-of-archive blocks.
  std::string Finish() const { return out_ + std::string(1024, '\0'); }
  // The archive so far, without end blocks.
  const std::string& Partial() const { return out_; }

 private:
  static std::string paxRecord(const std::string& k, const std::string& v) {
    std::string body = " " + k + "=" + v + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
  }

  static void octal(char* field, size_t width, unsigned long long v) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), v);
  }

  void raw(const TarEntry& e, bool gnu = false) {
    char h[512];
    std::memset(h, 0, sizeof h);
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    octal(h + 100, 8, e.type == '5' ? 0755 : 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    if (e.sizeField) {
      std::memcpy(h + 124, e.sizeField->data(), std::min<size_t>(e.sizeField->size(), 12));
    } else {
      octal(h + 124, 12, e.data.size());
    }
    octal(h + 136, 12, 1700000000);
    h[156] = e.type;
    std::memcpy(h + 157, e.linkname.data(), std::min<size_t>(e.linkname.size(), 100));
    std::memcpy(h + 257, gnu ? "ustar  " : "ustar", gnu ? 8 : 6);
    if (!gnu) std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 265, "root", 4);
    std::memcpy(h + 297, "root", 4);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    if (e.badChecksum) sum += 1;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out_.append(h, sizeof h);
    out_ += e.data;
    out_.append((512 - e.data.size() % 512) % 512, '\0');
  }

  std::string out_;
};

// gzip of `data`; with members > 1 the data is split into that many
// concatenated gzip members.
inline std::string Gzip(const std::string& data, int members = 1, int level = 6) {
  std::string out;
  size_t per = members > 1 ? data.size() / members + 1 : data.size();
  for (int m = 0; m < members; ++m) {
    size_t start = std::min(data.size(), per * m);
    size_t len = m == members - 1 ? data.size() - start : std::min(per, data.size() - start);
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
    std::string buf(deflateBound(&zs, len) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + start));
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.append(buf.data(), zs.total_out);
    deflateEnd(&zs);
  }
  return out;
}

// Streams a gzip file to disk so tests can build huge (highly compressible)
// packages without holding them in memory. Long runs of zeros are written as
// repeats of one precompressed block, so even gigabytes cost next to nothing.
class GzipFileWriter {
 public:
  explicit GzipFileWriter(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    if (f_ == nullptr || deflateInit2(&zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("cannot write " + path);
    }
    static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    std::fwrite(header, 1, sizeof header, f_);
  }
  ~GzipFileWriter() { Close(); }

  void Write(const std::string& data) {
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size());
    len_ += data.size();
    feed(data.data(), data.size(), Z_NO_FLUSH);
  }
  void WriteZeros(uint64_t n) {
    const std::string& block = zeroBlock();
    if (n >= kZeroChunk) {
      // A full flush makes what follows independent of what came before.
      feed(nullptr, 0, Z_FULL_FLUSH);
      uLong chunkCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros().data()), kZeroChunk);
      for (; n >= kZeroChunk; n -= kZeroChunk) {
        std::fwrite(block.data(), 1, block.size(), f_);
        crc_ = crc32_combine(crc_, chunkCrc, kZeroChunk);
        len_ += kZeroChunk;
      }
    }
    Write(zeros().substr(0, static_cast<size_t>(n)));
  }
  // A tar entry header for `size` bytes of zeros, the zeros and their padding.
  void ZeroEntry(const std::string& name, uint64_t size) {
    TarEntry e(name, "");
    char field[12];
    std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
    e.sizeField = std::string(field, 12);
    TarBuilder tb;
    tb.Add(e);
    Write(tb.Partial());
    WriteZeros(size + (512 - size % 512) % 512);
  }
  void Close() {
    if (f_ == nullptr) return;
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&zs_);
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(len_ >> (8 * i));
    }
    std::fwrite(trailer, 1, sizeof trailer, f_);
    std::fclose(f_);
    f_ = nullptr;
  }

 private:
  static constexpr size_t kZeroChunk = 1 << 20;

  static const std::string& zeros() {
    static const std::string z(kZeroChunk, '\0');
    return z;
  }
  // kZeroChunk zeros as raw deflate blocks ending on a byte boundary, not final.
  static const std::string& zeroBlock() {
    static const std::string block = [] {
      z_stream zs{};
      deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      std::string out(deflateBound(&zs, kZeroChunk) + 64, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros().data()));
      zs.avail_in = kZeroChunk;
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, Z_FULL_FLUSH);
      out.resize(zs.total_out);
      deflateEnd(&zs);
      return out;
    }();
    return block;
  }

  void feed(const char* p, size_t n, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    zs_.avail_in = static_cast<uInt>(n);
    unsigned char out[1 << 16];
    int ret;
    do {
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      ret = deflate(&zs_, flush);
      std::fwrite(out, 1, sizeof out - zs_.avail_out, f_);
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
  }

  std::FILE* f_;
  z_stream zs_{};
  uLong crc_ = crc32(0, nullptr, 0);
  uint64_t len_ = 0;
};

}  // namespace pd::testing
