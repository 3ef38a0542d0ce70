#include "rig/geometry_list_io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <typeinfo>

#include "core/geo/geo.h"
#include "core/geo/geo_transforms.h"
#include "core/geo/mesh_builder.h"
#include "core/partition/non_convex_faces.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "core/threading/parallel_for.h"
#include "core/threading/parallel_for_with_caller.h"

namespace rg {

const char* const BONE_NAME_ATTRIB = "bone_name";
const char* const LOCAL_TRANSFORM_ATTRIB = "local_transform";
const char* const OFFSETS_ATTRIB = "bone_offsets";
const char* const AF_W_ATTRIB = "bone_affection_weights";
const char* const AF_M_ATTRIB = "bone_affection_mesh_idx";
const char* const AF_P_ATTRIB = "bone_affection_point_idx";
const char* const NODE_NAMES_ATTRIB = "node_names";
const char* const NODE_TRANSFORMS_ATTRIB = "node_transforms";
const char* const NODE_PARENTS_ATTRIB = "node_parents";

namespace {

using DD::Image::Attribute;
using DD::Image::GeoInfo;
using DD::Image::GeometryList;

glm::mat4 toGlm(const DD::Image::Matrix4& m) { return m.toGlm(); }
DD::Image::Matrix4 toHost(const glm::mat4& m) { return DD::Image::Matrix4(m); }

unsigned checkedCount(std::size_t n, const char* what) {
  if (n > std::numeric_limits<int>::max())
    throw GeometryListError(std::string(what) + " count " + std::to_string(n) +
                            " does not fit a host attribute");
  return static_cast<unsigned>(n);
}

// The object-group attribute `name` of the given type, or null when the
// object has none under that name.
const Attribute* objectAttribute(const GeoInfo& info, const char* name) {
  return info.get_group_attribute(DD::Image::Group_Object, name);
}

// The attribute `name` (object group) with the expected type; throws naming
// the attribute when it is missing or of another type.
const Attribute& requireAttribute(const GeoInfo& info, const char* name,
                                  DD::Image::AttribType type) {
  const Attribute* a = objectAttribute(info, name);
  if (!a) a = info.get_attribute(name);
  if (!a) throw GeometryListError(std::string("attribute \"") + name + "\" is missing");
  if (a->type() != type)
    throw GeometryListError(std::string("attribute \"") + name + "\" has type " +
                            std::to_string(a->type()) + ", expected " + std::to_string(type));
  return *a;
}

// The elements of an attribute as one array, when the host keeps them in
// one (the address of the last element is n - 1 elements past the first):
// long influence and normal lists are then read without a checked call per
// element. Null when the attribute is empty or its storage is not one
// array; callers then read element by element. `at` is the typed accessor
// (a lambda around integer(i), flt(i), normal(i)).
template <typename T, typename At>
const T* contiguous(unsigned n, At at) {
  if (n == 0) return nullptr;
  const T* first = &at(0u);
  const T* last = &at(n - 1);
  const auto distance = reinterpret_cast<std::uintptr_t>(last) -
                        reinterpret_cast<std::uintptr_t>(first);
  return distance == std::uintptr_t(n - 1) * sizeof(T) ? first : nullptr;
}

void note(std::vector<std::string>* warnings, std::string text) {
  if (warnings) warnings->push_back(std::move(text));
}

struct FittingWriter {
  bool fitted = true;
};

}  // namespace

AttributeType attributeType(DD::Image::GroupType group) {
  switch (group) {
    case DD::Image::Group_Points:
      return POINT_BASED;
    case DD::Image::Group_Vertices:
      return VERTEX_BASED;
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

// ---------------------------------------------------------------------------
// Writing

void writeRiggedGeo(GeometryList& list, const RiggedGeo& rig, const Geo& geo) {
  list.delete_objects();
  appendPointsAndFaces(list, geo);
  appendAttributes(list, geo);
  appendBonesInformation(list, rig);
  appendNodesTree(list, rig.getNodesTree());
}

void writeGeo(GeometryList& list, const Geo& geo, unsigned mask) {
  if (mask & DD::Image::Mask_Primitives) {
    list.delete_objects();
    appendPointsAndFaces(list, geo);
    mask |= DD::Image::Mask_Points | DD::Image::Mask_Attributes;
  }
  if (mask & DD::Image::Mask_Points) rewritePoints(geo, list);
  if (mask & DD::Image::Mask_Attributes) appendAttributes(list, geo);
}

void appendPointsAndFaces(GeometryList& list, const Geo& geo) {
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const Mesh& mesh = geo.mesh(m);
    const int obj = static_cast<int>(list.size());
    list.add_object(obj);
    DD::Image::PointList& points = *list.writable_points(obj);
    points.resize(mesh.pointsCount());
    for (std::size_t i = 0; i < mesh.pointsCount(); ++i) {
      const glm::vec3& p = mesh.point(i);
      points[i] = DD::Image::Vector3(p.x, p.y, p.z);
    }
    for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
      const auto face = mesh.face(f);
      auto* polygon = new DD::Image::Polygon(static_cast<unsigned>(face.size()), true);
      unsigned j = 0;
      for (const std::uint32_t p : face) polygon->vertex(j++) = p;
      list.add_primitive(obj, polygon);
    }
  }
}

void appendAttributes(GeometryList& list, const Geo& geo) {
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const Mesh& mesh = geo.mesh(m);
    const int obj = static_cast<int>(m);
    if (m >= list.size())
      throw GeometryListError("mesh " + std::to_string(m) + " has no object in the list (" +
                              std::to_string(list.size()) + " objects)");
    if (mesh.normalsAttribute() != NOT_PRESENTED) {
      Attribute* a = list.writable_attribute(obj, attributeType(mesh.normalsAttribute()), "N",
                                             DD::Image::NORMAL_ATTRIB);
      a->resize(checkedCount(mesh.normalsCount(), "normal"));
      writeNormals(a, mesh);
    }
    if (mesh.uvsAttribute() != NOT_PRESENTED) {
      Attribute* a = list.writable_attribute(obj, attributeType(mesh.uvsAttribute()), "uv",
                                             DD::Image::VECTOR4_ATTRIB);
      a->resize(checkedCount(mesh.uvsCount(), "uv"));
      writeUvs(a, mesh);
    }
  }
}

void writeNormals(Attribute* attribute, const Mesh& mesh) {
  if (!attribute || attribute->size() < mesh.normalsCount())
    throw GeometryListError("attribute \"N\" holds fewer elements than the mesh's " +
                            std::to_string(mesh.normalsCount()) + " normals");
  unsigned i = 0;
  for (auto it = mesh.nBegin(); it != mesh.nEnd(); ++it, ++i)
    attribute->normal(i) = DD::Image::Vector3(it->x, it->y, it->z);
}

