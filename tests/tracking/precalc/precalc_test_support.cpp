/*
 * Helpers shared by the analysis tests: whole-file access, synthetic and real images, a look into
 * zip archives and a way to run outside programs. Missing files or packages are reported through
 * the return value (an empty string or list, fewer frames, -1), so callers must check it before
 * relying on the data.
 */
#include "tests/tracking/precalc/precalc_test_support.h"

#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/random.h"

namespace ot::precalc::test {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The error_code overload does not throw on a failed lookup; such a path counts as absent.
bool fileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

cv::Mat_<unsigned char> texturedImage(int width, int height, std::uint64_t seed) {
  ::test::Rng rng(seed);
  cv::Mat_<float> noise(height, width);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) noise(r, c) = static_cast<float>(rng.uniform(0.0, 255.0));
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  // The squares are drawn after the blur so that their corners stay sharp. Their number grows with
  // the area: 360 x 320 gives 57 + 2 = 59. Those that cross the border are clipped by OpenCV.
  for (int i = 0; i < width * height / 2000 + 2; ++i) {
    const int x = static_cast<int>(rng.uniformInt(0, width - 1));
    const int y = static_cast<int>(rng.uniformInt(0, height - 1));
    const int size = static_cast<int>(rng.uniformInt(3, 9));
    cv::rectangle(noise, cv::Rect(x, y, size, size), cv::Scalar(rng.uniform(0.0, 255.0)),
                  cv::FILLED);
  }
  cv::normalize(noise, noise, 0.0, 255.0, cv::NORM_MINMAX);
  cv::Mat_<unsigned char> image;
  noise.convertTo(image, CV_8U);
  return image;
}

cv::Mat_<unsigned char> shifted(const cv::Mat_<unsigned char>& image, double dx, double dy) {
  // Maps source to destination, which warpAffine inverts itself: a pixel at x ends up at x + dx.
  const cv::Matx23d move(1, 0, dx, 0, 1, dy);
  cv::Mat_<unsigned char> out;
  cv::warpAffine(image, out, move, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

std::vector<cv::Mat_<float>> cubeFrames(int count) {
  std::vector<cv::Mat_<float>> frames;
  for (int i = 0; i < count; ++i) {
    char name[128];
    std::snprintf(name, sizeof(name),
                  "/usr/share/visp-images-data/ViSP-images/mbt/cube/image%04d.pgm", i);
    const cv::Mat gray = cv::imread(name, cv::IMREAD_GRAYSCALE);
    // Stops at the first gap, so the frames returned are always consecutive.
    if (gray.empty()) break;
    cv::Mat_<float> value;
    gray.convertTo(value, CV_32F, 1.0 / 255.0);
    frames.push_back(value);
  }
  return frames;
}

std::vector<std::string> zipEntryNames(const std::string& path) {
  std::vector<std::string> names;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i)
    names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  zip_discard(archive);
  return names;
}

int runTool(const std::string& tool, const std::string& command) {
  if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) return -1;
  const int status = std::system(command.c_str());
  // 128 stands for a command that did not exit normally, for example one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace ot::precalc::test
