/*
 * Checks the small value types by building them directly, with no host or node. Hash must be
 * repeatable and sensitive to type, length and order of what is appended; Box3 and ChannelSet must
 * behave when empty and as they grow. Matrix4 has to match glm's memory layout, and a Format made
 * from a box takes its size from the corners.
 */
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "ndk/Box.h"
#include "ndk/Channel.h"
#include "ndk/Format.h"
#include "ndk/Hash.h"
#include "ndk/Matrix4.h"

namespace {

using DD::Image::Box3;
using DD::Image::Hash;
using DD::Image::Vector3;

TEST(Hash, DefaultIsAllBitsAndAppendsChangeIt) {
  EXPECT_EQ(Hash().value(), ~uint64_t{0});
  struct Case {
    const char* what;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*append)(Hash&);
  };
  // Several entries append something empty or zero (false, an empty string, one zero byte). Even
  // these must move the hash, or adding such a value would go unnoticed.
  const std::vector<Case> cases = {
      {"int", [](Hash& h) { h.append(1); }},
      {"unsigned 32", [](Hash& h) { h.append(uint32_t{1}); }},
      {"unsigned 64", [](Hash& h) { h.append(uint64_t{1}); }},
      {"size_t", [](Hash& h) { h.append(size_t{1}); }},
      {"float", [](Hash& h) { h.append(1.0f); }},
      {"double", [](Hash& h) { h.append(1.0); }},
      {"bool", [](Hash& h) { h.append(false); }},
      {"string", [](Hash& h) { h.append(std::string()); }},
      {"c string", [](Hash& h) { h.append("x"); }},
      {"hash", [](Hash& h) { h.append(Hash()); }},
      {"bytes", [](Hash& h) { h.append("\0", 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Hash h;
    c.append(h);
    EXPECT_NE(h, Hash());
    // A second hash fed the same value must agree, so the result may not depend on anything but
    // the appended data.
    Hash again;
    c.append(again);
    EXPECT_EQ(h, again);  // deterministic
  }
}

// Both hashes receive the letters a, b, c in that order; only the recorded lengths, 2 and 1
// against 1 and 2, tell them apart.
TEST(Hash, StringsCarryTheirLengthAndOrderMatters) {
  Hash ab_c, a_bc;
  ab_c.append(std::string("ab"));
  ab_c.append(std::string("c"));
  a_bc.append(std::string("a"));
  a_bc.append(std::string("bc"));
  EXPECT_NE(ab_c, a_bc);

  Hash h12, h21;
  h12.append(1);
  h12.append(2);
  h21.append(2);
  h21.append(1);
  EXPECT_NE(h12, h21);
}

TEST(Hash, StartValuesResetAndOrder) {
  Hash h(1254);
  EXPECT_EQ(h.value(), 1254u);
  h.append(3.0);
  // A reset discards what was appended before. With no argument it goes back to the all-bits start
  // value.
  h.reset(4415);
  EXPECT_EQ(h.value(), 4415u);
  h.reset();
  EXPECT_EQ(h, Hash());
  // Hashes are ordered by value, so they can be map keys: 3 comes before 5 although it was
  // inserted second.
  std::map<Hash, int> byHash{{Hash(5), 1}, {Hash(3), 2}};
  EXPECT_EQ(byHash.begin()->first.value(), 3u);
}

TEST(Box3, EmptyUntilExpandedThenHoldsEveryPoint) {
  Box3 box;
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.min(), Vector3(0, 0, 0));
  // The empty box is marked by a maximum x below the minimum x, so min and max are not usable as
  // corners until a point has been added.
  EXPECT_EQ(box.max(), Vector3(-1, 0, 0));

  const std::vector<Vector3> points = {{1, 2, 3}, {-1, 5, 0}, {0.5f, -2, 7}};
  for (const auto& p : points) box.expand(p);
  EXPECT_FALSE(box.empty());
  // Each axis is tracked separately: x -1 and z 0 come from the second point, y -2 from the third.
  EXPECT_EQ(box.min(), Vector3(-1, -2, 0));
  EXPECT_EQ(box.max(), Vector3(1, 5, 7));

  Box3 single(Vector3(4, 5, 6));
  EXPECT_EQ(single.min(), single.max());
  single.expand({4, 5, 6});
  EXPECT_EQ(single.min(), Vector3(4, 5, 6));
}

TEST(ChannelSet, BitsAndIterationInChannelOrder) {
  using namespace DD::Image;
  EXPECT_EQ(ChannelSet(Mask_RGB).mask(), 7u);
  ChannelSet set;
  EXPECT_TRUE(set.empty());
  // Alpha is added before red on purpose: iteration follows channel order, not the order of
  // insertion.
  set += Chan_Alpha;
  set += Chan_Red;
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(Chan_Red));
  EXPECT_FALSE(set.contains(Chan_Green));
  std::vector<Channel> order(set.begin(), set.end());
  EXPECT_EQ(order, (std::vector<Channel>{Chan_Red, Chan_Alpha}));
  std::vector<Channel> all;
  for (Channel c : ChannelSet(Mask_RGBA)) all.push_back(c);
  EXPECT_EQ(all, (std::vector<Channel>{Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha}));
}

// The first index is the column, so the translation (1, 2, 3) sits in m[3]. Equal bytes mean the
// 16 floats can be handed over without transposing.
TEST(Matrix4, SameLayoutAsGlm) {
  const glm::mat4 g = glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3));
  DD::Image::Matrix4 m(g);
  EXPECT_EQ(m[3][0], 1.0f);  // column 3, row 0
  EXPECT_EQ(m[3][2], 3.0f);
  EXPECT_EQ(std::memcmp(&m[0][0], &g[0][0], sizeof(float) * 16), 0);
  const DD::Image::Matrix4 id = m * m.inverse();
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(id[c][r], c == r ? 1.0f : 0.0f, 1e-6f);
  EXPECT_EQ(DD::Image::Matrix4(), DD::Image::Matrix4::fromGlm(glm::mat4(1.0f)));
}

TEST(Format, FromBoxHasUnitAspectAndNoName) {
  // The four numbers are corners, not a size: 110 - 10 = 100 wide and 70 - 20 = 50 high.
  DD::Image::Format f(DD::Image::Box(10, 20, 110, 70));
  EXPECT_EQ(f.width(), 100);
  EXPECT_EQ(f.height(), 50);
  EXPECT_EQ(f.pixel_aspect(), 1.0);
  // An unnamed format returns null rather than an empty string, so callers must check before
  // reading it.
  EXPECT_EQ(f.name(), nullptr);
}

}  // namespace
