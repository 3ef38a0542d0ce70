/*
 * Writes a rigged model into the host's geometry list and later updates it in place. A full write
 * lays out one object per mesh, then one per bone, then a single object for the node tree. Later
 * code relies on that order: mesh m is object m, and bones start right after the meshes. The
 * append functions add objects or resize attributes, while the rewrite functions keep existing
 * sizes and copy what fits. rewriteRiggedPose is stricter and checks the layout before it changes
 * a value.
 */
#include "rig/geometry_list_io.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/geo/geo.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "rig/detail/geometry_list_access.h"

namespace rg {

using detail::Attribute;
using detail::GeoInfo;
using detail::GeometryList;
using detail::checkedCount;
using detail::objectAttribute;
using detail::toHost;

// ---------------------------------------------------------------------------
// Writing

void writeRiggedGeo(GeometryList& list, const RiggedGeo& rig, const Geo& geo) {
  // The order matters, because each append step takes list.size() as its next object index and
  // attributes go to object m for mesh m. With 2 meshes and 3 bones, objects 0-1 are meshes, 2-4
  // bones and 5 the node tree.
  list.delete_objects();
  appendPointsAndFaces(list, geo);
  appendAttributes(list, geo);
  appendBonesInformation(list, rig);
  appendNodesTree(list, rig.getNodesTree());
}

// Updates just the parts named in the mask. Without the primitives bit the existing objects are
// kept, so the list must already hold one per mesh in mesh order.
void writeGeo(GeometryList& list, const Geo& geo, unsigned mask) {
  if (mask & DD::Image::Mask_Primitives) {
    list.delete_objects();
    appendPointsAndFaces(list, geo);
    // Deleting the objects dropped their attributes too, so these must be written again even when
    // the caller asked for primitives alone.
    mask |= DD::Image::Mask_Points | DD::Image::Mask_Attributes;
  }
  if (mask & DD::Image::Mask_Points) rewritePoints(geo, list);
  if (mask & DD::Image::Mask_Attributes) appendAttributes(list, geo);
}

void appendPointsAndFaces(GeometryList& list, const Geo& geo) {
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const Mesh& mesh = geo.mesh(m);
    // Indices continue from the current size. Mesh m therefore becomes object m only when the list
    // starts empty, as both callers here ensure.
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
      // The polygon is handed over to the list by add_primitive, so it is not deleted here.
      auto* polygon = new DD::Image::Polygon(static_cast<unsigned>(face.size()), true);
      unsigned j = 0;
      // Face indices count within their own mesh and need no offset, since the object's points
      // were written in the same order.
      for (const std::uint32_t p : face) polygon->vertex(j++) = p;
      list.add_primitive(obj, polygon);
    }
  }
}

