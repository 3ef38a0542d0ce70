#pragma once

// What the test program may see of the test plug-in's image, geometry and
// drawing nodes: counters and event logs behind plain function pointers.

#include <string>
#include <vector>

namespace DD::Image {
class Op;
}  // namespace DD::Image

namespace ndktest {

struct MediaProbe {
  int (*engineRows)(DD::Image::Op* op);     // "NdkInvert", "NdkAbortRow": engine calls
  int (*stripes)(DD::Image::Op* op);        // "NdkPlanar": renderStripe calls
  int (*modifyCalls)(DD::Image::Op* op);    // "NdkOffset": modify_geometry calls
  unsigned (*lastMask)(DD::Image::Op* op);  // "NdkOffset": rebuild_mask at the last modify
  // "NdkDraw": the handle events seen, as "<what> <index> <event>", and
  // whether its drawing saw the GL state it expects.
  std::vector<std::string>* (*drawEvents)();
};

}  // namespace ndktest

extern "C" const ndktest::MediaProbe* ndktest_media_probe();