void writeUvs(Attribute* attribute, const Mesh& mesh) {
  if (!attribute || attribute->size() < mesh.uvsCount())
    throw GeometryListError("attribute \"uv\" holds fewer elements than the mesh's " +
                            std::to_string(mesh.uvsCount()) + " uvs");
  unsigned i = 0;
  for (auto it = mesh.uvBegin(); it != mesh.uvEnd(); ++it, ++i)
    attribute->vector4(i) = DD::Image::Vector4(it->x, it->y, 0.0f, 1.0f);
}

Attribute* writableAttribute(GeometryList& list, int object, const char* name,
                             DD::Image::AttribType type, std::size_t size) {
  Attribute* a = list.writable_attribute(object, DD::Image::Group_Object, name, type);
  a->resize(checkedCount(size, name));
  return a;
}

void appendBonesInformation(GeometryList& list, const RiggedGeo& rig) {
  const auto& bones = rig.getBones();
  const auto& locals = rig.localTransforms();
  for (std::size_t b = 0; b < bones.size(); ++b) {
    const int obj = static_cast<int>(list.size());
    list.add_object(obj);
    list.writable_points(obj)->clear();
    writableAttribute(list, obj, BONE_NAME_ATTRIB, DD::Image::STD_STRING_ATTRIB, 1)->stdstring(0) =
        bones[b].name;
    writableAttribute(list, obj, LOCAL_TRANSFORM_ATTRIB, DD::Image::MATRIX4_ATTRIB, 1)
        ->matrix4(0) = toHost(b < locals.size() ? locals[b] : glm::mat4(1.0f));
    writeBoneOffsets(list, obj, bones[b].offsets);
    writeBoneWeights(list, obj, bones[b].weights);
  }
}

void writeBoneOffsets(GeometryList& list, int object, const std::vector<glm::mat4>& offsets) {
  Attribute* a =
      writableAttribute(list, object, OFFSETS_ATTRIB, DD::Image::MATRIX4_ATTRIB, offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i)
    a->matrix4(static_cast<unsigned>(i)) = toHost(offsets[i]);
}

void writeBoneWeights(GeometryList& list, int object,
                      const std::vector<std::vector<std::pair<std::size_t, float>>>& weights) {
  std::size_t count = 0;
  for (const auto& perMesh : weights) count += perMesh.size();
  Attribute* w = writableAttribute(list, object, AF_W_ATTRIB, DD::Image::FLOAT_ATTRIB, count);
  Attribute* m = writableAttribute(list, object, AF_M_ATTRIB, DD::Image::INT_ATTRIB, count);
  Attribute* p = writableAttribute(list, object, AF_P_ATTRIB, DD::Image::INT_ATTRIB, count);
  unsigned j = 0;
  for (std::size_t mesh = 0; mesh < weights.size(); ++mesh) {
    for (const auto& [point, weight] : weights[mesh]) {
      if (point > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw GeometryListError("influence point index " + std::to_string(point) +
                                " does not fit a 32-bit int");
      w->flt(j) = weight;
      m->integer(j) = static_cast<int>(mesh);
      p->integer(j) = static_cast<int>(point);
      ++j;
    }
  }
}

std::size_t calcNodesCount(const GeoNode& node) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < node.childrenCount(); ++i) n += calcNodesCount(node.child(i));
  return n;
}

void writeNode(const GeoNode& node, std::size_t& next, int parent, Attribute* names,
               Attribute* transforms, Attribute* parents) {
  const auto i = static_cast<unsigned>(next);
  names->stdstring(i) = node.name();
  transforms->matrix4(i) = toHost(node.transform());
  parents->integer(i) = parent;
  ++next;
  for (std::size_t c = 0; c < node.childrenCount(); ++c)
    writeNode(node.child(c), next, static_cast<int>(i), names, transforms, parents);
}

void appendNodesTree(GeometryList& list, const GeoNode& root) {
  const int obj = static_cast<int>(list.size());
  list.add_object(obj);
  list.writable_points(obj)->clear();
  const std::size_t n = calcNodesCount(root);
  Attribute* names = writableAttribute(list, obj, NODE_NAMES_ATTRIB, DD::Image::STD_STRING_ATTRIB, n);
  Attribute* transforms =
      writableAttribute(list, obj, NODE_TRANSFORMS_ATTRIB, DD::Image::MATRIX4_ATTRIB, n);
  Attribute* parents = writableAttribute(list, obj, NODE_PARENTS_ATTRIB, DD::Image::INT_ATTRIB, n);
  std::size_t next = 0;
  writeNode(root, next, -1, names, transforms, parents);
}

bool rewriteRiggedPose(GeometryList& list, const RiggedGeo& rig, const Geo& geo) {
  const std::size_t meshes = geo.meshesCount();
  const std::size_t bones = rig.bonesCount();
  if (list.size() != meshes + bones + 1) return false;
  for (std::size_t m = 0; m < meshes; ++m) {
    const GeoInfo& info = list.object(static_cast<unsigned>(m));
    const Mesh& mesh = geo.mesh(m);
    if (info.points() != mesh.pointsCount()) return false;
    if (mesh.normalsAttribute() != NOT_PRESENTED) {
      const Attribute* n = info.get_group_attribute(attributeType(mesh.normalsAttribute()), "N");
      if (!n || n->type() != DD::Image::NORMAL_ATTRIB || n->size() != mesh.normalsCount()) return false;
    }
  }
  for (std::size_t b = 0; b < bones; ++b) {
    const GeoInfo& info = list.object(static_cast<unsigned>(meshes + b));
    const Attribute* name = objectAttribute(info, BONE_NAME_ATTRIB);
    const Attribute* local = objectAttribute(info, LOCAL_TRANSFORM_ATTRIB);
    if (!name || name->type() != DD::Image::STD_STRING_ATTRIB || name->size() != 1 ||
        name->stdstring(0) != rig.getBones()[b].name || !local ||
        local->type() != DD::Image::MATRIX4_ATTRIB || local->size() != 1)
      return false;
  }
  rewritePoints(geo, list);
  for (std::size_t m = 0; m < meshes; ++m) {
    const Mesh& mesh = geo.mesh(m);
    if (mesh.normalsAttribute() == NOT_PRESENTED) continue;
    writeNormals(list.writable_attribute(static_cast<int>(m), attributeType(mesh.normalsAttribute()),
                                         "N", DD::Image::NORMAL_ATTRIB),
                 mesh);
  }
  const auto& locals = rig.localTransforms();
  for (std::size_t b = 0; b < bones; ++b)
    list.writable_attribute(static_cast<int>(meshes + b), DD::Image::Group_Object,
                            LOCAL_TRANSFORM_ATTRIB, DD::Image::MATRIX4_ATTRIB)
        ->matrix4(0) = toHost(b < locals.size() ? locals[b] : glm::mat4(1.0f));
  return true;
}

// ---------------------------------------------------------------------------
// Rewriting

