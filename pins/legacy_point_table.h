#pragma once

#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/scene/mvp.h"
#include "host/framework/table_holder.h"

namespace DD::Image {
class Knob_Closure;
class Table_KnobI;
}  // namespace DD::Image

namespace hx::detail {
class AnimatedPinsStorage;
}  // namespace hx::detail

namespace rg {
struct SurfacePoint;
}  // namespace rg

// The pin table of older scripts ("handlers"), kept only so that such
// scripts load: its rows are moved into the animated pin storage.
namespace sr::outdated {

// Projection for the legacy rows: like sr::Projector, plus whether the
// viewer is the 2D one (image columns) or a 3D one (3D columns, valid only
// for the camera they were written for).
class Projector {
 public:
  virtual bool getSurfacePoint(double frame, const rg::SurfacePoint& sp, glm::vec3& out) const = 0;
  virtual cn::scene::Mvp getMvp(double frame) const = 0;
  virtual bool is2dMode() const = 0;
  virtual ~Projector() = default;

  // P * V * M * (p, 1) divided by w. False, with imagePos untouched, when
  // the surface point does not resolve, the point is on or behind the
  // camera plane or the result is not finite.
  bool project(double frame, const rg::SurfacePoint& sp, glm::vec2& imagePos) const;
};

// The text that identifies a camera: glm::to_string of the projection
// followed directly by that of the view.
std::string getCameraDescriptor(const cn::scene::Mvp& mvp);

class PointTable {
 public:
  // Column indices of the stored format.
  enum Column {
    X2D = 0,
    Y2D = 1,
    CAM3D = 2,
    X3D = 3,
    Y3D = 4,
    ID = 5,
    BX = 6,
    BY = 7,
    BZ = 8,
    P00 = 9,
    P01 = 10,
    P10 = 11,
    P11 = 12,
    P20 = 13,
    P21 = 14,
    UNPINNED = 15,
  };
  // Point indices are stored as single-precision numbers: larger ones
  // don't survive the round trip.
  static constexpr double kExactIndexLimit = 16777216.0;  // 2^24

  PointTable();
  virtual ~PointTable() = default;

  // Declares the hidden table knob (columns set up in the make pass).
  void processKnobs(DD::Image::Knob_Closure& f);
  virtual void formatTableKnob(DD::Image::Table_KnobI& table);

  // Moves every row into the storage (which it replaces) and empties the
  // table; an empty table leaves the storage alone. Returns the warnings
  // met (indices too large to be exact), one text each.
  std::vector<std::string> migrateTo(hx::detail::AnimatedPinsStorage& storage);

  rg::SurfacePoint loadSurfacePoint(int row) const;
  virtual bool loadPoint(int row, double frame, const Projector& projector, glm::vec2& imagePos,
                         rg::SurfacePoint& sp) const;
  virtual void setNewRowValues(int row, double frame, int id, const Projector& projector,
                               const rg::SurfacePoint& sp);
  std::vector<double> getKeyFrames() const;
  std::vector<std::pair<double, glm::vec2>> getKeyProjections(const rg::SurfacePoint& sp,
                                                              const Projector& projector) const;
  void clear() { holder_.clearTable(); }
  DD::Image::Table_KnobI* table() { return holder_.table(); }
  const DD::Image::Table_KnobI* table() const { return holder_.table(); }

 private:
  cn::TableHolder holder_;
};

}  // namespace sr::outdated
