#pragma once

#include <vector>

#include <glm/vec2.hpp>

namespace ot::track::lock::detail {

// Drawn lines joined end to end where their ends meet in the image (within
// `tolerancePx`): at each such place the ends are paired, the pair whose
// lines continue each other straightest first (their directions taken over
// `windowPx` from the end), while the two turn by at most maxTurnDeg.
// A scanned surface's outline reaches the drawn lines as chains of a few
// pixels each: its points are shared by three or more outline and crease
// edges where the outline zigzags across the surface's small faces, and a
// chain ends at each. A line closed by a join repeats its first point at its
// end; lines met by no other come back as they were. Deterministic.
std::vector<std::vector<glm::dvec2>> joinedLines(std::vector<std::vector<glm::dvec2>> lines,
                                                 double tolerancePx, double windowPx,
                                                 double maxTurnDeg);

}  // namespace ot::track::lock::detail
