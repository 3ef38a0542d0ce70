#pragma once

#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/facetool/support/mienmold_scene.h"

namespace facetest {

// A "Mienmold" node over Megamind.avi's close-up, frames 200, 230 and 260
// as its three keyframes (host frames 1, 2, 3), with the generator's face
// data and no camera; skipped without a GL viewer or the clip.
class MegamindNodeTest : public ::testing::Test {
 protected:
  static constexpr int kKeyframes = 3;
  static constexpr int kClipFrames[kKeyframes] = {200, 230, 260};

  explicit MegamindNodeTest(const char* plugin) : dataRoot(useMienmoldFaceData()) {
    host.loadPlugin(plugin);
  }

  void SetUp() override {
    std::string why;
    if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
    if (!plate.readable()) GTEST_SKIP() << "opencv-doc's Megamind.avi cannot be read";
    w = plate.width();
    h = plate.height();
    node = plate.createNode(host);
  }

  // Keyframe k's photograph, 8-bit BGR, row 0 at the top.
  const cv::Mat& clip(int keyframe) const { return plate.frame(std::size_t(keyframe)); }

  const std::string dataRoot;
  ndk::testing::TestHost host;
  const MegamindPlate plate{std::vector<int>(std::begin(kClipFrames), std::end(kClipFrames))};
  int w = 0;
  int h = 0;
  ndk::testing::NodeRef node = nullptr;
};

}  // namespace facetest
