// Test-only builders for package files byte by byte: a raw tar writer that
// can also produce broken headers (wrong sizes, bad checksums, PAX and GNU
// long-name records) and a gzip compressor that can split its output into
// several members. Header-only; used by tests and fuzz seed generation.
#pragma once

#include <zlib.h>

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

}  // namespace pd::testing