bool rewritePoints(const Geo& geo, GeometryList& list) {
  bool fitted = true;
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    if (m >= list.size()) return false;
    const Mesh& mesh = geo.mesh(m);
    const int obj = static_cast<int>(m);
    const std::size_t have = list.object(m).points();
    const std::size_t n = std::min(have, mesh.pointsCount());
    if (n < mesh.pointsCount()) fitted = false;
    if (n == 0) continue;
    DD::Image::PointList& points = *list.writable_points(obj);
    for (std::size_t i = 0; i < n; ++i) {
      const glm::vec3& p = mesh.point(i);
      points[i] = DD::Image::Vector3(p.x, p.y, p.z);
    }
  }
  return fitted;
}

namespace {

// Rewrites one per-point attribute of every mesh whose layout is per point,
// as far as the existing list reaches.
template <typename Count, typename Write>
bool rewritePerPoint(const Geo& geo, GeometryList& list, const char* name,
                     DD::Image::AttribType type, AttributeType (Mesh::*layout)() const,
                     Count count, Write write) {
  bool fitted = true;
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const Mesh& mesh = geo.mesh(m);
    if ((mesh.*layout)() != POINT_BASED) continue;
    if (m >= list.size()) return false;
    Attribute* a =
        list.writable_attribute(static_cast<int>(m), DD::Image::Group_Points, name, type);
    const std::size_t n = std::min<std::size_t>(a->size(), count(mesh));
    if (n < count(mesh)) fitted = false;
    write(*a, static_cast<unsigned>(n), mesh);
  }
  return fitted;
}

// Writes element i of an attribute as value(i) for i below n: straight
// into its storage when element(i) hands out consecutive addresses (one
// look at the first and the last), else element by element.
template <typename T, typename Element, typename Value>
void writeElements(unsigned n, Element element, Value value) {
  if (n == 0) return;
  T* first = &element(0u);
  T* last = &element(n - 1);
  const auto distance =
      reinterpret_cast<std::uintptr_t>(last) - reinterpret_cast<std::uintptr_t>(first);
  if (distance == std::uintptr_t(n - 1) * sizeof(T)) {
    for (unsigned i = 0; i < n; ++i) first[i] = value(i);
  } else {
    for (unsigned i = 0; i < n; ++i) element(i) = value(i);
  }
}

}  // namespace

bool rewritePBNormals(const Geo& geo, GeometryList& list) {
  return rewritePerPoint(
      geo, list, "N", DD::Image::NORMAL_ATTRIB, &Mesh::normalsAttribute,
      [](const Mesh& mesh) { return mesh.normalsCount(); },
      [](Attribute& a, unsigned n, const Mesh& mesh) {
        writeElements<DD::Image::Vector3>(
            n, [&a](unsigned i) -> DD::Image::Vector3& { return a.normal(i); },
            [&mesh](unsigned i) {
              const glm::vec3& v = mesh.normal(i);
              return DD::Image::Vector3(v.x, v.y, v.z);
            });
      });
}

bool rewritePBUvs(const Geo& geo, GeometryList& list) {
  return rewritePerPoint(
      geo, list, "uv", DD::Image::VECTOR4_ATTRIB, &Mesh::uvsAttribute,
      [](const Mesh& mesh) { return mesh.uvsCount(); },
      [](Attribute& a, unsigned n, const Mesh& mesh) {
        writeElements<DD::Image::Vector4>(
            n, [&a](unsigned i) -> DD::Image::Vector4& { return a.vector4(i); },
            [&mesh](unsigned i) {
              const glm::vec2& uv = mesh.uv(i);
              return DD::Image::Vector4(uv.x, uv.y, 0.0f, 1.0f);
            });
      });
}

std::size_t rewriteBoneLocalTransforms(const RiggedGeo& rig, GeometryList& list) {
  const auto& bones = rig.getBones();
  const auto& locals = rig.localTransforms();
  std::size_t next = 0;
  for (unsigned obj = 0; obj < list.size() && next < bones.size(); ++obj) {
    const GeoInfo& info = list.object(obj);
    const Attribute* name = objectAttribute(info, BONE_NAME_ATTRIB);
    if (!name || name->type() != DD::Image::STD_STRING_ATTRIB || name->size() != 1 ||
        name->stdstring(0) != bones[next].name)
      continue;
    const Attribute* local = objectAttribute(info, LOCAL_TRANSFORM_ATTRIB);
    if (local && local->type() == DD::Image::MATRIX4_ATTRIB && local->size() == 1 && next < locals.size())
      list.writable_attribute(static_cast<int>(obj), DD::Image::Group_Object, LOCAL_TRANSFORM_ATTRIB,
                              DD::Image::MATRIX4_ATTRIB)
          ->matrix4(0) = toHost(locals[next]);
    ++next;
  }
  return next;
}

void rewriteGlobalTransforms(const glm::mat4& m, GeometryList& list) {
  const DD::Image::Matrix4 host = toHost(m);
  for (unsigned i = 0; i < list.size(); ++i) list.object(i).matrix = host;
}

// ---------------------------------------------------------------------------
// Reading

std::pair<Bone, glm::mat4> parseBoneInfo(const GeoInfo& info) {
  const Attribute& name = requireAttribute(info, BONE_NAME_ATTRIB, DD::Image::STD_STRING_ATTRIB);
  const Attribute& local =
      requireAttribute(info, LOCAL_TRANSFORM_ATTRIB, DD::Image::MATRIX4_ATTRIB);
  const Attribute& offsets = requireAttribute(info, OFFSETS_ATTRIB, DD::Image::MATRIX4_ATTRIB);
  const Attribute& w = requireAttribute(info, AF_W_ATTRIB, DD::Image::FLOAT_ATTRIB);
  const Attribute& m = requireAttribute(info, AF_M_ATTRIB, DD::Image::INT_ATTRIB);
  const Attribute& p = requireAttribute(info, AF_P_ATTRIB, DD::Image::INT_ATTRIB);
  if (name.size() < 1 || local.size() < 1)
    throw GeometryListError("bone name or local transform has no element");
  if (m.size() != w.size() || p.size() != w.size())
    throw GeometryListError("influence lists differ in length (" + std::to_string(w.size()) +
                            " weights, " + std::to_string(m.size()) + " mesh indices, " +
                            std::to_string(p.size()) + " point indices)");
  Bone bone;
  bone.name = name.stdstring(0);
  const unsigned k = offsets.size();
  bone.offsets.reserve(k);
  for (unsigned i = 0; i < k; ++i) bone.offsets.push_back(toGlm(offsets.matrix4(i)));
  bone.weights.resize(k);
  if (k == 1) bone.weights[0].reserve(w.size());  // the common single mesh
  const unsigned n = w.size();
  // The host's const accessors answer by value; its reference accessors
  // only hand out the element's address (nothing is written through them).
  const int* meshes = contiguous<int>(
      n, [&m](unsigned j) -> const int& { return const_cast<Attribute&>(m).integer(j); });
  const int* points = contiguous<int>(
      n, [&p](unsigned j) -> const int& { return const_cast<Attribute&>(p).integer(j); });
  const float* weights = contiguous<float>(
      n, [&w](unsigned j) -> const float& { return const_cast<Attribute&>(w).flt(j); });
  for (unsigned j = 0; j < n; ++j) {
    const int mesh = meshes ? meshes[j] : m.integer(j);
    const int point = points ? points[j] : p.integer(j);
    if (mesh < 0 || static_cast<unsigned>(mesh) >= k)
      throw GeometryListError("bone \"" + bone.name + "\": influence " + std::to_string(j) +
                              " names mesh " + std::to_string(mesh) + ", expected below " +
                              std::to_string(k));
    if (point < 0)
      throw GeometryListError("bone \"" + bone.name + "\": influence " + std::to_string(j) +
                              " names point " + std::to_string(point));
    bone.weights[static_cast<std::size_t>(mesh)].emplace_back(static_cast<std::size_t>(point),
                                                              weights ? weights[j] : w.flt(j));
  }
  return {std::move(bone), toGlm(local.matrix4(0))};
}

