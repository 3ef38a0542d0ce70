#include "tests/support/face_landmarks.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

namespace test {

const char* const kLandmarkModel = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

namespace {

// Reading the 100 MB model takes about a second: once per process. dlib's
// detector and predictor are not safe to share between threads.
struct Dlib {
  std::mutex mutex;
  dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  dlib::shape_predictor predictor;

  Dlib() {
    try {
      dlib::deserialize(kLandmarkModel) >> predictor;
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot read the landmark model ") + kLandmarkModel +
                               ": " + e.what());
    }
  }
};

Dlib& dlibInstance() {
  static Dlib instance;
  return instance;
}

cv::Mat grey(const cv::Mat& image) {
  if (image.empty() || image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3))
    throw std::invalid_argument("face landmarks need an 8-bit grey or BGR image");
  cv::Mat out;
  if (image.channels() == 3)
    cv::cvtColor(image, out, cv::COLOR_BGR2GRAY);
  else
    out = image.isContinuous() ? image : image.clone();
  return out;
}

FaceLandmarks shapeIn(Dlib& d, const cv::Mat& greyImage, const dlib::rectangle& box) {
  const dlib::cv_image<unsigned char> view(greyImage);
  const dlib::full_object_detection shape = d.predictor(view, box);
  FaceLandmarks result;
  result.face = cv::Rect(static_cast<int>(box.left()), static_cast<int>(box.top()),
                         static_cast<int>(box.width()), static_cast<int>(box.height()));
  for (unsigned long k = 0; k < 68 && k < shape.num_parts(); ++k)
    result.points[k] = cv::Point2d(static_cast<double>(shape.part(k).x()),
                                   static_cast<double>(shape.part(k).y()));
  return result;
}

}  // namespace

std::optional<FaceLandmarks> detectLandmarks(const cv::Mat& image) {
  const cv::Mat g = grey(image);
  Dlib& d = dlibInstance();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Upsample once so that faces down to about 40 px are found.
  cv::Mat up;
  cv::pyrUp(g, up);
  const dlib::cv_image<unsigned char> view(up);
  const std::vector<dlib::rectangle> faces = d.detector(view);
  if (faces.empty()) return std::nullopt;
  const dlib::rectangle* best = &faces.front();
  for (const auto& f : faces)
    if (f.area() > best->area()) best = &f;
  const dlib::rectangle box(best->left() / 2, best->top() / 2, best->right() / 2,
                            best->bottom() / 2);
  return shapeIn(d, g, box);
}

FaceLandmarks landmarksInBox(const cv::Mat& image, const cv::Rect& box) {
  const cv::Mat g = grey(image);
  Dlib& d = dlibInstance();
  std::lock_guard<std::mutex> lock(d.mutex);
  return shapeIn(d, g, dlib::rectangle(box.x, box.y, box.x + box.width - 1, box.y + box.height - 1));
}

std::vector<std::pair<std::size_t, cv::Point2d>> generatorLandmarkTargets(
    const FaceLandmarks& landmarks) {
  const auto& p = landmarks.points;
  const auto mid = [](const cv::Point2d& a, const cv::Point2d& b) { return 0.5 * (a + b); };
  // The generator's order: chin, mouth centre, mouth corners, brows, upper
  // eyelids, cheeks; the head's left first. In dlib's layout the person's
  // right comes first: brows 17-21 and 22-26, eyes 36-41 and 42-47, mouth
  // corners 48 and 54, inner lips 62 (top) and 66 (bottom), chin 8.
  return {{0, p[8]},
          {1, mid(p[62], p[66])},
          {2, p[54]},
          {3, p[48]},
          {4, p[24]},
          {5, p[19]},
          {6, mid(p[43], p[44])},
          {7, mid(p[37], p[38])}};
}

}  // namespace test
