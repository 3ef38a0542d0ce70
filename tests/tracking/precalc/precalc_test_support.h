#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/temp_dir.h"

namespace ot::precalc::test {

using TempDir = ::test::TempDir;

std::string readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// Smooth random texture (blurred seeded noise plus a few bright squares),
// 8-bit, of the given size; rich in corners.
cv::Mat_<unsigned char> texturedImage(int width, int height, std::uint64_t seed);

// `image` moved by (dx, dy) pixels with bilinear resampling, borders
// replicated.
cv::Mat_<unsigned char> shifted(const cv::Mat_<unsigned char>& image, double dx, double dy);

// The first `count` frames of visp-images-data's cube sequence (640 x 480),
// grey as floats in [0, 1]; fewer when the package is not installed.
std::vector<cv::Mat_<float>> cubeFrames(int count);

// The names of a zip file's entries in archive order (central directory).
std::vector<std::string> zipEntryNames(const std::string& path);

// Runs `command` through the shell; returns its exit status, or -1 when the
// program named `tool` is not on the PATH.
int runTool(const std::string& tool, const std::string& command);

}  // namespace ot::precalc::test