GeoNode buildNodesTree(const std::vector<std::vector<std::size_t>>& children, int index,
                       const Attribute* names, const Attribute* transforms) {
  // Iterative pre-order build with a visited set, so a parent cycle in the
  // list cannot recurse without end (the nodes are outside input).
  std::vector<bool> visited(children.size(), false);
  const auto at = static_cast<std::size_t>(index);
  if (at >= children.size()) throw GeometryListError("node index " + std::to_string(index) + " out of range");
  struct Builder {
    const std::vector<std::vector<std::size_t>>& children;
    const Attribute* names;
    const Attribute* transforms;
    std::vector<bool>& visited;
    GeoNode make(std::size_t i, int depth) {
      visited[i] = true;
      GeoNode node(names->stdstring(static_cast<unsigned>(i)),
                   transforms->matrix4(static_cast<unsigned>(i)).toGlm());
      for (const std::size_t c : children[i]) {
        if (visited[c]) continue;  // a cycle back to a node already placed
        node.addChild(make(c, depth + 1));
      }
      return node;
    }
  };
  Builder b{children, names, transforms, visited};
  return b.make(at, 0);
}

GeoNode parseNodesTree(const GeoInfo& info, std::vector<std::string>* warnings) {
  const Attribute& names = requireAttribute(info, NODE_NAMES_ATTRIB, DD::Image::STD_STRING_ATTRIB);
  const Attribute& transforms =
      requireAttribute(info, NODE_TRANSFORMS_ATTRIB, DD::Image::MATRIX4_ATTRIB);
  const Attribute& parents = requireAttribute(info, NODE_PARENTS_ATTRIB, DD::Image::INT_ATTRIB);
  const std::size_t n = names.size();
  if (n == 0) throw GeometryListError("node tree has no node");
  if (transforms.size() != n || parents.size() != n)
    throw GeometryListError("node attributes differ in length (" + std::to_string(n) +
                            " names, " + std::to_string(transforms.size()) + " transforms, " +
                            std::to_string(parents.size()) + " parents)");
  std::vector<std::vector<std::size_t>> children(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int parent = parents.integer(static_cast<unsigned>(i));
    if (parent == -1) continue;
    if (parent < 0 || static_cast<std::size_t>(parent) >= n)
      throw GeometryListError("node " + std::to_string(i) + " has parent " +
                              std::to_string(parent) + ", expected -1 or below " +
                              std::to_string(n));
    if (static_cast<std::size_t>(parent) == i) continue;  // its own parent: unreachable
    children[static_cast<std::size_t>(parent)].push_back(i);
  }
  // Depth-first reachability with an explicit stack, to find nodes that a
  // cycle would bring back.
  std::vector<int> seen(n, 0);
  std::vector<std::size_t> stack{0};
  bool cycle = false;
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    if (seen[i]++) {
      cycle = true;
      continue;
    }
    for (const std::size_t c : children[i]) stack.push_back(c);
  }
  if (cycle) note(warnings, "node tree: a parent cycle was cut");
  return buildNodesTree(children, 0, &names, &transforms);
}

void parsePointsList(const GeoInfo& info, MeshBuilder& builder) {
  const DD::Image::PointList* points = info.point_list();
  if (!points) return;
  std::vector<glm::vec3> read(points->size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    const auto& p = (*points)[i];
    read[i] = glm::vec3(p.x, p.y, p.z);
  }
  builder.addPoints(std::move(read));
}

namespace {

// Faces of a run of primitives, flat: face f holds flat[starts[f]] up to
// the next start (the last up to the end).
struct FlatFaces {
  std::vector<std::uint32_t> flat;
  std::vector<std::size_t> starts;
};

void gatherFaces(const GeoInfo& info, unsigned begin, unsigned end, FlatFaces& out) {
  out.flat.reserve(4 * std::size_t(end - begin));  // quads, mostly
  out.starts.reserve(end - begin);
  const auto addFace = [&out](const unsigned* corners, std::size_t n) {
    out.starts.push_back(out.flat.size());
    for (std::size_t k = 0; k < n; ++k) out.flat.push_back(corners[k]);
  };
  std::vector<unsigned> vertices;
  for (unsigned i = begin; i < end; ++i) {
    const DD::Image::Primitive* prim = info.primitive(i);
    if (!prim) continue;
    // A polygon (exactly: no subclass) is one face of all its vertices in
    // order, each the index of its point: read in one go, without the
    // virtual call and the copy per face.
    if (typeid(*prim) == typeid(DD::Image::Polygon)) {
      const unsigned n = prim->vertices();
      const unsigned* all = contiguous<unsigned>(n, [prim](unsigned j) -> const unsigned& {
        return const_cast<DD::Image::Primitive*>(prim)->vertex(j);
      });
      if (all) {
        addFace(all, n);
        continue;
      }
    }
    for (unsigned f = 0; f < prim->faces(); ++f) {
      vertices.clear();
      // The host hands a face as the point indices of its corners.
      prim->face_vertices(f, vertices);
      addFace(vertices.data(), vertices.size());
    }
  }
}

// Primitives per chunk when a long list is read on the default pool.
constexpr unsigned kPrimitivesChunk = 16384;

}  // namespace

