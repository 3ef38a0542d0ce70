// The product plug-in module. Its nodes register themselves through the
// static Op::Description of each node library linked into it whole; the
// module itself only sets up what all of them share when it is loaded.
#include "core/utils/mat_recycling.h"

namespace corvanta_plugin {
// Marks the module as ours when inspected with nm.
extern "C" __attribute__((visibility("default"))) const char* corvanta_plugin_name() {
  return "corvanta";
}

namespace {
// The nodes' feature detections and edge data make and free frame-sized
// matrices on every call: their buffers are kept for the next call
// (core/utils/mat_recycling.h). Only OpenCV's matrices: the host's own
// allocator is left alone. The allocator lives in this module, which is
// therefore never unloaded (linked with -z nodelete).
[[maybe_unused]] const auto* const kRecycling = cn::utils::installRecyclingMatAllocator();
}  // namespace
}  // namespace corvanta_plugin
