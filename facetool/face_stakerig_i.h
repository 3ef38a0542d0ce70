#pragma once

#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "pins/stakerig_i.h"

namespace mn {
struct ModsData;
}  // namespace mn

namespace rg {
class Geo;
}  // namespace rg

namespace cn {
class Undo;
}  // namespace cn

namespace mn::sr {

// The node side of the face pin editor: the pin editor's node interface and
// the face model whose arguments the pins fit. In the face-model node the
// modifiers are the identity modifiers and the arguments one vector for all
// frames; in the tracker they are the expression modifiers, keyed per frame.
//
// The slot order is frozen: StakerigI's operations, then these five.
class FaceStakerigI : public ::sr::StakerigI {
 public:
  // 28. The modifier model whose arguments are solved, with the options
  // (argument activations and penalties) the solve uses: `options`.
  virtual const mn::ModsData& mods() const = 0;
  // 29. The neutral face geometry the modifiers deform (mesh 0 is the face).
  virtual const rg::Geo& modelGeometry() const = 0;
  // 30. The arguments at the frame (mods().argsCount() of them).
  virtual std::vector<double> modelArgsAt(double frame) const = 0;
  // 31. Stores the arguments at the frame; the storage knob joins `undo`.
  virtual void setModelArgsAt(double frame, const std::vector<double>& args, cn::Undo& undo) = 0;
  // 32. The head pose at the frame: Euler rotation in radians (x, y, z,
  // R = Rz Ry Rx), then translation.
  virtual std::pair<glm::vec3, glm::vec3> globalTransformationAt(double frame) const = 0;
};

}  // namespace mn::sr
