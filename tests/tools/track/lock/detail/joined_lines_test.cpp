// Drawn lines joined end to end where they meet: the straightest pair at
// a fork first, no join past the turn allowed, a ring of chains closed.
#include "tools/track/lock/detail/joined_lines.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ot::track::lock::detail {
namespace {

using Line = std::vector<glm::dvec2>;

TEST(JoinedLinesTest, JoinsChainsWhereTheyContinueEachOther) {
  const struct {
    const char* what;
    std::vector<Line> lines;
    std::vector<Line> joined;
  } cases[] = {
      {"two chains end to end, one drawn backwards",
       {{{0, 0}, {1, 0}, {2, 0}}, {{4, 0.2}, {3, 0.1}, {2, 0}}},
       {{{0, 0}, {1, 0}, {2, 0}, {3, 0.1}, {4, 0.2}}}},
      {"a fork: the straighter branch joined, the other left alone",
       {{{0, 0}, {2, 0}}, {{2, 0}, {4, 0.7}}, {{2, 0}, {4, 0.2}}},
       {{{0, 0}, {2, 0}, {4, 0.2}}, {{2, 0}, {4, 0.7}}}},
      {"a corner past the turn allowed stays two lines",
       {{{0, 0}, {2, 0}}, {{2, 0}, {3, 2}}},
       {{{0, 0}, {2, 0}}, {{2, 0}, {3, 2}}}},
      {"ends apart by more than the tolerance",
       {{{0, 0}, {2, 0}}, {{2.1, 0}, {4, 0}}},
       {{{0, 0}, {2, 0}}, {{2.1, 0}, {4, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Line> out = joinedLines(c.lines, 0.01, 2.0, 30.0);
    ASSERT_EQ(out.size(), c.joined.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].size(), c.joined[i].size()) << "line " << i;
      for (std::size_t j = 0; j < out[i].size(); ++j) {
        EXPECT_EQ(out[i][j], c.joined[i][j]) << "line " << i << " point " << j;
      }
    }
  }
}

// Eight chains round an octagon: one line, closed, its first point repeated.
TEST(JoinedLinesTest, ARingOfChainsCloses) {
  std::vector<Line> lines;
  const auto at = [](int i) { return glm::dvec2(10.0 * std::cos(i * M_PI / 4.0), 10.0 * std::sin(i * M_PI / 4.0)); };
  for (int i = 0; i < 8; ++i) lines.push_back({at(i), 0.5 * (at(i) + at(i + 1)), at(i + 1)});
  const std::vector<Line> out = joinedLines(lines, 0.01, 2.0, 50.0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 17u);
  EXPECT_EQ(out[0].front(), out[0].back());
}

}  // namespace
}  // namespace ot::track::lock::detail
