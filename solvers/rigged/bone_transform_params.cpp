/*
 * Converts a pose between pairs of Euler angles and translation, a flat parameter vector and 4x4
 * matrices, and splits such a vector into fixed and free values. Splitting and merging both walk
 * the mask in ascending index, so the order inside the two value lists is the only link between a
 * value and its slot. Matrices enter through a decomposition that sets scale and shear apart,
 * because six parameters can hold only rotation and translation. Parameter vectors are double, but
 * their values are narrowed to float on the way to matrices or pairs.
 */
#include "solvers/rigged/bone_transform_params.h"

#include <cmath>
#include <cstdint>
#include <istream>
#include <sstream>
#include <string>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"

namespace rg::details {
namespace {

// A unit vector orthogonal to u (|u| = 1): u crossed with the axis along
// which u is shortest.
glm::dvec3 anyOrthogonal(const glm::dvec3& u) {
  // The smallest component of a unit vector is at most 1/sqrt(3) in size, so the cross product is
  // at least about 0.816 long and safe to normalize. For u = (1, 0, 0) the y axis is picked and
  // the result is (0, 0, 1).
  const glm::dvec3 a = glm::abs(u);
  const glm::dvec3 axis = (a.x <= a.y && a.x <= a.z) ? glm::dvec3(1, 0, 0)
                          : (a.y <= a.z)              ? glm::dvec3(0, 1, 0)
                                                      : glm::dvec3(0, 0, 1);
  return glm::normalize(glm::cross(u, axis));
}

// Column remainders no longer than this count as zero and are not divided by. The limit is
// absolute, not relative to the size of the matrix.
constexpr double TINY_NORM = 1e-12;
constexpr double RIGID_TOLERANCE = 1e-5;

}  // namespace

std::size_t calcParamCount(std::size_t bonesCount) { return 6 * bonesCount + 6; }

glm::dmat4 paramsToMatrix(const double* first) {
  const glm::vec3 angles(static_cast<float>(first[0]), static_cast<float>(first[1]),
                         static_cast<float>(first[2]));
  const glm::vec3 translation(static_cast<float>(first[3]), static_cast<float>(first[4]),
                              static_cast<float>(first[5]));
  return glm::dmat4(math::toMat4<float>(angles, translation));
}

// The iterator is dereferenced to get a pointer into the vector's contiguous storage, so it must
// stand on a real element with five more behind it; an end iterator is not allowed.
glm::dmat4 paramsToMatrix(std::vector<double>::const_iterator first) { return paramsToMatrix(&*first); }

std::vector<glm::dmat4> paramsToMatrices(std::vector<double>::const_iterator begin,
                                         std::vector<double>::const_iterator end) {
  std::vector<glm::dmat4> out;
  // Integer division ignores an incomplete last group: 14 values give 2 matrices.
  const auto groups = static_cast<std::size_t>(end - begin) / 6;
  out.reserve(groups);
  for (std::size_t g = 0; g < groups; ++g) out.push_back(paramsToMatrix(begin + 6 * g));
  return out;
}

void mergeParams(const std::vector<double>& notFixed, const std::vector<double>& fixed,
                 const std::vector<bool>& mask, std::vector<double>& out,
                 std::vector<std::size_t>* notFixedToAll, std::vector<std::size_t>* allToNotFixed) {
  out.resize(mask.size(), 0.0);
  if (notFixedToAll) notFixedToAll->reserve(notFixedToAll->size() + notFixed.size());
  if (allToNotFixed) allToNotFixed->resize(mask.size(), SIZE_MAX);
  std::size_t i = 0;
  std::size_t j = 0;
  // Both lists are consumed in mask order. With mask {true, false, false, true}, fixed {a, b} and
  // free {x, y}, out is {a, x, y, b}, notFixedToAll gains 1, 2 and the free indices of slots 1 and
  // 2 are 0 and 1.
  for (std::size_t k = 0; k < mask.size(); ++k) {
    if (mask[k]) {
      out[k] = fixed[j++];
    } else {
      out[k] = notFixed[i];
      if (notFixedToAll) notFixedToAll->push_back(k);
      if (allToNotFixed) (*allToNotFixed)[k] = i;
      ++i;
    }
  }
}

RigidAndShape splitRigidAndShape(const glm::mat4& m) {
  // Gram-Schmidt on the columns of the upper 3x3: A = Q U, Q orthonormal,
  // U upper triangular (scale on the diagonal, shear above it).
  const glm::dvec3 a0(m[0]), a1(m[1]), a2(m[2]);
  const double u00 = glm::length(a0);
  const glm::dvec3 q0 = u00 > TINY_NORM ? a0 / u00 : glm::dvec3(1, 0, 0);
  // The part of a1 along q0 becomes shear and the rest gives the second axis. Columns (2, 0, 0)
  // and (1, 3, 0) give u00 = 2, u01 = 1 and u11 = 3.
  const double u01 = glm::dot(q0, a1);
  const glm::dvec3 r1 = a1 - u01 * q0;
  const double u11 = glm::length(r1);
  const glm::dvec3 q1 = u11 > TINY_NORM ? r1 / u11 : anyOrthogonal(q0);
  const double u02 = glm::dot(q0, a2);
  const double u12 = glm::dot(q1, a2);
  const glm::dvec3 r2 = a2 - u02 * q0 - u12 * q1;
  double u22 = glm::length(r2);
  // The fallback for a flat matrix completes a right-handed basis, so the mirror test below leaves
  // it alone.
  glm::dvec3 q2 = u22 > TINY_NORM ? r2 / u22 : glm::cross(q0, q1);
  // Negating both the axis and its scale leaves their product, and so Q U, unchanged. For diag(1,
  // 1, -1) q2 turns from (0, 0, -1) into (0, 0, 1) and u22 from 1 into -1.
  if (glm::dot(glm::cross(q0, q1), q2) < 0.0) {  // a mirror: keep Q a proper rotation
    q2 = -q2;
    u22 = -u22;
  }

  // GLM indexes column first, so shape[1][0] is row 0 of column 1, above the diagonal.
  glm::dmat4 shape(1.0);
  shape[0][0] = u00;
  shape[1][0] = u01;
  shape[1][1] = u11;
  shape[2][0] = u02;
  shape[2][1] = u12;
  shape[2][2] = u22;

  // The comparison is negated so that a NaN entry, which fails every comparison, makes the matrix
  // count as not rigid.
  bool rigid = true;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r)
      if (!(std::abs(shape[c][r] - (c == r ? 1.0 : 0.0)) < RIGID_TOLERANCE)) rigid = false;

