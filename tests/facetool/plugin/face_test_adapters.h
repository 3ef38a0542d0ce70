#pragma once

// The adapters of the face test nodes: the product's face-node adapters
// (facetool/node/mienmold_node_adapters.h), the face source counting the
// faces it hands to the rig-transform component. Templates over the test
// node, as the product's node adapters are.
#include <glm/mat4x4.hpp>

#include "core/rigged/rigged_geo.h"
#include "facetool/node/mienmold_node_adapters.h"

namespace facetest {

using mn::sr::FaceGeoAdapter;
using mn::sr::TextureLoaderAdapter;

// The rig-transform component's source (the node's own face, no bones,
// already at the node's scale), counting the faces read.
template <typename NodeT>
class FaceSourceAdapter : public mn::sr::TRGWithFaceGeo<NodeT> {
 public:
  using mn::sr::TRGWithFaceGeo<NodeT>::TRGWithFaceGeo;
  void inputGeometryAt(double frame, rg::RiggedGeo& geometry, glm::mat4& matrix) override {
    ++reads;
    mn::sr::TRGWithFaceGeo<NodeT>::inputGeometryAt(frame, geometry, matrix);
  }
  int reads = 0;
};

}  // namespace facetest
