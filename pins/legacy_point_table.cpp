/*
 * Reads and writes the old pin table, in which each row holds a surface point plus animated image
 * positions, and converts it to the animated pin storage. Rows are addressed by fixed column
 * indices, so the layout built in formatTableKnob and the Column enum must agree. Loading a point
 * starts from its projection and lets stored cells override it; a new row is filled from
 * projections at the frames already keyed in the table. Migration builds a complete new storage,
 * swaps it in and then empties the table.
 */
#include "pins/legacy_point_table.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include <boost/bind/bind.hpp>
#include <glm/gtx/string_cast.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "core/geo/surface_point.h"
#include "core/hx/animated_pins_storage.h"
#include "core/hx/conversions.h"
#include "ndk/Knobs.h"
#include "ndk/Table_KnobI.h"

namespace sr::outdated {

namespace {

constexpr int kWidth = 70;

// A stored point index: a finite, non-negative number truncated to an
// unsigned integer. False for anything else.
bool readIndex(double v, std::size_t& out) {
  // The upper bound lies just below 2^64, which keeps the cast defined. 5.9 gives 5, while -0.5 is
  // refused even though truncation would make it 0.
  if (!std::isfinite(v) || v < 0.0 || v >= 1.8e19) return false;
  out = static_cast<std::size_t>(v);
  return true;
}

}  // namespace

bool Projector::project(double frame, const rg::SurfacePoint& sp, glm::vec2& imagePos) const {
  glm::vec3 p(0.0f);
  if (!getSurfacePoint(frame, sp, p)) return false;
  const cn::scene::Mvp m = getMvp(frame);
  const glm::vec4 c = m.projection * m.view * m.model * glm::vec4(p, 1.0f);
  // Written as a negation so that a NaN w is rejected along with zero and negative values.
  if (!(c.w > 0.0f)) return false;
  const glm::vec2 result(c.x / c.w, c.y / c.w);
  if (!std::isfinite(result.x) || !std::isfinite(result.y)) return false;
  imagePos = result;
  return true;
}

std::string getCameraDescriptor(const cn::scene::Mvp& mvp) {
  return glm::to_string(mvp.projection) + glm::to_string(mvp.view);
}

PointTable::PointTable() : holder_("handlers", "handlers", false) {}

void PointTable::processKnobs(DD::Image::Knob_Closure& f) {
  holder_.processTableKnobs(f, [this](DD::Image::Table_KnobI& t) { formatTableKnob(t); });
}

// The order of the calls defines the column indices: id lands on 5, the nine names in the loop on
// 6 to 14 and unpinned on 15. Adding, removing or moving a column shifts the ones after it away
// from the Column enum and from the cells of saved scripts.
void PointTable::formatTableKnob(DD::Image::Table_KnobI& t) {
  using T = DD::Image::Table_KnobI;
  t.addAnimatedNumberColumn("x2d", "x", true, kWidth, true);
  t.addAnimatedNumberColumn("y2d", "y", true, kWidth, true);
  t.addStringColumn("cam3d", "cam3d", false, kWidth, false, false);
  t.addAnimatedNumberColumn("x3d", "x", true, kWidth, true);
  t.addAnimatedNumberColumn("y3d", "y", true, kWidth, true);
  cn::addHiddenSizeTColumn(t, "id", true);
  for (const char* name : {"bx", "by", "bz", "p00", "p01", "p10", "p11", "p20", "p21"})
    t.addColumn(name, name, T::NumberColumn, false, kWidth, false);
  t.addAnimatedNumberColumn("unpinned", "unpinned", true, 0, false);
  t.setAnimatedColumns({X2D, Y2D, X3D, Y3D});
}

rg::SurfacePoint PointTable::loadSurfacePoint(int row) const {
  const DD::Image::Table_KnobI& t = *table();
  rg::SurfacePoint sp;
  sp.barycentric = {t.cellFloat(row, BX), t.cellFloat(row, BY), t.cellFloat(row, BZ)};
  // Only the second column of each index pair is read, and setNewRowValues likewise writes only
  // these three.
  const int cols[3] = {P01, P11, P21};
  for (int k = 0; k < 3; ++k) {
    std::size_t idx = 0;
    // An unreadable index becomes one no geometry has, so the pin never
    // resolves instead of landing on point 0.
    sp.pointIdxs[k] = readIndex(t.cellFloat(row, cols[k]), idx) ? idx : static_cast<std::size_t>(-1);
  }
  return sp;
}

// Safe to repeat: the table is emptied at the end, so a later call returns early and does not
// replace the storage with an empty one. Only the 2D columns and the unpinned flag are carried
// over; the 3D positions and the camera text are dropped.
std::vector<std::string> PointTable::migrateTo(hx::detail::AnimatedPinsStorage& storage) {
  std::vector<std::string> warnings;
  DD::Image::Table_KnobI* t = table();
  if (!t || t->rowCount() == 0) return warnings;
  // Build aside, so that a row that can't be converted leaves the storage as
  // it was.
  hx::detail::AnimatedPinsStorage next;
  const int rows = t->rowCount();
  for (int r = 0; r < rows; ++r) {
    const rg::SurfacePoint sp = loadSurfacePoint(r);
    // Single precision merges neighbours from 2^24 on: 16777217 is stored as 16777216. The limit
    // itself is therefore already ambiguous, hence >= and not >.
    for (std::size_t idx : sp.pointIdxs)
      if (static_cast<double>(idx) >= kExactIndexLimit)
        warnings.push_back("Pin " + std::to_string(r) + " of the old pin table refers to point " +
                           std::to_string(idx) +
                           ", beyond the exactly stored range: the pin may sit on the wrong point.");
    hx::SurfacePoint hsp;
    try {
      hsp = hx::detail::convert(sp);
    } catch (const std::exception&) {
      // Unreadable indices: the pin is kept on no point at all.
      rg::SurfacePoint none = sp;
      // All three indices are replaced even when just one was unreadable; the barycentric weights
      // are kept.
      for (std::size_t& idx : none.pointIdxs) idx = 0xffffffffu;
      hsp = hx::detail::convert(none);
      warnings.push_back("Pin " + std::to_string(r) + " of the old pin table has unreadable point indices.");
    }
    next.addPinNoKeyframes(hsp);
    const std::size_t pin = next.pinsCount() - 1;
    // The keys of the x column alone decide which frames are created; y is evaluated at the same
    // times.
    const int keys = t->keyCount(r, X2D);
    for (int k = 0; k < keys; ++k) {
      const double time = t->keyTime(r, X2D, k);
      // Keys at fractional times move to the whole frame toward zero but keep the value of their
      // own time. Keys at 10.2 and 10.8 both go to frame 10, written in that order. The range test
      // must precede the cast, since converting an out-of-range double to int is undefined.
      const double fx = std::trunc(time);
      if (!std::isfinite(fx) || fx < -2147483648.0 || fx > 2147483647.0) continue;
      const int frame = static_cast<int>(fx);
      const glm::vec2 pos(static_cast<float>(t->valueAt(r, X2D, time)),
                          static_cast<float>(t->valueAt(r, Y2D, time)));
      if (!std::isfinite(pos.x) || !std::isfinite(pos.y)) continue;
      next.movePin(frame, pin, pos);
      // The flag counts only where the unpinned column has a key at this very time; a value merely
      // held from an earlier key is not copied.
      if (t->isKeyAt(r, UNPINNED, time) && t->valueAt(r, UNPINNED, time) == 1.0)
        next.pinEnable(frame, pin, false);
    }
  }
  // Reached only after every row has been converted, so an exception on the way leaves both the
  // storage and the table intact.
  storage = std::move(next);
  holder_.clearTable();
  return warnings;
}

// The projection must succeed even when the row stores a position, because it supplies the
// fallback for each coordinate. On false, sp has still been filled from the row.
bool PointTable::loadPoint(int row, double frame, const Projector& projector, glm::vec2& imagePos,
                           rg::SurfacePoint& sp) const {
  sp = loadSurfacePoint(row);
  if (!projector.project(frame, sp, imagePos)) return false;
  const DD::Image::Table_KnobI& t = *table();
  // Leaves the projected coordinate in place when the cell has no animation and no key at this
  // frame, so x and y can come from different sources.
  auto take = [&](int column, float& v) {
    if (t.isAnimated(row, column) || t.isKeyAt(row, column, frame))
      v = static_cast<float>(t.valueAt(row, column, frame));
  };
  if (projector.is2dMode()) {
    take(X2D, imagePos.x);
    take(Y2D, imagePos.y);
    return true;
  }
  // Stored 3D viewer positions count only for the camera they were recorded with. Under another
  // camera the plain projection is returned, which is still a success.
  if (t.cellString(row, CAM3D) != getCameraDescriptor(projector.getMvp(frame))) return true;
  take(X3D, imagePos.x);
  take(Y3D, imagePos.y);
  return true;
}

void PointTable::setNewRowValues(int row, double frame, int id, const Projector& projector,
                                 const rg::SurfacePoint& sp) {
  DD::Image::Table_KnobI& t = *table();
  t.setCellString(row, ID, std::to_string(static_cast<unsigned>(id)));
  t.setCellFloat(row, BX, sp.barycentric.x);
  t.setCellFloat(row, BY, sp.barycentric.y);
  t.setCellFloat(row, BZ, sp.barycentric.z);
  t.setCellFloat(row, P01, static_cast<float>(sp.pointIdxs[0]));
  t.setCellFloat(row, P11, static_cast<float>(sp.pointIdxs[1]));
  t.setCellFloat(row, P21, static_cast<float>(sp.pointIdxs[2]));
  // Collected before any position is written, so the frames come from keys that are already in the
  // table. If the current frame is among them it is appended a second time and simply written
  // again with the same projection.
  std::vector<std::pair<double, glm::vec2>> keys = getKeyProjections(sp, projector);
  // The current frame only when the point projects: no made-up position.
  glm::vec2 now(0.0f);
  if (projector.project(frame, sp, now)) keys.emplace_back(frame, now);
  const std::string d = getCameraDescriptor(projector.getMvp(frame));
  const bool is2d = projector.is2dMode();
  for (const auto& [time, p] : keys) {
    if (is2d) {
      t.setValueAt(row, X2D, time, p.x);
      t.setValueAt(row, Y2D, time, p.y);
    } else {
      t.setCellString(row, CAM3D, d);
      t.setValueAt(row, X3D, time, p.x);
      t.setValueAt(row, Y3D, time, p.y);
    }
  }
}

std::vector<double> PointTable::getKeyFrames() const {
  // The set sorts the times and merges duplicates: rows keyed at 1, 5 and 5, 9 give 1, 5, 9.
  std::set<double> frames;
  const DD::Image::Table_KnobI* t = table();
  if (!t) return {};
  for (int r = 0; r < t->rowCount(); ++r)
    for (int k = 0; k < t->rowKeyCount(r); ++k) frames.insert(t->rowKeyTime(r, k));
  return {frames.begin(), frames.end()};
}

std::vector<std::pair<double, glm::vec2>> PointTable::getKeyProjections(const rg::SurfacePoint& sp,
                                                                        const Projector& projector) const {
  std::vector<std::pair<double, glm::vec2>> out;
  for (double frame : getKeyFrames()) {
    glm::vec2 p(0.0f);
    // Frames at which the point does not project are left out, so the result can be shorter than
    // getKeyFrames; each entry carries its own time for that reason.
    if (projector.project(frame, sp, p)) out.emplace_back(frame, p);
  }
  return out;
}

}  // namespace sr::outdated
