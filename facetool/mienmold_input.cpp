/*
 * Reads the face mesh from the connected geometry input and works out which face model version it
 * fits and at what scale. The geometry, version and scale getters all go through reloadInputFace,
 * which compares the input's hash with that of the last load and reads the mesh again only when
 * they differ. The result of the last check is kept together with the node it was made for, and
 * hash queries are answered from it while it holds. A rejected mesh leaves an empty face and no
 * version, and is reported both as a node error and as a warning.
 */
#include "facetool/mienmold_input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <boost/format.hpp>
#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <opencv2/core.hpp>

#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "face/model/face_model.h"
#include "ndk/GeoOp.h"
#include "ndk/Geometry.h"
#include "rig/geometry_list_io.h"

namespace mn::sr {
namespace {

const char* const kSingleMeshError = "input face geometry should consist of single mesh";
const char* const kPointsCountError =
    "latest version of input face geometry should have %d vertices but provided geometry has %d "
    "vertices";

// The diagonal of the points' box (per-axis minimum and maximum).
double boxDiagonal(const rg::Geo& geo) {
  // Without points the limits below would never be replaced and the difference would be
  // meaningless.
  if (geo.pointsCount() == 0) return 0.0;
  glm::vec3 lo(std::numeric_limits<float>::max());
  // lowest() is the most negative float; min() would be the smallest positive one and give a wrong
  // maximum for all-negative coordinates.
  glm::vec3 hi(std::numeric_limits<float>::lowest());
  for (std::size_t i = 0; i < geo.pointsCount(); ++i) {
    lo = glm::min(lo, geo.point(i));
    hi = glm::max(hi, geo.point(i));
  }
  return glm::length(glm::dvec3(hi - lo));
}

}  // namespace

// Hashes are kept in an array indexed by the host's group number, so its size has to follow the
// host's count.
static_assert(MienmoldInput::kGroups == DD::Image::Group_Last, "the host's geometry groups");

const char* const MienmoldInput::MIENMOLD_INPUT_WRONG_WARNING_KEY = "MIENMOLD_INPUT_WRONG";

MienmoldInput::MienmoldInput(boost::shared_ptr<MienmoldInputI> adapter)
    : adapter_(std::move(adapter)) {}

MienmoldInput::~MienmoldInput() = default;

// A null op gives false, since the cast of a null pointer is null.
bool MienmoldInput::test_input(DD::Image::Op* op) {
  return dynamic_cast<DD::Image::GeoOp*>(op) != nullptr;
}

DD::Image::GeoOp* MienmoldInput::geoInput() const {
  return dynamic_cast<DD::Image::GeoOp*>(adapter_->geometryInput());
}

DD::Image::Hash MienmoldInput::inputFaceHash(int group) const {
  // The matrix group reports an empty hash, as it does in the combined hash, so moving the input
  // does not look like a new face.
  if (group < 0 || group >= kGroups || group == DD::Image::Group_Matrix) return DD::Image::Hash();
  if (stillChecked()) return groupHashes_[static_cast<std::size_t>(group)];
  DD::Image::GeoOp* op = geoInput();
  if (!op) return DD::Image::Hash();
  op->computeGeometryHashes();
  return op->hash(group);
}

bool MienmoldInput::stillChecked() const {
  // Comparing the node as well as the flag makes a reconnected input count as unchecked at once.
  return checked_ && loadedHash_ && checkedOp_ == adapter_->geometryInput();
}

DD::Image::Hash MienmoldInput::inputFaceHash() const {
  if (stillChecked()) return *loadedHash_;
  return currentInputFaceHash();
}

DD::Image::Hash MienmoldInput::currentInputFaceHash(
    std::array<DD::Image::Hash, kGroups>* groups) const {
  DD::Image::Hash hash;
  if (groups) groups->fill(DD::Image::Hash());
  DD::Image::GeoOp* op = geoInput();
  if (!op) return hash;
  // Validation comes first, so that the group hashes are computed from the input's up-to-date
  // state.
  op->validate(true);
  op->computeGeometryHashes();
  for (int group = 0; group < kGroups; ++group) {
    const DD::Image::Hash h =
        group == DD::Image::Group_Matrix ? DD::Image::Hash() : op->hash(group);
    if (groups) (*groups)[static_cast<std::size_t>(group)] = h;
    hash.append(h);
  }
  return hash;
}

void MienmoldInput::validateInput() const {
  if (DD::Image::GeoOp* op = geoInput()) op->validate(true);
}

const rg::Geo& MienmoldInput::inputFaceGeometry() {
  reloadInputFace();
  return face_;
}

const std::optional<mn::FaceModelVersion>& MienmoldInput::appropriateFaceVersion() {
  reloadInputFace();
  return version_;
}

float MienmoldInput::inputFaceScale() {
  reloadInputFace();
  return scale_;
}

void MienmoldInput::reloadInputFace() {
  // The hash is taken before checkedOp_ is updated. The other way round, stillChecked would
  // compare the new input with itself and return the old face's hash.
  const DD::Image::Hash hash =
      stillChecked() ? *loadedHash_ : currentInputFaceHash(&groupHashes_);
  checked_ = true;
  checkedOp_ = adapter_->geometryInput();
  if (loadedHash_ && *loadedHash_ == hash) {
    // The host clears a node's error whenever it validates the node anew:
    // a wrong face stays the node's error for as long as it is connected.
    if (!error_.empty())
      if (DD::Image::Op* node = adapter_->op()) node->error("%s", error_.c_str());
    return;
  }
  // The hash is stored before the mesh is read, so a face that fails is remembered as well and
  // isn't parsed again until the input changes.
  loadedHash_ = hash;
  error_.clear();
  face_ = rg::Geo();
  DD::Image::GeoOp* op = geoInput();
  if (!op) return;
  ++reloads_;

  std::string error;
  rg::Geo geo;
  float scale = scale_;
  version_.reset();
  try {
    op->validate(true);
    geo = inputGeometry(*op);
    if (geo.meshesCount() == 1) {
      version_ = mn::getFaceModelVersion(static_cast<std::uint64_t>(geo.pointsCount()));
      if (!version_)
        error = (boost::format(kPointsCountError) %
                 static_cast<int>(mn::getLatestFaceVersionMeshPointsCount()) %
                 static_cast<int>(geo.pointsCount()))
                    .str();
    } else {
      error = kSingleMeshError;
    }
    // An empty error here means that a version was found, so version_ can be dereferenced.
    if (error.empty())
      scale = detectScale(mn::FaceModel::instance(*version_, mn::defaultModifiersPath()), geo,
                          kScaleSamples);
  } catch (const std::exception& e) {
    // A list the upstream node got wrong, or face data that can't be read,
    // is this input's error, not the host's.
    error = e.what();
  }
  if (!error.empty()) {
    // The version may already be set when detectScale throws, so it is cleared again. scale_ keeps
    // the value of the last accepted face.
    version_.reset();
    error_ = error;
    if (DD::Image::Op* node = adapter_->op()) node->error("%s", error.c_str());
    adapter_->showWarning(MIENMOLD_INPUT_WRONG_WARNING_KEY, error);
    return;
  }
  adapter_->hideWarning(MIENMOLD_INPUT_WRONG_WARNING_KEY);
  face_ = std::move(geo);
  scale_ = scale;
}

rg::Geo inputGeometry(DD::Image::GeoOp& op) {
  // Expects a validated op; reloadInputFace validates it just before the call.
  DD::Image::Scene scene;
  DD::Image::GeometryList list;
  op.get_geometry(scene, list);
  rg::RiggedGeo rigged(rg::Geo(), {}, rg::GeoNode(), {}, false);
  glm::mat4 placement(1.0f);  // the face's own matrix is not part of the face
  rg::parseGeometryList(list, false, rigged, placement);
  return rigged.transformed();
}

// Solves a linear least-squares problem in which each sampled vertex of the input equals scale
// times the neutral vertex plus a sum of argument gradients. The gradient terms absorb differences
// in face shape so that they don't distort the scale. A neutral face enlarged twice should give 2
// in the first unknown and about 0 in the others. Meshes whose vertex counts don't match return 1.
float detectScale(const mn::FaceModel& model, const rg::Geo& face, int samples) {
  const rg::Geo& neutral = model.geo().geo;
  const mn::model::MWModel& mods = model.faceMods().model;
  const std::size_t points = face.pointsCount();
  if (points == 0 || samples <= 0 || neutral.pointsCount() != points ||
      mods.verticesCount() != points)
    return 1.0f;
  // Every step-th vertex; at least one apart, so that a face of fewer
  // points than samples still spreads its samples over distinct vertices.
  const std::size_t step = std::max<std::size_t>(1, points / static_cast<std::size_t>(samples));
  // count times step never exceeds the number of points, so the index stays in range: 1000 points
  // and 300 samples give step 3 and last vertex 897, while 10 points give step 1 and 10 samples.
  const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(samples), points));
  const int n = static_cast<int>(mods.argsCount());

  // Three rows per sample, one for each coordinate; column 0 holds the scale and the other n the
  // arguments.
  cv::Mat A = cv::Mat::zeros(3 * count, n + 1, CV_32F);
  cv::Mat b = cv::Mat::zeros(3 * count, 1, CV_32F);
  cv::Mat x = cv::Mat::zeros(n + 1, 1, CV_32F);
  const std::vector<double> zeros(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < count; ++i) {
    const std::size_t v = static_cast<std::size_t>(i) * step;
    const std::vector<glm::dvec3> grad = mods.grad(zeros, v);
    for (int c = 0; c < 3; ++c) {
      const int r = 3 * i + c;
      A.at<float>(r, 0) = neutral.point(v)[c];
      for (int j = 0; j < n; ++j)
        A.at<float>(r, 1 + j) = static_cast<float>(grad[static_cast<std::size_t>(j)][c]);
      b.at<float>(r, 0) = face.point(v)[c];
    }
  }
  // DECOMP_NORMAL solves the normal equations, since A is generally not square. A singular system
  // makes solve return false, and a zero, negative or non-finite scale is rejected too; both fall
  // through to the box estimate.
  if (cv::solve(A, b, x, cv::DECOMP_LU | cv::DECOMP_NORMAL)) {
    const float scale = x.at<float>(0, 0);
    if (std::isfinite(scale) && scale > 0.0f) return scale;
  }
  const double modelDiagonal = boxDiagonal(neutral);
  // The fallback compares box diagonals: 40 against 20 gives 2. A face collapsed to one point
  // gives 0, which the last line turns into 1.
  const double ratio = modelDiagonal > 0.0 ? boxDiagonal(face) / modelDiagonal : 1.0;
  return std::isfinite(ratio) && ratio > 0.0 ? static_cast<float>(ratio) : 1.0f;
}

}  // namespace mn::sr