// Creates or resizes the normals and uvs of objects that already exist. A mesh without one of them
// is skipped, and whatever the object holds under that name stays.
void appendAttributes(GeometryList& list, const Geo& geo) {
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const Mesh& mesh = geo.mesh(m);
    const int obj = static_cast<int>(m);
    // Reached when attributes are written to a list built for fewer meshes. Meshes before this one
    // have already been written when it throws.
    if (m >= list.size())
      throw GeometryListError("mesh " + std::to_string(m) + " has no object in the list (" +
                              std::to_string(list.size()) + " objects)");
    if (mesh.normalsAttribute() != NOT_PRESENTED) {
      Attribute* a = list.writable_attribute(obj, attributeType(mesh.normalsAttribute()), "N",
                                             DD::Image::NORMAL_ATTRIB);
      // Sizing must come first: writeNormals does not resize and throws when the attribute is
      // shorter than the mesh's normals.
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

// Copies the mesh's normals in order into an attribute that is already large enough. Elements
// beyond the mesh's count are left alone.
void writeNormals(Attribute* attribute, const Mesh& mesh) {
  if (!attribute || attribute->size() < mesh.normalsCount())
    throw GeometryListError("attribute \"N\" holds fewer elements than the mesh's " +
                            std::to_string(mesh.normalsCount()) + " normals");
  const auto n = static_cast<unsigned>(mesh.normalsCount());
  // Without this return, n - 1 would wrap to 4294967295 and the look at the last element would be
  // far out of range.
  if (n == 0) return;
  // Each normal(i) is a call into the host with a type and a range check:
  // for a 100k-point mesh they cost more than the skinning itself. The
  // host keeps an attribute's values in one array; where the first and the
  // last element show it, the values are written there directly.
  DD::Image::Vector3* first = &attribute->normal(0);
  if (&attribute->normal(n - 1) == first + (n - 1)) {
    DD::Image::Vector3* out = first;
    for (auto it = mesh.nBegin(); it != mesh.nEnd(); ++it, ++out)
      *out = DD::Image::Vector3(it->x, it->y, it->z);
    return;
  }
  unsigned i = 0;
  for (auto it = mesh.nBegin(); it != mesh.nEnd(); ++it, ++i)
    attribute->normal(i) = DD::Image::Vector3(it->x, it->y, it->z);
}

void writeUvs(Attribute* attribute, const Mesh& mesh) {
  if (!attribute || attribute->size() < mesh.uvsCount())
    throw GeometryListError("attribute \"uv\" holds fewer elements than the mesh's " +
                            std::to_string(mesh.uvsCount()) + " uvs");
  // The host attribute has four components, so (0.25, 0.5) is stored as (0.25, 0.5, 0, 1). With w
  // at 1, a division by w leaves the uv unchanged.
  unsigned i = 0;
  for (auto it = mesh.uvBegin(); it != mesh.uvEnd(); ++it, ++i)
    attribute->vector4(i) = DD::Image::Vector4(it->x, it->y, 0.0f, 1.0f);
}

// Fetches an attribute of the object as a whole and sets its length, so callers may index from 0
// to size - 1.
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
    // A bone object has no points; it exists to carry the attributes below.
    list.writable_points(obj)->clear();
    writableAttribute(list, obj, BONE_NAME_ATTRIB, DD::Image::STD_STRING_ATTRIB, 1)->stdstring(0) =
        bones[b].name;
    // A bone past the end of the local transforms gets the identity, so the attribute holds one
    // matrix in either case. rewriteRiggedPose uses the same fallback.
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

// Flattens the per-mesh influence lists into three parallel arrays, where element j describes one
// influence. The lists {(4, 0.5), (7, 1.0)} and {(2, 0.25)} become weights 0.5, 1.0, 0.25, meshes
// 0, 0, 1 and points 4, 7, 2.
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
      // The host attribute stores ints, so a larger index would change its value in the cast
      // below.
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

// Counts the node itself and its descendants. It must visit the same nodes as writeNode, because
// the result sizes the arrays that writeNode fills.
std::size_t calcNodesCount(const GeoNode& node) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < node.childrenCount(); ++i) n += calcNodesCount(node.child(i));
  return n;
}

