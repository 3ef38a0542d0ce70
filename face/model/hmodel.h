#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

namespace rg {
class Geo;
}

namespace mn::model {

// A face model that is linear in its arguments: every mesh point moves by a
// weighted sum of per-argument displacement vectors. `args` always holds
// argsCount() values. Implementations are read-only after construction and
// may be used from several threads at once.
class HModel {
 public:
  virtual ~HModel() = default;

  virtual std::uint64_t argsCount() const = 0;
  virtual std::uint64_t verticesCount() const = 0;
  // Adds the deformation to every point of `geo` (flat point order), which
  // must have verticesCount() points: the model's own neutral mesh, possibly
  // scaled. Sums are formed in single precision, as the geometry stores.
  virtual void apply(const std::vector<double>& args, rg::Geo& geo) const = 0;
  // One deformed point: point + displacement of vertexIndex, in double
  // precision.
  virtual glm::dvec3 apply(const std::vector<double>& args, std::uint64_t vertexIndex,
                           const glm::dvec3& point) const = 0;
  // d point / d argument j for every argument j (independent of args).
  virtual std::vector<glm::dvec3> grad(const std::vector<double>& args,
                                       std::uint64_t vertexIndex) const = 0;
};

}  // namespace mn::model
