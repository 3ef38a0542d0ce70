#pragma once

// Internals shared by the geometry-list writer, reader and read cache: host
// attribute access, the attributes of a bone object, and what the read
// cache keeps of the objects it read. This folder only.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "core/geo/mesh.h"
#include "core/rigged/bone.h"
#include "ndk/Geometry.h"
#include "rig/geometry_list_io.h"

namespace rg {
namespace detail {

using DD::Image::Attribute;
using DD::Image::GeoInfo;
using DD::Image::GeometryList;

inline glm::mat4 toGlm(const DD::Image::Matrix4& m) { return m.toGlm(); }
inline DD::Image::Matrix4 toHost(const glm::mat4& m) { return DD::Image::Matrix4(m); }

inline unsigned checkedCount(std::size_t n, const char* what) {
  if (n > std::numeric_limits<int>::max())
    throw GeometryListError(std::string(what) + " count " + std::to_string(n) +
                            " does not fit a host attribute");
  return static_cast<unsigned>(n);
}

// The object-group attribute `name` of the given type, or null when the
// object has none under that name.
inline const Attribute* objectAttribute(const GeoInfo& info, const char* name) {
  return info.get_group_attribute(DD::Image::Group_Object, name);
}

// The attribute `name` (object group) with the expected type; throws naming
// the attribute when it is missing or of another type.
inline const Attribute& requireAttribute(const GeoInfo& info, const char* name,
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

inline void note(std::vector<std::string>* warnings, std::string text) {
  if (warnings) warnings->push_back(std::move(text));
}

// The attribute parseBoneInfo reads under `name`: the object group's, else
// one of any group; null when missing or of another type.
inline const Attribute* boneAttribute(const GeoInfo& info, const char* name, DD::Image::AttribType type) {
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

// For each mesh the bone weights, one past the largest point index it names
// (0 for an empty list): the points the mesh must have for the bone to be
// kept.
inline std::vector<std::size_t> pointsNeededOf(const Bone& bone) {
  std::vector<std::size_t> needed(bone.weights.size(), 0);
  for (std::size_t m = 0; m < bone.weights.size(); ++m)
    for (const auto& pw : bone.weights[m]) needed[m] = std::max(needed[m], pw.first + 1);
  return needed;
}

}  // namespace detail

struct GeometryListReadCache::BoneSource {
  unsigned object = 0;
  // The object as read (sharing its attributes with the list it came from):
  // the host copies an attribute that is shared before anyone writes to it,
  // so while this copy holds them, an object that lists the very same
  // attribute objects lists the same bytes.
  DD::Image::GeoInfo held;
  std::string name;
  std::vector<DD::Image::Matrix4> offsets;
  std::vector<float> weights;
  std::vector<int> meshes;
  std::vector<int> points;
  std::vector<std::size_t> pointsNeeded;  // of the bone parsed from these bytes
  bool kept = false;                      // whether the last read kept that bone

  // The bytes of a complete bone object.
  BoneSource(unsigned o, const DD::Image::GeoInfo& info, const detail::BoneAttributes& a,
             const Bone& bone);
  // Whether object o lists the very attribute objects read last time (so
  // the same bytes) and a local transform to read.
  bool sharedBy(unsigned o, const DD::Image::GeoInfo& info) const;
  // Whether object o holds these bytes (and a local transform to read).
  bool matches(unsigned o, const DD::Image::GeoInfo& info) const;
};

struct GeometryListReadCache::MeshFaces {
  // The object as read: it holds the primitives, so none of them goes
  // away (and no other can take its address) while they are compared.
  DD::Image::GeoInfo held;
  std::vector<std::uint32_t> flat;  // the faces read, flat
  std::vector<std::size_t> starts;
  std::uint32_t largest = 0;  // the largest point index they name (0 without any)
  bool valid = false;

  // Whether the object lists the same primitive objects, in order.
  bool sameFaces(const DD::Image::GeoInfo& info) const;
  void store(const DD::Image::GeoInfo& info, const Mesh& mesh, std::uint32_t largestPoint);
};

}  // namespace rg