// Stores the tree depth first, parent before children, with next shared by the whole recursion. A
// root A with children B and C, where B has a child D, gives the order A, B, D, C and the parents
// -1, 0, 1, 0.
void writeNode(const GeoNode& node, std::size_t& next, int parent, Attribute* names,
               Attribute* transforms, Attribute* parents) {
  // Kept in a local because next moves on during the recursion, while the children still need this
  // node's index as their parent.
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

// Updates points, normals and bone local transforms if the list still fits the rig. The checks
// come before the writes, so a false result leaves the list as it was and the caller can fall back
// to a full write. Uvs, faces, offsets and weights are neither compared nor updated.
bool rewriteRiggedPose(GeometryList& list, const RiggedGeo& rig, const Geo& geo) {
  const std::size_t meshes = geo.meshesCount();
  const std::size_t bones = rig.bonesCount();
  // The extra one is the node tree object: 2 meshes and 3 bones need exactly 6 objects.
  if (list.size() != meshes + bones + 1) return false;
  for (std::size_t m = 0; m < meshes; ++m) {
    const GeoInfo& info = list.object(static_cast<unsigned>(m));
    const Mesh& mesh = geo.mesh(m);
    if (info.points() != mesh.pointsCount()) return false;
    if (mesh.normalsAttribute() != NOT_PRESENTED) {
      // Read through the const object info, so checking does not ask the host for writable data.
      const Attribute* n = info.get_group_attribute(attributeType(mesh.normalsAttribute()), "N");
      if (!n || n->type() != DD::Image::NORMAL_ATTRIB || n->size() != mesh.normalsCount()) return false;
    }
  }
  for (std::size_t b = 0; b < bones; ++b) {
    const GeoInfo& info = list.object(static_cast<unsigned>(meshes + b));
    const Attribute* name = objectAttribute(info, BONE_NAME_ATTRIB);
    const Attribute* local = objectAttribute(info, LOCAL_TRANSFORM_ATTRIB);
    // An equal object count could still belong to another skeleton, so names are compared bone by
    // bone in order. The size test has to precede the read of element 0.
    if (!name || name->type() != DD::Image::STD_STRING_ATTRIB || name->size() != 1 ||
        name->stdstring(0) != rig.getBones()[b].name || !local ||
        local->type() != DD::Image::MATRIX4_ATTRIB || local->size() != 1)
      return false;
  }
  // The result can be ignored here, since the point counts were found equal above.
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
  // Becomes false once a mesh has more points than its object. With 100 points in the object and
  // 120 in the mesh, the first 100 are written and the result is false; the other way round, the
  // last 20 keep their old values and the result stays true.
  bool fitted = true;
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    // Meshes before this one have already been updated by the time the list runs out.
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
    // Another layout is not a failure: the mesh is skipped and the result is unaffected.
    if ((mesh.*layout)() != POINT_BASED) continue;
    if (m >= list.size()) return false;
    Attribute* a =
        list.writable_attribute(static_cast<int>(m), DD::Image::Group_Points, name, type);
    // The attribute keeps its size, so the shorter of the two lengths is the limit.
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
  // Addresses are compared as integers because the elements may not share an array, where pointer
  // subtraction is undefined. For a 12-byte T and n = 5 the distance must be 48; a last element
  // below the first wraps to a huge value and takes the slower branch.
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
        // The explicit reference return type is needed: without it the lambda would return a copy,
        // and writeElements could neither take its address nor write through it.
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
        // The padding with 0 and 1 has to match writeUvs, so that an update gives the same values
        // as a full write.
        writeElements<DD::Image::Vector4>(
            n, [&a](unsigned i) -> DD::Image::Vector4& { return a.vector4(i); },
            [&mesh](unsigned i) {
              const glm::vec2& uv = mesh.uv(i);
              return DD::Image::Vector4(uv.x, uv.y, 0.0f, 1.0f);
            });
      });
}

// Walks objects and bones together, moving to the next bone only when an object carries its name.
// The bones must therefore appear in rig order: for hip, knee, foot and a list with just hip and
// foot, the search stays at knee and the result is 1.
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
    // Counts matched names, even where the transform was absent or unsuitable and nothing was
    // written.
    ++next;
  }
  return next;
}

void rewriteGlobalTransforms(const glm::mat4& m, GeometryList& list) {
  const DD::Image::Matrix4 host = toHost(m);
  // Bone and node tree objects get the matrix as well, not just the meshes.
  for (unsigned i = 0; i < list.size(); ++i) list.object(i).matrix = host;
}

// Pushes a new pose into an existing list without adding or removing objects. The results of the
// partial updates are dropped, so a list that does not fit is updated as far as it reaches and the
// caller is not told.
void rewritePosedScene(const SceneHolder& posed, const glm::mat4& global, GeometryList& list) {
  const Geo& geo = posed.riggedGeo().transformed();
  rewritePoints(geo, list);
  rewritePBNormals(geo, list);
  rewritePBUvs(geo, list);
  rewriteBoneLocalTransforms(posed.riggedGeo(), list);
  // glm multiplies column vectors, so the initial transform acts first and the given global one
  // after it.
  rewriteGlobalTransforms(global * posed.getInitialGlobalTransform(), list);
}


}  // namespace rg
