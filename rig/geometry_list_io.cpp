/*
 * Defines the attribute names that identify bone and node-tree data in a host geometry list, and
 * converts between mesh attribute layouts and host groups. The two conversions share one name, so
 * the argument's type picks the direction, and they are inverses for the two layouts they accept.
 */
#include "rig/geometry_list_io.h"

#include <string>

// The layout's names and groups. Writing and rewriting are in
// geometry_list_writer.cpp, reading in geometry_list_reader.cpp and what a
// read keeps for the next in geometry_list_read_cache.cpp.

namespace rg {

// A const pointer at namespace scope has internal linkage by default; the extern declarations in
// the included header are what let other source files link to these.
const char* const BONE_NAME_ATTRIB = "bone_name";
const char* const LOCAL_TRANSFORM_ATTRIB = "local_transform";
const char* const OFFSETS_ATTRIB = "bone_offsets";
const char* const AF_W_ATTRIB = "bone_affection_weights";
const char* const AF_M_ATTRIB = "bone_affection_mesh_idx";
const char* const AF_P_ATTRIB = "bone_affection_point_idx";
const char* const NODE_NAMES_ATTRIB = "node_names";
const char* const NODE_TRANSFORMS_ATTRIB = "node_transforms";
const char* const NODE_PARENTS_ATTRIB = "node_parents";

AttributeType attributeType(DD::Image::GroupType group) {
  switch (group) {
    case DD::Image::Group_Points:
      return POINT_BASED;
    case DD::Image::Group_Vertices:
      return VERTEX_BASED;
    // Group_Object, for example, ends here, so callers get an exception rather than a fallback
    // layout.
    default:
      throw GeometryListError("host group " + std::to_string(group) +
                              " is no normal or uv layout (expected points or vertices)");
  }
}

DD::Image::GroupType attributeType(AttributeType type) {
  switch (type) {
    case POINT_BASED:
      return DD::Image::Group_Points;
    case VERTEX_BASED:
      return DD::Image::Group_Vertices;
    default:
      throw GeometryListError("attribute layout " + std::to_string(static_cast<int>(type)) +
                              " has no host group (expected per point or per vertex)");
  }
}

}  // namespace rg
