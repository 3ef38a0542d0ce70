/*
 * Evaluates the edge objectives outside the pose search, for inspection and for comparing poses.
 * The entry points share one path: check the mask, merge the keyframe points, take a gradient of
 * the frame, hand it to the calculators and evaluate them at view * model. The results come back
 * as per-sample records, as one combined score, or as text slices that move one pose parameter at
 * a time. A calculator needs its gradient set before it is evaluated.
 */
#include "adjust/edges/edge_responses.h"

#include <ostream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "adjust/edges/edjust_model.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/mask2d.h"
#include "adjust/edges/mesh.h"
#include "core/scene/mvp.h"

namespace edges {
namespace {

using details::Gradient;

// An empty mask passes for an image of any size. Otherwise both sides must match, because the mask
// and the gradient are looked up at the same pixel position.
void checkMask(const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask) {
  if (!mask.empty() && (mask.rows != image.rows || mask.cols != image.cols))
    throw EdgeInputError("edge responses: the ignore mask is " + std::to_string(mask.cols) + " x " +
                         std::to_string(mask.rows) + " pixels, the image " +
                         std::to_string(image.cols) + " x " + std::to_string(image.rows));
}

Gradient frameGradient(const cv::Mat_<float>& image) {
  return Gradient(image, true, Gradient::InterpolationMethod::Bilinear,
                  Gradient::DerivationMethod::Sobel);
}

// Moves one parameter while the other five stay at 0, the start pose. With steps = 20 that is 21
// rows per axis and 126 per call.
template <typename T>
void writeSlices(std::ostream& out, const details::IntegralAdapter<T>& adapter, int steps,
                 const char* typeName) {
  static const char* const kAxes[6] = {"Rx", "Ry", "Rz", "Tx", "Ty", "Tz"};
  // The caller guarantees steps >= 1. Four steps give -1, -0.5, 0, 0.5, 1; an odd count steps over
  // 0, so the start pose itself is not sampled.
  const double step = 2.0 / steps;
  double p[6] = {0, 0, 0, 0, 0, 0};
  for (int axis = 0; axis < 6; ++axis) {
    for (int j = 0; j <= steps; ++j) {
      p[axis] = j * step - 1.0;
      // Used for the X column only: the adapter is evaluated at the normalised p. Depth has a
      // scale of its own, apart from Tx and Ty.
      double x;
      if (axis < 3)
        x = adapter.startAngles[axis] + p[axis] * adapter.rotationScale;
      else if (axis < 5)
        x = adapter.startTranslation[axis - 3] + p[axis] * adapter.translationScale;
      else
        x = adapter.startTranslation[2] + p[axis] * adapter.depthScale;
      const double y = adapter(p);
      out << static_cast<double>(static_cast<float>(x)) << ' ' << y << ' ' << kAxes[axis] << ' '
          << typeName << '\n';
    }
    // Without this reset the following axes would be sliced with this one left at +1.
    p[axis] = 0.0;
  }
}

}  // namespace

EdgeResponses calcEdgeResponses(const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                                const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                                const std::vector<KeyFrameData>& keyFrames) {
  checkMask(image, mask);
  const details::Mask2D mask2D(mask);
  const std::vector<EdgePoint> points = details::mergeEdgePointLists(keyFrames);
  const Gradient gradient = frameGradient(image);
  // At density 0.2 an edge of 50 projected pixels gets 10 samples; one of 2 pixels rounds to 0 and
  // is raised to 1.
  details::MeshBasedIntegralCalculator meshCalc(mesh, mask2D, 0.2);
  details::KfBasedIntegralCalculator kfCalc(points, mask2D);
  meshCalc.setGradient(gradient);
  kfCalc.setGradient(gradient);
  const glm::mat4 modelView = mvp.view * mvp.model;
  EdgeResponses responses;
  responses.meshBased = meshCalc.calcEdgeResponses(modelView, mvp.projection);
  responses.kfBased = kfCalc.calcEdgeResponses(modelView, mvp.projection);
  return responses;
}

// Returns the plain sum of means, without the factor 100 that the slices' Y column carries.
double edgeScore(const details::Mesh& mesh, const cn::scene::Mvp& mvp, const cv::Mat_<float>& image,
                 const cv::Mat_<unsigned char>& mask, const std::vector<KeyFrameData>& keyFrames) {
  checkMask(image, mask);
  const details::Mask2D mask2D(mask);
  const std::vector<EdgePoint> points = details::mergeEdgePointLists(keyFrames);
  details::SumOfIntegrals sum(mesh, mask2D, 0.2, points);
  sum.setGradient(frameGradient(image));
  return sum(mvp.view * mvp.model, mvp.projection);
}

void serializeSlicesCsv(std::ostream& out, const details::Mesh& mesh, const cn::scene::Mvp& mvp,
                        const cv::Mat_<float>& image, const cv::Mat_<unsigned char>& mask,
                        const std::vector<KeyFrameData>& keyFrames, bool blur,
                        const PositionTest* positionTest, int steps) {
  if (steps < 1)
    throw EdgeInputError("objective slices: the step count is " + std::to_string(steps) +
                         ", at least 1 is needed");
  checkMask(image, mask);
  const std::vector<EdgePoint> points = details::mergeEdgePointLists(keyFrames);
  // Shares the caller's pixels. The blur writes to new matrices, so the caller's image stays
  // unchanged.
  cv::Mat_<float> source = image;
  if (blur) {
    cv::Mat_<float> b1, b2;
    // With sigma 0 OpenCV derives it from the kernel size: 1.1 for 5 and 2.0 for 11.
    cv::GaussianBlur(image, b1, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REFLECT_101);
    cv::GaussianBlur(b1, b2, cv::Size(11, 11), 0.0, 0.0, cv::BORDER_REFLECT_101);
    source = b2;
  }
  const details::Mask2D mask2D(mask);
  const Gradient gradient = frameGradient(source);
  details::KfBasedIntegralCalculator kfCalc(points, mask2D);
  details::MeshBasedIntegralCalculator meshCalc(mesh, mask2D, 0.2);
  details::SumOfIntegrals sum(mesh, mask2D, 0.2, points);
  kfCalc.setGradient(gradient);
  meshCalc.setGradient(gradient);
  // The sum owns its own mesh and keyframe calculators, so setting the two above does not reach
  // it.
  sum.setGradient(gradient);

  out << "X Y Axis Type\n";
  writeSlices(out,
              details::createScaledIntegralAdapter(kfCalc, mesh.vertices, mvp.model, mvp.view,
                                                   mvp.projection, positionTest),
              steps, "KF");
  writeSlices(out,
              details::createScaledIntegralAdapter(meshCalc, mesh.vertices, mvp.model, mvp.view,
                                                   mvp.projection, positionTest),
              steps, "Mesh");
  // No NanCatcher wraps the calculators here, unlike in the search, so a pose without mesh samples
  // is not turned into a score of 0 by one.
  writeSlices(out,
              details::createScaledIntegralAdapter(sum, mesh.vertices, mvp.model, mvp.view,
                                                   mvp.projection, positionTest),
              steps, "Sum");
}

}  // namespace edges