  RigidAndShape out;
  if (rigid) {
    out.rigid = math::toEulerAnglesAndTranslation<float>(m);
    return out;
  }
  glm::mat4 rotation(1.0f);
  rotation[0] = glm::vec4(glm::vec3(q0), 0.0f);
  rotation[1] = glm::vec4(glm::vec3(q1), 0.0f);
  rotation[2] = glm::vec4(glm::vec3(q2), 0.0f);
  // The translation is taken over as it is: shape is applied before the rotation and has no
  // translation of its own.
  rotation[3] = m[3];
  out.rigid = math::toEulerAnglesAndTranslation<float>(rotation);
  out.shape = glm::mat4(shape);
  return out;
}

}  // namespace rg::details

namespace rg::detail {

SplittedParams createSplittedParams(const rg::SceneHolder& holder,
                                    const std::vector<rg::SurfacePoint>& points,
                                    const rg::DecomposedTransformations& pose,
                                    const std::vector<bool>& callerMask) {
  const std::size_t bones = holder.getBonesCount();
  SplittedParams split;
  split.fixedMask.assign(rg::details::calcParamCount(bones), false);
  const std::vector<bool> affected = rg::getAffectedBones(points, holder.riggedGeo());
  for (std::size_t t = 0; t <= bones; ++t) {
    const double values[6] = {pose[t].first.x,  pose[t].first.y,  pose[t].first.z,
                              pose[t].second.x, pose[t].second.y, pose[t].second.z};
    // Group 0 is the global transform and has no entry in affected; testing t > 0 first keeps the
    // index from going below zero.
    const bool allFixed = t > 0 && !affected[t - 1];
    for (std::size_t c = 0; c < 6; ++c) {
      const std::size_t k = 6 * t + c;
      const bool fixed = allFixed || callerMask[k];
      split.fixedMask[k] = fixed;
      (fixed ? split.fixedParams : split.notFixedParams).push_back(values[c]);
    }
  }
  return split;
}

std::vector<double> mergeParams(const SplittedParams& split) {
  std::vector<double> out;
  rg::details::mergeParams(split.notFixedParams, split.fixedParams, split.fixedMask, out);
  return out;
}

// The result lines up with a split's notFixedParams only when mask is that split's fixedMask; the
// mask handed to createSplittedParams may free bones that the split has fixed.
std::vector<double> decomposedTransformationsToParams(const rg::DecomposedTransformations& pose,
                                                      const std::vector<bool>& mask) {
  std::vector<double> out;
  for (std::size_t t = 0; t < pose.size(); ++t) {
    const float values[6] = {pose[t].first.x,  pose[t].first.y,  pose[t].first.z,
                             pose[t].second.x, pose[t].second.y, pose[t].second.z};
    for (std::size_t c = 0; c < 6; ++c)
      if (!mask[6 * t + c]) out.push_back(values[c]);
  }
  return out;
}

rg::DecomposedTransformations paramsToRotTrPairs(std::vector<double>::const_iterator begin,
                                                 std::vector<double>::const_iterator end) {
  rg::DecomposedTransformations out;
  const auto groups = static_cast<std::size_t>(end - begin) / 6;
  out.reserve(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const auto p = begin + 6 * g;
    out.emplace_back(glm::vec3(static_cast<float>(p[0]), static_cast<float>(p[1]),
                               static_cast<float>(p[2])),
                     glm::vec3(static_cast<float>(p[3]), static_cast<float>(p[4]),
                               static_cast<float>(p[5])));
  }
  return out;
}

rg::DecomposedTransformations paramsToDecomposedTransformations(const std::vector<double>& params) {
  return paramsToRotTrPairs(params.begin(), params.end());
}

rg::DecomposedTransformations matsToDecomposed(const glm::mat4& global,
                                               const std::vector<glm::mat4>& bones) {
  rg::DecomposedTransformations out;
  out.reserve(bones.size() + 1);
  out.push_back(rg::details::splitRigidAndShape(global).rigid);
  for (const glm::mat4& bone : bones) out.push_back(rg::details::splitRigidAndShape(bone).rigid);
  return out;
}

}  // namespace rg::detail