void parseFaceList(const GeoInfo& info, MeshBuilder& builder) {
  static_assert(sizeof(unsigned) == sizeof(std::uint32_t), "point indices are 32-bit");
  // The faces are gathered flat and handed over in blocks (a few corners
  // appended per face would cost a block copy each); a long list in
  // consecutive runs of primitives on the default pool, joined in order.
  // Each primitive and its vertices are separate blocks on the heap, so
  // the reading waits on memory more than it computes.
  const unsigned primitives = info.primitives();
  const std::size_t chunks = std::max<std::size_t>(
      1, std::min<std::size_t>(cn::threading::CONCURRENCY_LEVEL, primitives / kPrimitivesChunk));
  std::vector<FlatFaces> parts(chunks);
  const auto gatherChunk = [&](std::size_t c) {
    gatherFaces(info, static_cast<unsigned>(primitives * c / chunks),
                static_cast<unsigned>(primitives * (c + 1) / chunks), parts[c]);
  };
  if (chunks == 1)
    gatherChunk(0);
  else
    cn::threading::parallelForWithCaller(chunks, gatherChunk);
  std::size_t faces = 0;
  std::size_t corners = 0;
  for (const FlatFaces& part : parts) {
    faces += part.starts.size();
    corners += part.flat.size();
  }
  builder.reserve(0, faces, corners);
  for (const FlatFaces& part : parts)
    builder.addFlatFaces(part.flat.data(), part.flat.size(), part.starts.data(),
                         part.starts.size());
}

void parseAttributes(const GeoInfo& info, MeshBuilder& builder) {
  for (const auto group : {DD::Image::Group_Vertices, DD::Image::Group_Points}) {
    const AttributeType layout = attributeType(group);
    if (const Attribute* n = info.get_group_attribute(group, "N")) {
      if (n->type() == DD::Image::NORMAL_ATTRIB || n->type() == DD::Image::VECTOR3_ATTRIB) {
        const unsigned count = n->size();
        std::vector<glm::vec3> normals(count);
        const bool normal = n->type() == DD::Image::NORMAL_ATTRIB;
        const auto at = [n, normal](unsigned i) -> const DD::Image::Vector3& {
          return normal ? n->normal(i) : n->vector3(i);
        };
        const DD::Image::Vector3* all = contiguous<DD::Image::Vector3>(count, at);
        for (unsigned i = 0; i < count; ++i) {
          const auto& v = all ? all[i] : at(i);
          normals[i] = glm::vec3(v.x, v.y, v.z);
        }
        builder.setNormalsAttribute(layout, std::move(normals));
      }
    }
    if (const Attribute* uv = info.get_group_attribute(group, "uv")) {
      if (uv->type() == DD::Image::VECTOR4_ATTRIB || uv->type() == DD::Image::VECTOR2_ATTRIB) {
        const unsigned count = uv->size();
        std::vector<glm::vec2> uvs(count);
        if (uv->type() == DD::Image::VECTOR4_ATTRIB) {
          const auto at = [uv](unsigned i) -> const DD::Image::Vector4& { return uv->vector4(i); };
          const DD::Image::Vector4* all = contiguous<DD::Image::Vector4>(count, at);
          for (unsigned i = 0; i < count; ++i) {
            const auto& v = all ? all[i] : at(i);
            uvs[i] = glm::vec2(v.x, v.y);
          }
        } else {
          const auto at = [uv](unsigned i) -> const DD::Image::Vector2& { return uv->vector2(i); };
          const DD::Image::Vector2* all = contiguous<DD::Image::Vector2>(count, at);
          for (unsigned i = 0; i < count; ++i) {
            const auto& v = all ? all[i] : at(i);
            uvs[i] = glm::vec2(v.x, v.y);
          }
        }
        builder.setUvsAttribute(layout, std::move(uvs));
      }
    }
  }
}

namespace {

// Drops a normal or uv list whose length does not fit its layout.
Mesh fitAttributes(Mesh mesh, std::size_t object, std::vector<std::string>* warnings) {
  auto expected = [&](AttributeType t) {
    return t == POINT_BASED ? mesh.pointsCount() : mesh.verticesCount();
  };
  const bool normalsBad =
      mesh.normalsAttribute() != NOT_PRESENTED && mesh.normalsCount() != expected(mesh.normalsAttribute());
  const bool uvsBad =
      mesh.uvsAttribute() != NOT_PRESENTED && mesh.uvsCount() != expected(mesh.uvsAttribute());
  if (!normalsBad && !uvsBad) return mesh;
  std::uint64_t flags = MeshBuilder::COPY_GEOMETRY;
  if (!normalsBad) flags |= MeshBuilder::COPY_NORMALS;
  if (!uvsBad) flags |= MeshBuilder::COPY_UVS;
  if (normalsBad)
    note(warnings, "object " + std::to_string(object) + ": \"N\" has " +
                       std::to_string(mesh.normalsCount()) + " elements, expected " +
                       std::to_string(expected(mesh.normalsAttribute())) + "; dropped");
  if (uvsBad)
    note(warnings, "object " + std::to_string(object) + ": \"uv\" has " +
                       std::to_string(mesh.uvsCount()) + " elements, expected " +
                       std::to_string(expected(mesh.uvsAttribute())) + "; dropped");
  return MeshBuilder(mesh, flags).mesh();
}

// The attribute parseBoneInfo reads under `name`: the object group's, else
// one of any group; null when missing or of another type.
const Attribute* boneAttribute(const GeoInfo& info, const char* name, DD::Image::AttribType type) {
  const Attribute* a = objectAttribute(info, name);
  if (!a) a = info.get_attribute(name);
  return a && a->type() == type ? a : nullptr;
}

// The five attributes of a bone object that make its Bone (its local
// transform aside), found as parseBoneInfo finds them, and whether the
// local transform is there for it to read; `complete` is false when one is
// missing or mistyped, or the name or local transform has no element.
struct BoneAttributes {
  const Attribute* name = nullptr;
  const Attribute* offsets = nullptr;
  const Attribute* weights = nullptr;
  const Attribute* meshes = nullptr;
  const Attribute* points = nullptr;
  bool complete = false;

