#include "libs/utilz/relz/asynchash.h"

#include <gtest/gtest.h>

#include "libs/utilz/filehash.h"

namespace pd::relz {
namespace {

std::string syncDigest(const std::string& data) {
  utilz::Sha512 h;
  h.Update(data);
  return h.Final();
}

TEST(AsyncSha512, MatchesTheDirectDigestForAnyChunking) {
  std::string data;
  for (int i = 0; i < 3 << 20; ++i) data.push_back(static_cast<char>(i * 131 + (i >> 9)));
  for (size_t chunk : {size_t{1}, size_t{4096}, size_t{333333}, size_t{2} << 20, data.size()}) {
    SCOPED_TRACE(chunk);
    AsyncSha512 h;
    size_t limit = chunk == 1 ? 10000 : data.size();  // byte-at-a-time only for a prefix
    for (size_t off = 0; off < limit; off += chunk) {
      h.Update(data.data() + off, std::min(chunk, limit - off));
    }
    EXPECT_EQ(h.Final(), syncDigest(data.substr(0, limit)));
  }
}

TEST(AsyncSha512, EmptyInputAndDestructionWithoutFinal) {
  {
    AsyncSha512 h;
    EXPECT_EQ(utilz::HexEncode(h.Final()).substr(0, 16), "cf83e1357eefb8bd");
  }
  AsyncSha512 abandoned;
  abandoned.Update("partial", 7);
}

}  // namespace
}  // namespace pd::relz