namespace rg {

std::istream& operator>>(std::istream& is, DecomposedTransformations& pose) {
  pose.clear();
  std::vector<float> numbers;
  std::istringstream parse;
  parse.imbue(is.getloc());
  std::string word;
  bool allNumbers = true;
  while (is >> word) {
    // Reading a word to its end leaves the eof flag set, and str() does not reset it; without
    // clear() the next word would fail to parse.
    parse.clear();
    parse.str(word);
    float value = 0.0f;
    // A number in full: the read succeeds and nothing of the word is left.
    if (!(parse >> value) || parse.peek() != std::char_traits<char>::eof()) {
      allNumbers = false;
      break;
    }
    numbers.push_back(value);
  }
  // Twelve numbers make two transforms and thirteen are refused. Values are appended to pose only
  // after this test, so a refused input leaves it cleared.
  if (!allNumbers || numbers.size() % 6 != 0) {
    is.setstate(std::ios::failbit);
    return is;
  }
  pose.reserve(numbers.size() / 6);
  for (std::size_t k = 0; k + 5 < numbers.size(); k += 6)
    pose.emplace_back(glm::vec3(numbers[k], numbers[k + 1], numbers[k + 2]),
                      glm::vec3(numbers[k + 3], numbers[k + 4], numbers[k + 5]));
  return is;
}

}  // namespace rg
