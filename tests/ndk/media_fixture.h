#pragma once

#include <dlfcn.h>

#include <stdexcept>

#include <opencv2/core.hpp>

#include "tests/ndk/fixture.h"
#include "tests/ndk/plugin/media_probe.h"
#include "tests/support/random.h"

namespace ndktest {

// The test host with the test plug-in loaded, and the probe of its image,
// geometry and drawing nodes.
class MediaTest : public HostTest {
 protected:
  MediaTest() {
    void* module = dlopen(NDK_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!module) throw std::runtime_error("the test plug-in is not loaded");
    auto entry = reinterpret_cast<const MediaProbe* (*)()>(dlsym(module, "ndktest_media_probe"));
    lastModelview = reinterpret_cast<const float* (*)()>(dlsym(module, "ndktest_last_modelview"));
    dlclose(module);
    if (!entry || !lastModelview) throw std::runtime_error("the test plug-in has no media probe");
    media = entry();
  }

  // A seeded random float image with `channels` channels, values in [0, 1).
  static cv::Mat randomImage(int width, int height, int channels, uint64_t seed) {
    test::Rng rng(seed);
    cv::Mat m(height, width, CV_32FC(channels));
    float* p = m.ptr<float>();
    for (size_t i = 0; i < m.total() * static_cast<size_t>(channels); ++i)
      p[i] = static_cast<float>(rng.uniform());
    return m;
  }

  const MediaProbe* media = nullptr;
  const float* (*lastModelview)() = nullptr;
};

}  // namespace ndktest
