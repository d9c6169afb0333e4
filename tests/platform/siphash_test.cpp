#include <gtest/gtest.h>

#include "platform/siphash.hpp"

using qel::platform::path_hash;
using qel::platform::SipHasher13;

TEST(SipHash13, MatchesReferenceVectorsWithZeroKeys) {
  struct Case { const char* in; std::uint64_t out; };
  const Case cases[] = {
      {"abc", 0xc03bc3a0042630f2ull},
      {"hello world!", 0x0ba7c0aefd09fad0ull},
      {"0123456789abcdef0", 0xf738bb4f30801228ull},
  };
  for (auto& c : cases) {
    SipHasher13 h;
    h.write(c.in);
    EXPECT_EQ(h.finish(), c.out) << c.in;
  }
}

TEST(SipHash13, FeedingInPiecesEqualsOneWrite) {
  SipHasher13 a, b;
  a.write("0123456789abcdef0");
  b.write("0123");
  b.write("456789abc");
  b.write("def0");
  EXPECT_EQ(a.finish(), b.finish());
}

TEST(PathHash, EquivalentSpellingsHashAlike) {
  auto base = path_hash("/home/u/.local/share/qel-core");
  EXPECT_EQ(path_hash("/home/u/.local/share/qel-core/"), base);
  EXPECT_EQ(path_hash("/home//u/./.local/share/qel-core"), base);
  EXPECT_EQ(path_hash("/home/u/.local/share/qel-core/."), base);
  EXPECT_NE(path_hash("/home/u/.local/share/qel-corf"), base);
  // Component boundaries matter even though runs are fed without separators.
  EXPECT_NE(path_hash("/ab/c"), path_hash("/a/bc"));
}
