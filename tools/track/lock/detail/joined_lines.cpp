#include "tools/track/lock/detail/joined_lines.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>

#include <glm/geometric.hpp>

namespace ot::track::lock::detail {
namespace {

// An end of a line: the line, which end, its place and the direction from
// the end into the line.
struct End {
  std::size_t line = 0;
  bool back = false;
  glm::dvec2 p{0.0}, into{0.0};
};

// The unit direction from the end of `line` (its back when `back`) to the
// point windowPx along it (or its far end); zero when it has no length.
glm::dvec2 intoLine(const std::vector<glm::dvec2>& line, bool back, double windowPx) {
  const std::size_t n = line.size();
  const glm::dvec2 from = back ? line[n - 1] : line[0];
  glm::dvec2 to = from;
  double walked = 0.0;
  for (std::size_t j = 1; j < n; ++j) {
    const glm::dvec2 q = back ? line[n - 1 - j] : line[j];
    walked += glm::length(q - to);
    to = q;
    if (walked >= windowPx) break;
  }
  const double len = glm::length(to - from);
  return len > 0.0 ? (to - from) / len : glm::dvec2(0.0);
}

}  // namespace

std::vector<std::vector<glm::dvec2>> joinedLines(std::vector<std::vector<glm::dvec2>> lines,
                                                 double tolerancePx, double windowPx,
                                                 double maxTurnDeg) {
  const std::size_t n = lines.size();
  // The open lines' ends, on a grid of the tolerance.
  std::vector<End> ends;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>> cells;
  const auto cellOf = [&](const glm::dvec2& p) {
    return std::make_pair(std::int64_t(std::floor(p.x / tolerancePx)),
                          std::int64_t(std::floor(p.y / tolerancePx)));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto& line = lines[i];
    if (line.size() < 2) continue;
    const bool finite = std::isfinite(line.front().x) && std::isfinite(line.front().y) &&
                        std::isfinite(line.back().x) && std::isfinite(line.back().y);
    if (!finite || (line.size() > 2 && line.front() == line.back())) continue;
    for (const bool back : {false, true}) {
      End e;
      e.line = i;
      e.back = back;
      e.p = back ? line.back() : line.front();
      e.into = intoLine(line, back, windowPx);
      cells[cellOf(e.p)].push_back(ends.size());
      ends.push_back(e);
    }
  }
  // Candidate pairs of ends of different lines within the tolerance, by
  // their turn: 0 when one line continues the other straight.
  const double minCos = std::cos(maxTurnDeg * M_PI / 180.0);
  std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < ends.size(); ++a) {
    const auto [cx, cy] = cellOf(ends[a].p);
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        const auto it = cells.find({cx + dx, cy + dy});
        if (it == cells.end()) continue;
        for (const std::size_t b : it->second) {
          if (b <= a || ends[b].line == ends[a].line) continue;
          if (glm::length(ends[b].p - ends[a].p) > tolerancePx) continue;
          // Straight on: the direction into b is the opposite of that into a.
          const double c = -glm::dot(ends[a].into, ends[b].into);
          if (c < minCos) continue;
          pairs.emplace_back(-c, a, b);
        }
      }
  }
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::int64_t> partner(ends.size(), -1);
  for (const auto& [turn, a, b] : pairs)
    if (partner[a] < 0 && partner[b] < 0) {
      partner[a] = std::int64_t(b);
      partner[b] = std::int64_t(a);
    }
  // Ends per line: [2 i] front, [2 i + 1] back (npos when closed or short).
  constexpr std::size_t kNone = std::size_t(-1);
  std::vector<std::size_t> endOf(2 * n, kNone);
  for (std::size_t e = 0; e < ends.size(); ++e) endOf[2 * ends[e].line + (ends[e].back ? 1 : 0)] = e;
  std::vector<std::uint8_t> used(n, 0);
  std::vector<std::vector<glm::dvec2>> out;
  // Walks a chain from line i entered at its front (or back), appending.
  const auto walk = [&](std::size_t i, bool enterAtFront, std::vector<glm::dvec2>& chain) {
    for (;;) {
      used[i] = 1;
      const auto& line = lines[i];
      if (enterAtFront)
        chain.insert(chain.end(), line.begin() + (chain.empty() ? 0 : 1), line.end());
      else
        chain.insert(chain.end(), line.rbegin() + (chain.empty() ? 0 : 1), line.rend());
      const std::size_t leave = endOf[2 * i + (enterAtFront ? 1 : 0)];
      if (leave == kNone || partner[leave] < 0) return;
      const End& next = ends[std::size_t(partner[leave])];
      if (used[next.line]) {
        if (chain.size() > 2) chain.back() = chain.front();  // back where it began
        return;
      }
      i = next.line;
      enterAtFront = !next.back;
    }
  };
  // Chains with an unpaired end first, then those closed by joins.
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t i = 0; i < n; ++i) {
      if (used[i]) continue;
      const std::size_t f = endOf[2 * i], b = endOf[2 * i + 1];
      const bool frontFree = f == kNone || partner[f] < 0, backFree = b == kNone || partner[b] < 0;
      if (pass == 0 && !frontFree && !backFree) continue;
      std::vector<glm::dvec2> chain;
      walk(i, frontFree || pass == 1, chain);
      out.push_back(std::move(chain));
    }
  return out;
}

}  // namespace ot::track::lock::detail