  explicit BoneAttributes(const GeoInfo& info)
      : name(boneAttribute(info, BONE_NAME_ATTRIB, DD::Image::STD_STRING_ATTRIB)),
        offsets(boneAttribute(info, OFFSETS_ATTRIB, DD::Image::MATRIX4_ATTRIB)),
        weights(boneAttribute(info, AF_W_ATTRIB, DD::Image::FLOAT_ATTRIB)),
        meshes(boneAttribute(info, AF_M_ATTRIB, DD::Image::INT_ATTRIB)),
        points(boneAttribute(info, AF_P_ATTRIB, DD::Image::INT_ATTRIB)) {
    const Attribute* local =
        boneAttribute(info, LOCAL_TRANSFORM_ATTRIB, DD::Image::MATRIX4_ATTRIB);
    complete = name && offsets && weights && meshes && points && local && name->size() >= 1 &&
               local->size() >= 1;
  }
};

// The elements of an attribute through its typed accessor (a reference to
// element j), as one array when the host keeps them in one.
template <typename T, typename At>
std::vector<T> elementsOf(unsigned n, At at) {
  if (const T* all = contiguous<T>(n, at)) return std::vector<T>(all, all + n);
  std::vector<T> out;
  out.reserve(n);
  for (unsigned j = 0; j < n; ++j) out.push_back(at(j));
  return out;
}

// Whether the attribute holds exactly the bytes of `kept`.
template <typename T, typename At>
bool sameElements(const std::vector<T>& kept, unsigned n, At at) {
  if (kept.size() != n) return false;
  if (n == 0) return true;
  if (const T* all = contiguous<T>(n, at)) return std::memcmp(all, kept.data(), n * sizeof(T)) == 0;
  for (unsigned j = 0; j < n; ++j)
    if (std::memcmp(&at(j), &kept[j], sizeof(T)) != 0) return false;
  return true;
}

// Typed element references of a const attribute (the host's const
// accessors answer some types by value; nothing is written through these).
auto intsOf(const Attribute* a) {
  return [a](unsigned j) -> const int& { return const_cast<Attribute*>(a)->integer(j); };
}
auto floatsOf(const Attribute* a) {
  return [a](unsigned j) -> const float& { return const_cast<Attribute*>(a)->flt(j); };
}
auto matricesOf(const Attribute* a) {
  return [a](unsigned j) -> const DD::Image::Matrix4& { return a->matrix4(j); };
}

// For each mesh the bone weights, one past the largest point index it names
// (0 for an empty list): the points the mesh must have for the bone to be
// kept.
std::vector<std::size_t> pointsNeededOf(const Bone& bone) {
  std::vector<std::size_t> needed(bone.weights.size(), 0);
  for (std::size_t m = 0; m < bone.weights.size(); ++m)
    for (const auto& pw : bone.weights[m]) needed[m] = std::max(needed[m], pw.first + 1);
  return needed;
}

bool sameMatrix(const DD::Image::Matrix4& a, const DD::Image::Matrix4& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(a[c][r] == b[c][r])) return false;  // NaN differs
  return true;
}

}  // namespace

struct GeometryListReadCache::BoneSource {
  unsigned object = 0;
  // The object as read (sharing its attributes with the list it came from):
  // the host copies an attribute that is shared before anyone writes to it,
  // so while this copy holds them, an object that lists the very same
  // attribute objects lists the same bytes.
  GeoInfo held;
  std::string name;
  std::vector<DD::Image::Matrix4> offsets;
  std::vector<float> weights;
  std::vector<int> meshes;
  std::vector<int> points;
  std::vector<std::size_t> pointsNeeded;  // of the bone parsed from these bytes
  bool kept = false;                      // whether the last read kept that bone

  // The bytes of a complete bone object.
  BoneSource(unsigned o, const GeoInfo& info, const BoneAttributes& a, const Bone& bone)
      : object(o),
        held(info),
        name(a.name->stdstring(0)),
        offsets(elementsOf<DD::Image::Matrix4>(a.offsets->size(), matricesOf(a.offsets))),
        weights(elementsOf<float>(a.weights->size(), floatsOf(a.weights))),
        meshes(elementsOf<int>(a.meshes->size(), intsOf(a.meshes))),
        points(elementsOf<int>(a.points->size(), intsOf(a.points))),
        pointsNeeded(pointsNeededOf(bone)) {}

  // Whether object o lists the very attribute objects read last time (so
  // the same bytes) and a local transform to read.
  bool sharedBy(unsigned o, const GeoInfo& info) const {
    if (o != object) return false;
    const BoneAttributes a(info);
    const BoneAttributes h(held);
    return a.complete && a.name == h.name && a.offsets == h.offsets && a.weights == h.weights &&
           a.meshes == h.meshes && a.points == h.points;
  }

  // Whether object o holds these bytes (and a local transform to read).
  bool matches(unsigned o, const GeoInfo& info) const {
    if (o != object) return false;
    const BoneAttributes a(info);
    if (!a.complete || a.name->stdstring(0) != name) return false;
    const BoneAttributes h(held);
    return (a.offsets == h.offsets ||
            sameElements(offsets, a.offsets->size(), matricesOf(a.offsets))) &&
           (a.weights == h.weights || sameElements(weights, a.weights->size(), floatsOf(a.weights))) &&
           (a.meshes == h.meshes || sameElements(meshes, a.meshes->size(), intsOf(a.meshes))) &&
           (a.points == h.points || sameElements(points, a.points->size(), intsOf(a.points)));
  }
};

struct GeometryListReadCache::MeshFaces {
  // The object as read: it holds the primitives, so none of them goes
  // away (and no other can take its address) while they are compared.
  GeoInfo held;
  std::vector<std::uint32_t> flat;  // the faces read, flat
  std::vector<std::size_t> starts;
  std::uint32_t largest = 0;  // the largest point index they name (0 without any)
  bool valid = false;

  // Whether the object lists the same primitive objects, in order.
  bool sameFaces(const GeoInfo& info) const {
    if (!valid || info.primitives() != held.primitives()) return false;
    for (unsigned i = 0; i < info.primitives(); ++i)
      if (info.primitive(i) != held.primitive(i)) return false;
    return true;
  }

  void store(const GeoInfo& info, const Mesh& mesh, std::uint32_t largestPoint) {
    valid = false;
    held = info;
    largest = largestPoint;
    starts.resize(mesh.facesCount());
    if (mesh.verticesCount() != 0) {
      const std::uint32_t* base = &*mesh.face(0).begin();
      flat.assign(base, base + mesh.verticesCount());
      for (std::size_t f = 0; f < mesh.facesCount(); ++f)
        starts[f] = static_cast<std::size_t>(&*mesh.face(f).begin() - base);
    } else {
      flat.clear();
      std::fill(starts.begin(), starts.end(), 0);
    }
    valid = true;
  }
};

GeometryListReadCache::GeometryListReadCache() : layout_(std::make_unique<RestLayoutCache>()) {}
GeometryListReadCache::~GeometryListReadCache() = default;

void GeometryListReadCache::clear() {
  valid_ = false;
  sources_.clear();
  bones_.reset();
  meshFaces_.clear();
  layout_->clear();
}

// Influences from which bone objects are read, compared or copied on the
// default pool (a bone per job).
constexpr std::size_t kParallelInfluences = 65536;

struct GeometryListReadCache::Reader {
  static void parse(const GeometryList& list, bool splitNonConvex, RiggedGeo& out,
                    glm::mat4& globalOut, std::vector<std::string>* warnings,
                    RestLayoutCache* layoutCache, GeometryListReadCache* readCache);
};

