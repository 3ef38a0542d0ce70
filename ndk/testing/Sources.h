#pragma once

#include <functional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace cv {
class Mat;
}  // namespace cv

namespace DD::Image {
class Format;
class GeometryList;
}  // namespace DD::Image

namespace ndk::testing {

// What a geometry source makes at one frame: one object with points,
// polygon faces (point indices), optional per-vertex normals "N" and
// texture coordinates "uv" (one per corner, in face order), its
// local-to-world matrix, and any further attributes written by `extra`.
struct TestGeometry {
  std::vector<glm::vec3> points;
  std::vector<std::vector<unsigned>> faces;
  std::vector<glm::vec3> normals;
  std::vector<glm::vec2> uvs;
  glm::mat4 matrix{1.0f};
  std::function<void(DD::Image::GeometryList& out, int obj)> extra;
};

// A camera at one frame: camera-to-world matrix (looking down -z) and lens,
// with the lens window's translation and scale (see DD::Image::CameraOp).
struct TestCamera {
  glm::mat4 world{1.0f};
  double focalMm = 50.0;
  double hapertureMm = 24.576;
  double nearPlane = 0.1;
  double farPlane = 10000.0;
  glm::dvec2 winTranslate{0.0};
  glm::dvec2 winScale{1.0};
};

// The camera (at the world's origin) whose to_format * projection over
// `format` is the pinhole camera with focal lengths fx, fy and principal
// point (cx, cy), all in the format's pixels with y up: a point (X, Y, Z)
// in front of it (Z < 0) lands at (cx + fx X / -Z, cy + fy Y / -Z). The
// lens window carries the off-centre principal point and fx != fy (over
// the format's pixel aspect). The focal length is fx millimetres over an
// aperture of the format's width. Throws std::invalid_argument when a
// focal length is not a positive finite number or the format is empty.
TestCamera pinholeCamera(double fx, double fy, double cx, double cy,
                         const DD::Image::Format& format, double nearPlane = 0.1,
                         double farPlane = 10000.0);

// Row k of an image function's matrix is image line y + k (no flip);
// 32FC1 is red only, 32FC3 RGB, 32FC4 RGBA, 32FC(6) RGBA plus forward
// motion u and v. Like a file reader, which validates from a file's header
// and decodes pixels when they are asked for, a source op calls the
// function at the first row read of its frame; validation calls it only
// while the source's channels are unknown (before its first image, and
// after bindSource or touchSource), and otherwise takes them from the last
// image read. A function that throws is the op's error.
using ImageFunction = std::function<cv::Mat(double frame)>;
using GeometryFunction = std::function<TestGeometry(double frame)>;
using CameraFunction = std::function<TestCamera(double frame)>;

}  // namespace ndk::testing
