#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "adjust/features/pose_detection.h"
#include "core/geo/geo.h"
#include "core/scene/mvp.h"

// Planar test scenes for the pose detection: a photograph on a rectangle of
// two triangles, rendered exactly (by the plane's homography) from chosen
// poses, with images in OpenCV's pixel convention (rows from the top).
namespace test::features {

// Where Debian's opencv-doc keeps its sample images; empty when missing.
std::string opencvSampleDir();
// Loads a sample image as float RGB in [0, 1]; empty when missing.
cv::Mat_<cv::Vec3f> loadSampleRgb(const std::string& name);

// A projection straight to OpenCV pixels: x = f xc / -zc + cx, y = -f yc /
// -zc + cy (camera looking along -z, y up in camera space, rows down).
glm::mat4 cvPixelProjection(float focal, float cx, float cy);

// The rectangle [-halfWidth, halfWidth] x [-halfHeight, halfHeight] at z = 0,
// facing +z, as two triangles that are front faces under cvPixelProjection.
rg::Geo makePlane(float halfWidth, float halfHeight);

// The box [-h, h]^3 as 6 quads, front faces under cvPixelProjection.
rg::Geo makeCube(float half);

// Camera looking at the object's origin from `distance` along the
// direction given by yaw and pitch (degrees), object pose identity. The
// returned Mvp has model = identity, a look-at view and its inverse.
cn::scene::Mvp lookAtPlane(float yawDeg, float pitchDeg, float rollDeg, float distance,
                           const glm::mat4& projection);

// Renders the texture onto the plane (texture's top-left at (-hw, +hh),
// bottom-right at (+hw, -hh)) as seen through mvp, over the background
// (resized to width x height) or mid-grey when it is empty.
cv::Mat_<cv::Vec3f> renderPlane(const cv::Mat_<cv::Vec3f>& texture, float halfWidth,
                                float halfHeight, const cn::scene::Mvp& mvp, int width,
                                int height, const cv::Mat_<cv::Vec3f>& background = {});

// Renders a mesh of flat quads (such as makeCube) through mvp: each visible
// face (a face-id render with back-face culling decides visibility) shows
// textures[face % size] stretched over its four corners, by the face's
// homography. Pixels without a face show the background (or mid-grey).
cv::Mat_<cv::Vec3f> renderQuadMesh(const rg::Geo& geo,
                                   const std::vector<cv::Mat_<cv::Vec3f>>& textures,
                                   const cn::scene::Mvp& mvp, int width, int height,
                                   const cv::Mat_<cv::Vec3f>& background = {});

// Renders any polygon mesh through mvp (z-buffered face ids, no culling),
// textured with one photograph by planar projection along the axis nearest
// to each face's normal (the photo spans the geometry's larger extent of
// the other two axes) and shaded by 0.35 + 0.65 |cos| of the angle between
// the face normal and the line of sight. Background as for renderQuadMesh.
cv::Mat_<cv::Vec3f> renderTexturedMesh(const rg::Geo& geo, const cv::Mat_<cv::Vec3f>& photo,
                                       const cn::scene::Mvp& mvp, int width, int height,
                                       const cv::Mat_<cv::Vec3f>& background = {});

// A client over images held in memory, by time. Detection data is computed
// once per time and kept as a "ZRDC" blob, the way the host's disk cache
// keeps it, and read back from the blob on every later call.
class MemoryClient : public ::features::DetectionClient {
 public:
  std::map<double, cv::Mat_<cv::Vec3f>> images;
  std::map<double, cv::Mat_<unsigned char>> masks;
  std::map<double, edges::KeyFrameData> edgeData;
  mutable std::vector<std::string> warnings;
  std::vector<double> detectionLoads;

  cv::Mat_<cv::Vec3f> loadImageAt(double time) override;
  cv::Mat_<unsigned char> loadIgnorableMaskAt(double time) override;
  // The entry of edgeData at that time, or no edge points.
  edges::KeyFrameData loadFrameEdgeDataAt(double time) override;
  ::features::FrameDetectionData loadFrameDetectionDataAt(double time) override;
  void showWarning(const std::string& text) const override { warnings.push_back(text); }

 private:
  std::map<double, std::vector<char>> blobs_;
};

}  // namespace test::features