void GeometryListReadCache::Reader::parse(const GeometryList& list, bool splitNonConvex,
                                          RiggedGeo& out, glm::mat4& globalOut,
                                          std::vector<std::string>* warnings,
                                          RestLayoutCache* layoutCache,
                                          GeometryListReadCache* readCache) {
  Geo geo;
  std::vector<Bone> bones;
  std::vector<glm::mat4> locals;
  std::vector<std::size_t> boneObjects;
  std::vector<DD::Image::Matrix4> matrices;
  GeoNode root("", glm::mat4(1.0f));

  // Bone objects are read first, each on its own (on the default pool when
  // there are many influences); the walk below takes them in list order.
  struct ParsedBone {
    unsigned object = 0;
    std::pair<Bone, glm::mat4> bone;
    std::string error;  // what made it unreadable, empty when read
  };
  std::vector<ParsedBone> parsedBones;
  std::size_t influences = 0;
  for (unsigned o = 0; o < list.size(); ++o) {
    const GeoInfo& info = list.object(o);
    if (!info.get_attribute(BONE_NAME_ATTRIB)) continue;
    parsedBones.push_back({o, {}, {}});
    if (const Attribute* w = objectAttribute(info, AF_W_ATTRIB)) influences += w->size();
  }
  const bool parallel = influences >= kParallelInfluences && parsedBones.size() > 1;
  const auto forEachBone = [&parsedBones, parallel](const auto& body) {
    if (parallel)
      cn::threading::parallelFor(parsedBones.size(), body);
    else
      for (std::size_t b = 0; b < parsedBones.size(); ++b) body(b);
  };

  // The same bytes as the cached read's bone objects: its bones again.
  // Objects that still share every attribute with the cached ones are
  // answered here at once; any other is compared byte by byte.
  static const std::vector<BoneSource> kNoSources;
  const std::vector<BoneSource>& sources = readCache ? readCache->sources_ : kNoSources;
  bool reused = false;
  if (readCache && readCache->valid_ && sources.size() == parsedBones.size()) {
    reused = true;
    for (std::size_t b = 0; b < parsedBones.size() && reused; ++b)
      reused = sources[b].sharedBy(parsedBones[b].object, list.object(parsedBones[b].object));
    if (!reused) {
      std::vector<char> same(parsedBones.size(), 0);
      forEachBone([&](std::size_t b) {
        same[b] = sources[b].matches(parsedBones[b].object, list.object(parsedBones[b].object));
      });
      reused = std::all_of(same.begin(), same.end(), [](char c) { return c != 0; });
    }
  }
  // The bones are parsed on the default pool while this thread reads the
  // meshes (bones from the cache are shared, not copied: only their local
  // transforms are read); the guard waits for them on every way out.
  const SharedBones cachedBones = reused ? readCache->bones_ : nullptr;
  auto boneWork = [&list, &parsedBones, reused](std::size_t b) {
    ParsedBone& parsed = parsedBones[b];
    const GeoInfo& info = list.object(parsed.object);
    if (reused) {
      const Attribute* local =
          boneAttribute(info, LOCAL_TRANSFORM_ATTRIB, DD::Image::MATRIX4_ATTRIB);
      parsed.bone.second = toGlm(local->matrix4(0));
      return;
    }
    try {
      parsed.bone = parseBoneInfo(info);
    } catch (const GeometryListError& e) {
      parsed.error = e.what();
    }
  };
  cn::threading::Waiter bonesRead;
  struct WaitOnExit {
    const cn::threading::Waiter& waiter;
    ~WaitOnExit() { waiter.waitNoThrow(); }
  } waitOnExit{bonesRead};
  if (parallel)
    bonesRead = cn::threading::parallelForAsync(parsedBones.size(), boneWork);
  else
    for (std::size_t b = 0; b < parsedBones.size(); ++b) boneWork(b);

  // Meshes and the node tree, in list order; what each object gives to
  // say is kept with it, so that the notes come in list order below.
  std::vector<std::vector<std::string>> notes(warnings ? list.size() : 0);
  const auto notesOf = [&notes, warnings](unsigned o) { return warnings ? &notes[o] : nullptr; };
  auto nextBone = parsedBones.begin();
  for (unsigned o = 0; o < list.size(); ++o) {
    const GeoInfo& info = list.object(o);
    if (nextBone != parsedBones.end() && nextBone->object == o) {
      ++nextBone;
    } else if (info.get_attribute(NODE_NAMES_ATTRIB)) {
      try {
        root = parseNodesTree(info, notesOf(o));
      } catch (const GeometryListError& e) {
        note(notesOf(o), "object " + std::to_string(o) + ": node tree skipped: " + e.what());
      }
    } else {
      MeshBuilder builder;
      parsePointsList(info, builder);
      const std::size_t meshIndex = geo.meshesCount();
      MeshFaces* known = readCache && meshIndex < readCache->meshFaces_.size()
                             ? &readCache->meshFaces_[meshIndex]
                             : nullptr;
      const bool facesKnown = known && known->sameFaces(info);
      if (facesKnown) {
        builder.addFlatFaces(known->flat.data(), known->flat.size(), known->starts.data(),
                             known->starts.size());
        ++readCache->faceReuses_;
      } else {
        try {
          parseFaceList(info, builder);
        } catch (const GeometryListError& e) {
          throw GeometryListError("object " + std::to_string(o) + ": " + e.what());
        }
      }
      parseAttributes(info, builder);
      Mesh mesh = fitAttributes(builder.mesh(), o, notesOf(o));
      // The largest point index first (one pass over the flat vertices, or
      // known with faces from the cache); only a list that names a missing
      // point is walked face by face.
      std::uint32_t largest = 0;
      if (facesKnown) {
        largest = known->largest;
      } else if (mesh.verticesCount() != 0) {
        const std::uint32_t* flat = &*mesh.face(0).begin();
        for (std::size_t k = 0; k < mesh.verticesCount(); ++k) largest = std::max(largest, flat[k]);
      }
      if (mesh.verticesCount() != 0 && largest >= mesh.pointsCount())
        for (std::size_t f = 0; f < mesh.facesCount(); ++f)
          for (const std::uint32_t p : mesh.face(f))
            if (p >= mesh.pointsCount())
              throw GeometryListError("object " + std::to_string(o) + ": face " +
                                      std::to_string(f) + " names point " + std::to_string(p) +
                                      " of " + std::to_string(mesh.pointsCount()));
      if (readCache && !facesKnown) {
        if (readCache->meshFaces_.size() <= meshIndex) readCache->meshFaces_.resize(meshIndex + 1);
        readCache->meshFaces_[meshIndex].store(info, mesh, largest);
      }
      geo.addMesh(std::move(mesh));
      matrices.push_back(info.matrix);
    }
  }
  // Faces kept for mesh indices this list no longer has would only hold
  // their primitives alive.
  if (readCache && readCache->meshFaces_.size() > geo.meshesCount())
    readCache->meshFaces_.resize(geo.meshesCount());
  bonesRead.wait();  // rethrows what the bone work could not catch

  // Bones read afresh that all parsed: what the cache keeps of this read.
  const bool storeBones =
      readCache && !reused && std::all_of(parsedBones.begin(), parsedBones.end(),
                                          [](const ParsedBone& p) { return p.error.empty(); });

  // Bones and notes in list order (reused bones are all read, one per
  // object: bone b is the cache's bone b).
  nextBone = parsedBones.begin();
  for (unsigned o = 0; o < list.size(); ++o) {
    if (nextBone != parsedBones.end() && nextBone->object == o) {
      if (nextBone->error.empty()) {
        if (!reused) bones.push_back(std::move(nextBone->bone.first));
        locals.push_back(nextBone->bone.second);
        boneObjects.push_back(o);
      } else {
        note(warnings, "object " + std::to_string(o) + ": bone skipped: " + nextBone->error);
      }
      ++nextBone;
    } else if (warnings) {
      for (std::string& text : notes[o]) warnings->push_back(std::move(text));
    }
  }

  // Influences naming points their mesh does not have: the whole bone goes.
  // Offsets for meshes that do not exist are harmless and kept. Whether a
  // bone stays follows from the points it needs of each mesh (kept with
  // reused bones); a bone that goes is walked again for the message.
  const std::vector<Bone>& readBones = reused ? *cachedBones : bones;
  std::vector<std::vector<std::size_t>> needed(readBones.size());
  if (reused) {
    for (std::size_t b = 0; b < readBones.size(); ++b) needed[b] = sources[b].pointsNeeded;
  } else if (bones.size() > 1 && influences >= kParallelInfluences) {
    cn::threading::parallelFor(bones.size(),
                               [&](std::size_t b) { needed[b] = pointsNeededOf(bones[b]); });
  } else {
    for (std::size_t b = 0; b < bones.size(); ++b) needed[b] = pointsNeededOf(bones[b]);
  }
  std::vector<char> keptFlags(readBones.size(), 0);
  SharedBones rigBones;  // the kept bones, as the rig will share them
  bool allKept = true;
  {
    std::vector<glm::mat4> keptLocals;
    for (std::size_t b = 0; b < readBones.size(); ++b) {
      const Bone& bone = readBones[b];
      bool fits = true;
      for (std::size_t m = 0; m < needed[b].size() && fits; ++m)
        fits = needed[b][m] == 0 ||
               (m < geo.meshesCount() && needed[b][m] <= geo.mesh(m).pointsCount());
      std::string fault;
      for (std::size_t m = 0; m < bone.weights.size() && fault.empty() && !fits; ++m) {
        if (bone.weights[m].empty()) continue;
        if (m >= geo.meshesCount()) {
          fault = "influences name mesh " + std::to_string(m) + " of " +
                  std::to_string(geo.meshesCount());
          break;
        }
        for (const auto& [p, w] : bone.weights[m])
          if (p >= geo.mesh(m).pointsCount()) {
            fault = "influence names point " + std::to_string(p) + " of mesh " +
                    std::to_string(m) + " (" + std::to_string(geo.mesh(m).pointsCount()) +
                    " points)";
            break;
          }
      }
      if (fits) {
        keptFlags[b] = 1;
        keptLocals.push_back(locals[b]);
      } else {
        allKept = false;
        note(warnings, "object " + std::to_string(boneObjects[b]) + ": bone skipped: " + fault);
      }
    }
    locals.swap(keptLocals);
    if (reused && allKept) {
      rigBones = cachedBones;
    } else if (allKept) {
      rigBones = std::make_shared<const std::vector<Bone>>(std::move(bones));
    } else {
      // Some bone goes: the rig gets its own list. Bones read afresh stay
      // whole for the cache when it keeps them, so those are copied.
      std::vector<Bone> keptBones;
      for (std::size_t b = 0; b < readBones.size(); ++b) {
        if (!keptFlags[b]) continue;
        if (reused || storeBones)
          keptBones.push_back(readBones[b]);
        else
          keptBones.push_back(std::move(bones[b]));
      }
      rigBones = std::make_shared<const std::vector<Bone>>(std::move(keptBones));
    }
  }

  if (splitNonConvex) detail::transformNonConvexFacesInPlace(geo);

  bool common = true;
  for (std::size_t i = 1; i < matrices.size() && common; ++i)
    common = sameMatrix(matrices[i], matrices[i - 1]);
  bool setGlobal = false;
  glm::mat4 global(1.0f);
  if (common) {
    setGlobal = true;
    if (!matrices.empty()) global = matrices.front().toGlm();
  } else {
    for (std::size_t m = 0; m < geo.meshesCount(); ++m)
      transformInPlace(geo.mesh(m), matrices[m].toGlm());
  }

  // Reused bones that the last read kept the same way are the bones of
  // the layout's last build, as long as no other build came in between.
  RestLayoutCache* layout = readCache ? &readCache->layout() : layoutCache;
  const bool anyKept = !rigBones->empty();
  if (reused && anyKept && readCache->promiseable_) {
    bool sameKept = true;
    for (std::size_t b = 0; b < sources.size() && sameKept; ++b)
      sameKept = sources[b].kept == (keptFlags[b] != 0);
    if (sameKept) layout->promiseSameBones(readCache->generation_);
  }
  // Every bone read afresh and kept: the cache shares the rig's list.
  SharedBones storedBones;
  if (storeBones)
    storedBones = allKept ? rigBones : std::make_shared<const std::vector<Bone>>(std::move(bones));
  RiggedGeo rig = RiggedGeo::sharingBones(std::move(geo), rigBones, std::move(root),
                                          std::move(locals), true, layout);

  if (readCache) {
    if (storeBones) {
      std::vector<BoneSource> kept;
      kept.reserve(parsedBones.size());
      for (std::size_t b = 0; b < parsedBones.size(); ++b) {
        const unsigned o = parsedBones[b].object;
        kept.emplace_back(o, list.object(o), BoneAttributes(list.object(o)), (*storedBones)[b]);
      }
      readCache->sources_.swap(kept);
      readCache->bones_ = std::move(storedBones);
      readCache->valid_ = true;
    } else if (!reused) {
      readCache->valid_ = false;
      readCache->sources_.clear();
      readCache->bones_.reset();
    }
    if (readCache->valid_) {
      // Every bone object parsed (else nothing is kept): one flag each.
      for (std::size_t b = 0; b < readCache->sources_.size(); ++b)
        readCache->sources_[b].kept = keptFlags[b] != 0;
      // Without bones kept there was no build to name.
      readCache->promiseable_ = anyKept;
      readCache->generation_ = layout->generation();
      if (reused) ++readCache->boneReuses_;
    }
  }
  out = std::move(rig);
  if (setGlobal) globalOut = global;
}

void parseGeometryList(const GeometryList& list, bool splitNonConvex, RiggedGeo& out,
                       glm::mat4& globalOut, std::vector<std::string>* warnings,
                       RestLayoutCache* layoutCache) {
  GeometryListReadCache::Reader::parse(list, splitNonConvex, out, globalOut, warnings,
                                       layoutCache, nullptr);
}

void parseGeometryList(const GeometryList& list, bool splitNonConvex, RiggedGeo& out,
                       glm::mat4& globalOut, std::vector<std::string>* warnings,
                       GeometryListReadCache& cache) {
  GeometryListReadCache::Reader::parse(list, splitNonConvex, out, globalOut, warnings, nullptr,
                                       &cache);
}

}  // namespace rg
