/*
 * Keeps what one read of a geometry list produced, so that the next read can take over bones and
 * faces whose input did not change. A BoneSource pairs the host's object with copies of its name
 * and of four attributes; the reader tries the cheap sharedBy on the bone objects first and falls
 * back to matches, which compares contents. MeshFaces does the same for one mesh's faces, judged
 * by its primitives alone.
 */
#include "rig/geometry_list_io.h"

#include <algorithm>
#include <cstring>

#include "core/rigged/skinning.h"
#include "rig/detail/geometry_list_access.h"

namespace rg {
namespace {

using detail::Attribute;
using detail::BoneAttributes;
using detail::GeoInfo;
using detail::contiguous;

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
  // Leaves before an element is asked for: an empty attribute has no element 0 to take the address
  // of.
  if (n == 0) return true;
  // Bytes rather than values: a NaN with the same bits matches, while 0.0 and -0.0 differ, which
  // only costs a fresh parse.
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

}  // namespace

// Needs complete attributes, as their pointers are followed unchecked. The local transform is not
// kept, so a bone that only moved still matches and the reader takes its new transform.
GeometryListReadCache::BoneSource::BoneSource(unsigned o, const GeoInfo& info,
                                              const BoneAttributes& a, const Bone& bone)
    : object(o),
      held(info),
      name(a.name->stdstring(0)),
      offsets(elementsOf<DD::Image::Matrix4>(a.offsets->size(), matricesOf(a.offsets))),
      weights(elementsOf<float>(a.weights->size(), floatsOf(a.weights))),
      meshes(elementsOf<int>(a.meshes->size(), intsOf(a.meshes))),
      points(elementsOf<int>(a.points->size(), intsOf(a.points))),
      pointsNeeded(detail::pointsNeededOf(bone)) {}

bool GeometryListReadCache::BoneSource::sharedBy(unsigned o, const GeoInfo& info) const {
  if (o != object) return false;
  const BoneAttributes a(info);
  const BoneAttributes h(held);
  return a.complete && a.name == h.name && a.offsets == h.offsets && a.weights == h.weights &&
         a.meshes == h.meshes && a.points == h.points;
}

// An attribute still shared with the held object passes by pointer; if only the weights were
// replaced, only they are compared.
bool GeometryListReadCache::BoneSource::matches(unsigned o, const GeoInfo& info) const {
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

// Compares primitive pointers in order, not their corners; points may differ, so the reader checks
// the largest index against the new mesh.
bool GeometryListReadCache::MeshFaces::sameFaces(const GeoInfo& info) const {
  if (!valid || info.primitives() != held.primitives()) return false;
  for (unsigned i = 0; i < info.primitives(); ++i)
    if (info.primitive(i) != held.primitive(i)) return false;
  return true;
}

void GeometryListReadCache::MeshFaces::store(const GeoInfo& info, const Mesh& mesh,
                                             std::uint32_t largestPoint) {
  // Stays false until the end, so that an allocation that throws midway leaves an entry sameFaces
  // rejects.
  valid = false;
  held = info;
  largest = largestPoint;
  starts.resize(mesh.facesCount());
  if (mesh.verticesCount() != 0) {
    // Relies on the mesh keeping its faces back to back in one array: faces of 4 and 3 corners
    // give 7 entries in flat and starts 0 and 4.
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

GeometryListReadCache::GeometryListReadCache() : layout_(std::make_unique<RestLayoutCache>()) {}
GeometryListReadCache::~GeometryListReadCache() = default;

void GeometryListReadCache::clear() {
  // Enough to stop bone reuse; promiseable_ and generation_ may stay, as they are read only after
  // a match and set again with the next valid read.
  valid_ = false;
  sources_.clear();
  bones_.reset();
  meshFaces_.clear();
  layout_->clear();
}

}  // namespace rg
