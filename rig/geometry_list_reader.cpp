#include "rig/geometry_list_io.h"

#include <algorithm>
#include <cstdint>
#include <typeinfo>

#include "core/geo/geo.h"
#include "core/geo/geo_transforms.h"
#include "core/geo/mesh_builder.h"
#include "core/partition/non_convex_faces.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "core/threading/parallel_for.h"
#include "core/threading/parallel_for_with_caller.h"
#include "rig/detail/geometry_list_access.h"

namespace rg {

using detail::Attribute;
using detail::BoneAttributes;
using detail::GeoInfo;
using detail::GeometryList;
using detail::boneAttribute;
using detail::contiguous;
using detail::note;
using detail::objectAttribute;
using detail::pointsNeededOf;
using detail::requireAttribute;
using detail::toGlm;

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
  // Pre-order with an explicit stack: the nodes are outside input, and a
  // parent chain as long as the list allows must not take the call stack.
  // Each node is appended to its parent as a leaf (a cheap copy) and its
  // own children are added through the reference the parent then holds;
  // a visited flag cuts a cycle back to a node already placed.
  const auto at = static_cast<std::size_t>(index);
  if (index < 0 || at >= children.size())
    throw GeometryListError("node index " + std::to_string(index) + " out of range");
  const auto nodeAt = [&](std::size_t i) {
    return GeoNode(names->stdstring(static_cast<unsigned>(i)),
                   transforms->matrix4(static_cast<unsigned>(i)).toGlm());
  };
  std::vector<bool> visited(children.size(), false);
  visited[at] = true;
  GeoNode root = nodeAt(at);
  struct Pending {
    GeoNode* node;
    std::size_t index;
    std::size_t nextChild;
  };
  std::vector<Pending> stack{{&root, at, 0}};
  while (!stack.empty()) {
    Pending& top = stack.back();
    const std::vector<std::size_t>& list = children[top.index];
    if (top.nextChild == list.size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t c = list[top.nextChild++];
    if (visited[c]) continue;
    visited[c] = true;
    GeoNode* parent = top.node;
    parent->addChild(nodeAt(c));
    stack.push_back({&parent->child(parent->childrenCount() - 1), c, 0});
  }
  return root;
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

bool sameMatrix(const DD::Image::Matrix4& a, const DD::Image::Matrix4& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(a[c][r] == b[c][r])) return false;  // NaN differs
  return true;
}

// Throws naming the first face of object o's mesh that names a point the
// mesh does not have.
void throwMissingPoint(unsigned o, const Mesh& mesh) {
  for (std::size_t f = 0; f < mesh.facesCount(); ++f)
    for (const std::uint32_t p : mesh.face(f))
      if (p >= mesh.pointsCount())
        throw GeometryListError("object " + std::to_string(o) + ": face " + std::to_string(f) +
                                " names point " + std::to_string(p) + " of " +
                                std::to_string(mesh.pointsCount()));
}

// Influences from which bone objects are read, compared or copied on the
// default pool (a bone per job).
constexpr std::size_t kParallelInfluences = 65536;

}  // namespace

// One read of a geometry list, in the steps parse() runs in order: the bone
// objects are found and matched against the cache's; they are parsed (on
// the default pool when there are many influences) while this thread reads
// the meshes and the node tree in list order; the bones are gathered in
// list order with every object's notes; a bone whose influences name points
// its meshes lack is dropped; the meshes are placed; then the rig is built
// and the cache, when there is one, keeps what this read can give again.
struct GeometryListReadCache::Reader {
  static void parse(const GeometryList& list, bool splitNonConvex, RiggedGeo& out,
                    glm::mat4& globalOut, std::vector<std::string>* warnings,
                    RestLayoutCache* layoutCache, GeometryListReadCache* readCache);

 private:
  // A bone object and what parsing it gave.
  struct ParsedBone {
    unsigned object = 0;
    std::pair<Bone, glm::mat4> bone;
    std::string error;  // what made it unreadable, empty when read
  };

  Reader(const GeometryList& list, std::vector<std::string>* warnings,
         GeometryListReadCache* readCache);

  void findBoneObjects();
  void matchCachedBones();
  void parseBone(std::size_t b);
  void readObjectsWhileBonesParse();
  void readMeshObject(unsigned o, const GeoInfo& info, std::vector<std::string>* objectNotes);
  void gatherBones();
  void keepFittingBones();
  std::vector<std::vector<std::size_t>> pointsNeeded(const std::vector<Bone>& readBones) const;
  bool fits(const std::vector<std::size_t>& needed) const;
  std::string misfit(const Bone& bone) const;
  void shareKeptBones(const std::vector<Bone>& readBones);
  bool placeMeshes(glm::mat4& global);
  void promiseSameBones() const;
  SharedBones bonesToStore();
  void updateCache(SharedBones storedBones);

  static const std::vector<BoneSource>& noSources() {
    static const std::vector<BoneSource> none;
    return none;
  }

  // The notes of object o, or null when no warnings are asked for.
  std::vector<std::string>* notesOf(unsigned o) { return warnings_ ? &notes_[o] : nullptr; }

  const GeometryList& list_;
  std::vector<std::string>* warnings_;
  GeometryListReadCache* readCache_;
  // The cache's bone objects of its last read (none without a cache).
  const std::vector<BoneSource>& sources_;

  Geo geo_;
  std::vector<Bone> bones_;  // parsed afresh (empty when the cache's are reused)
  std::vector<glm::mat4> locals_;
  std::vector<std::size_t> boneObjects_;
  std::vector<DD::Image::Matrix4> matrices_;  // of each mesh
  GeoNode root_{"", glm::mat4(1.0f)};

  std::vector<ParsedBone> parsedBones_;  // in list order
  std::size_t influences_ = 0;
  bool parallel_ = false;  // bones on the default pool
  bool reused_ = false;    // the cache's bones are this list's
  SharedBones cachedBones_;
  // What each object gives to say, kept with it so that the notes come in
  // list order.
  std::vector<std::vector<std::string>> notes_;
  bool storeBones_ = false;      // every bone read afresh parsed: the cache keeps them
  std::vector<char> keptFlags_;  // per bone read: kept in the rig
  bool allKept_ = true;
  SharedBones rigBones_;  // the kept bones, as the rig shares them
};

GeometryListReadCache::Reader::Reader(const GeometryList& list, std::vector<std::string>* warnings,
                                      GeometryListReadCache* readCache)
    : list_(list),
      warnings_(warnings),
      readCache_(readCache),
      sources_(readCache ? readCache->sources_ : noSources()),
      notes_(warnings ? list.size() : 0) {}

void GeometryListReadCache::Reader::parse(const GeometryList& list, bool splitNonConvex,
                                          RiggedGeo& out, glm::mat4& globalOut,
                                          std::vector<std::string>* warnings,
                                          RestLayoutCache* layoutCache,
                                          GeometryListReadCache* readCache) {
  Reader r(list, warnings, readCache);
  r.findBoneObjects();
  r.matchCachedBones();
  r.readObjectsWhileBonesParse();
  r.gatherBones();
  r.keepFittingBones();

  if (splitNonConvex) detail::transformNonConvexFacesInPlace(r.geo_);
  glm::mat4 global(1.0f);
  const bool setGlobal = r.placeMeshes(global);

  r.promiseSameBones();
  SharedBones storedBones = r.bonesToStore();
  RestLayoutCache* layout = readCache ? &readCache->layout() : layoutCache;
  RiggedGeo rig = RiggedGeo::sharingBones(std::move(r.geo_), r.rigBones_, std::move(r.root_),
                                          std::move(r.locals_), true, layout);
  if (readCache) r.updateCache(std::move(storedBones));
  out = std::move(rig);
  if (setGlobal) globalOut = global;
}

// Bone objects are read first, each on its own; the walk over the list
// takes them in list order.
void GeometryListReadCache::Reader::findBoneObjects() {
  for (unsigned o = 0; o < list_.size(); ++o) {
    const GeoInfo& info = list_.object(o);
    if (!info.get_attribute(BONE_NAME_ATTRIB)) continue;
    parsedBones_.push_back({o, {}, {}});
    if (const Attribute* w = objectAttribute(info, AF_W_ATTRIB)) influences_ += w->size();
  }
  parallel_ = influences_ >= kParallelInfluences && parsedBones_.size() > 1;
}

// The same bytes as the cached read's bone objects: its bones again.
// Objects that still share every attribute with the cached ones are
// answered here at once; any other is compared byte by byte.
void GeometryListReadCache::Reader::matchCachedBones() {
  if (readCache_ && readCache_->valid_ && sources_.size() == parsedBones_.size()) {
    reused_ = true;
    for (std::size_t b = 0; b < parsedBones_.size() && reused_; ++b)
      reused_ = sources_[b].sharedBy(parsedBones_[b].object, list_.object(parsedBones_[b].object));
    if (!reused_) {
      std::vector<char> same(parsedBones_.size(), 0);
      const auto compare = [&](std::size_t b) {
        same[b] = sources_[b].matches(parsedBones_[b].object, list_.object(parsedBones_[b].object));
      };
      if (parallel_)
        cn::threading::parallelFor(parsedBones_.size(), compare);
      else
        for (std::size_t b = 0; b < parsedBones_.size(); ++b) compare(b);
      reused_ = std::all_of(same.begin(), same.end(), [](char c) { return c != 0; });
    }
  }
  // Bones from the cache are shared, not copied: only their local
  // transforms are read.
  cachedBones_ = reused_ ? readCache_->bones_ : nullptr;
}

void GeometryListReadCache::Reader::parseBone(std::size_t b) {
  ParsedBone& parsed = parsedBones_[b];
  const GeoInfo& info = list_.object(parsed.object);
  if (reused_) {
    const Attribute* local = boneAttribute(info, LOCAL_TRANSFORM_ATTRIB, DD::Image::MATRIX4_ATTRIB);
    parsed.bone.second = toGlm(local->matrix4(0));
    return;
  }
  try {
    parsed.bone = parseBoneInfo(info);
  } catch (const GeometryListError& e) {
    parsed.error = e.what();
  }
}

// The bones are parsed on the default pool while this thread reads the
// meshes and the node tree; the guard waits for them on every way out.
void GeometryListReadCache::Reader::readObjectsWhileBonesParse() {
  auto boneWork = [this](std::size_t b) { parseBone(b); };  // outlives the waiter
  cn::threading::Waiter bonesRead;
  struct WaitOnExit {
    const cn::threading::Waiter& waiter;
    ~WaitOnExit() { waiter.waitNoThrow(); }
  } waitOnExit{bonesRead};
  if (parallel_)
    bonesRead = cn::threading::parallelForAsync(parsedBones_.size(), boneWork);
  else
    for (std::size_t b = 0; b < parsedBones_.size(); ++b) boneWork(b);

  auto nextBone = parsedBones_.begin();
  for (unsigned o = 0; o < list_.size(); ++o) {
    const GeoInfo& info = list_.object(o);
    if (nextBone != parsedBones_.end() && nextBone->object == o) {
      ++nextBone;
    } else if (info.get_attribute(NODE_NAMES_ATTRIB)) {
      try {
        root_ = parseNodesTree(info, notesOf(o));
      } catch (const GeometryListError& e) {
        note(notesOf(o), "object " + std::to_string(o) + ": node tree skipped: " + e.what());
      }
    } else {
      readMeshObject(o, info, notesOf(o));
    }
  }
  // Faces kept for mesh indices this list no longer has would only hold
  // their primitives alive.
  if (readCache_ && readCache_->meshFaces_.size() > geo_.meshesCount())
    readCache_->meshFaces_.resize(geo_.meshesCount());
  bonesRead.wait();  // rethrows what the bone work could not catch
}

// A mesh object: its points, its faces (those the cache read of the same
// primitives, or read now), normals and uvs; every face must name points
// the mesh has.
void GeometryListReadCache::Reader::readMeshObject(unsigned o, const GeoInfo& info,
                                                   std::vector<std::string>* objectNotes) {
  MeshBuilder builder;
  parsePointsList(info, builder);
  const std::size_t meshIndex = geo_.meshesCount();
  MeshFaces* known = readCache_ && meshIndex < readCache_->meshFaces_.size()
                         ? &readCache_->meshFaces_[meshIndex]
                         : nullptr;
  const bool facesKnown = known && known->sameFaces(info);
  if (facesKnown) {
    builder.addFlatFaces(known->flat.data(), known->flat.size(), known->starts.data(),
                         known->starts.size());
    ++readCache_->faceReuses_;
  } else {
    try {
      parseFaceList(info, builder);
    } catch (const GeometryListError& e) {
      throw GeometryListError("object " + std::to_string(o) + ": " + e.what());
    }
  }
  parseAttributes(info, builder);
  Mesh mesh = fitAttributes(builder.mesh(), o, objectNotes);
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
  if (mesh.verticesCount() != 0 && largest >= mesh.pointsCount()) throwMissingPoint(o, mesh);
  if (readCache_ && !facesKnown) {
    if (readCache_->meshFaces_.size() <= meshIndex) readCache_->meshFaces_.resize(meshIndex + 1);
    readCache_->meshFaces_[meshIndex].store(info, mesh, largest);
  }
  geo_.addMesh(std::move(mesh));
  matrices_.push_back(info.matrix);
}

// Bones and notes in list order (reused bones are all read, one per
// object: bone b is the cache's bone b).
void GeometryListReadCache::Reader::gatherBones() {
  // Bones read afresh that all parsed: what the cache keeps of this read.
  storeBones_ = readCache_ && !reused_ &&
                std::all_of(parsedBones_.begin(), parsedBones_.end(),
                            [](const ParsedBone& p) { return p.error.empty(); });
  auto nextBone = parsedBones_.begin();
  for (unsigned o = 0; o < list_.size(); ++o) {
    if (nextBone != parsedBones_.end() && nextBone->object == o) {
      if (nextBone->error.empty()) {
        if (!reused_) bones_.push_back(std::move(nextBone->bone.first));
        locals_.push_back(nextBone->bone.second);
        boneObjects_.push_back(o);
      } else {
        note(warnings_, "object " + std::to_string(o) + ": bone skipped: " + nextBone->error);
      }
      ++nextBone;
    } else if (warnings_) {
      for (std::string& text : notes_[o]) warnings_->push_back(std::move(text));
    }
  }
}

// Influences naming points their mesh does not have: the whole bone goes.
// Offsets for meshes that do not exist are harmless and kept. Whether a
// bone stays follows from the points it needs of each mesh (kept with
// reused bones); a bone that goes is walked again for the message.
void GeometryListReadCache::Reader::keepFittingBones() {
  const std::vector<Bone>& readBones = reused_ ? *cachedBones_ : bones_;
  const std::vector<std::vector<std::size_t>> needed = pointsNeeded(readBones);
  keptFlags_.assign(readBones.size(), 0);
  std::vector<glm::mat4> keptLocals;
  for (std::size_t b = 0; b < readBones.size(); ++b) {
    if (fits(needed[b])) {
      keptFlags_[b] = 1;
      keptLocals.push_back(locals_[b]);
    } else {
      allKept_ = false;
      note(warnings_,
           "object " + std::to_string(boneObjects_[b]) + ": bone skipped: " + misfit(readBones[b]));
    }
  }
  locals_.swap(keptLocals);
  shareKeptBones(readBones);
}

// The points each bone needs of each mesh (one more than the largest
// influence's point, 0 for none).
std::vector<std::vector<std::size_t>> GeometryListReadCache::Reader::pointsNeeded(
    const std::vector<Bone>& readBones) const {
  std::vector<std::vector<std::size_t>> needed(readBones.size());
  if (reused_) {
    for (std::size_t b = 0; b < readBones.size(); ++b) needed[b] = sources_[b].pointsNeeded;
  } else if (bones_.size() > 1 && influences_ >= kParallelInfluences) {
    cn::threading::parallelFor(bones_.size(),
                               [&](std::size_t b) { needed[b] = pointsNeededOf(bones_[b]); });
  } else {
    for (std::size_t b = 0; b < bones_.size(); ++b) needed[b] = pointsNeededOf(bones_[b]);
  }
  return needed;
}

bool GeometryListReadCache::Reader::fits(const std::vector<std::size_t>& needed) const {
  for (std::size_t m = 0; m < needed.size(); ++m)
    if (needed[m] != 0 && (m >= geo_.meshesCount() || needed[m] > geo_.mesh(m).pointsCount()))
      return false;
  return true;
}

// Why a bone that does not fit the meshes read does not: its first
// influence that names a missing mesh or point.
std::string GeometryListReadCache::Reader::misfit(const Bone& bone) const {
  for (std::size_t m = 0; m < bone.weights.size(); ++m) {
    if (bone.weights[m].empty()) continue;
    if (m >= geo_.meshesCount())
      return "influences name mesh " + std::to_string(m) + " of " +
             std::to_string(geo_.meshesCount());
    for (const auto& [p, w] : bone.weights[m])
      if (p >= geo_.mesh(m).pointsCount())
        return "influence names point " + std::to_string(p) + " of mesh " + std::to_string(m) +
               " (" + std::to_string(geo_.mesh(m).pointsCount()) + " points)";
  }
  return {};
}

// The kept bones as the rig shares them: the cache's list or the one read,
// when every bone is kept; else a list of the kept ones. Bones read afresh
// stay whole for the cache when it keeps them, so those are copied.
void GeometryListReadCache::Reader::shareKeptBones(const std::vector<Bone>& readBones) {
  if (reused_ && allKept_) {
    rigBones_ = cachedBones_;
  } else if (allKept_) {
    rigBones_ = std::make_shared<const std::vector<Bone>>(std::move(bones_));
  } else {
    std::vector<Bone> keptBones;
    for (std::size_t b = 0; b < readBones.size(); ++b) {
      if (!keptFlags_[b]) continue;
      if (reused_ || storeBones_)
        keptBones.push_back(readBones[b]);
      else
        keptBones.push_back(std::move(bones_[b]));
    }
    rigBones_ = std::make_shared<const std::vector<Bone>>(std::move(keptBones));
  }
}

// Meshes of one transform keep their points, the transform becoming the
// global one (returns true); else each mesh's points are moved by its own.
bool GeometryListReadCache::Reader::placeMeshes(glm::mat4& global) {
  bool common = true;
  for (std::size_t i = 1; i < matrices_.size() && common; ++i)
    common = sameMatrix(matrices_[i], matrices_[i - 1]);
  if (common) {
    if (!matrices_.empty()) global = matrices_.front().toGlm();
    return true;
  }
  for (std::size_t m = 0; m < geo_.meshesCount(); ++m)
    transformInPlace(geo_.mesh(m), matrices_[m].toGlm());
  return false;
}

// Reused bones that the last read kept the same way are the bones of the
// cache's layout's last build, as long as no other build came in between.
void GeometryListReadCache::Reader::promiseSameBones() const {
  if (!reused_ || rigBones_->empty() || !readCache_->promiseable_) return;
  bool sameKept = true;
  for (std::size_t b = 0; b < sources_.size() && sameKept; ++b)
    sameKept = sources_[b].kept == (keptFlags_[b] != 0);
  if (sameKept) readCache_->layout().promiseSameBones(readCache_->generation_);
}

// Every bone read afresh and kept: the cache shares the rig's list; some
// dropped: the cache keeps them all (the rig has copies). Null when the
// cache keeps no bones of this read.
SharedBones GeometryListReadCache::Reader::bonesToStore() {
  if (!storeBones_) return nullptr;
  return allKept_ ? rigBones_ : std::make_shared<const std::vector<Bone>>(std::move(bones_));
}

// What the cache keeps of this read, after the rig's build.
void GeometryListReadCache::Reader::updateCache(SharedBones storedBones) {
  GeometryListReadCache& cache = *readCache_;
  if (storeBones_) {
    std::vector<BoneSource> kept;
    kept.reserve(parsedBones_.size());
    for (std::size_t b = 0; b < parsedBones_.size(); ++b) {
      const unsigned o = parsedBones_[b].object;
      kept.emplace_back(o, list_.object(o), BoneAttributes(list_.object(o)), (*storedBones)[b]);
    }
    cache.sources_.swap(kept);
    cache.bones_ = std::move(storedBones);
    cache.valid_ = true;
  } else if (!reused_) {
    cache.valid_ = false;
    cache.sources_.clear();
    cache.bones_.reset();
  }
  if (cache.valid_) {
    // Every bone object parsed (else nothing is kept): one flag each.
    for (std::size_t b = 0; b < cache.sources_.size(); ++b)
      cache.sources_[b].kept = keptFlags_[b] != 0;
    // Without bones kept there was no build to name.
    cache.promiseable_ = !rigBones_->empty();
    cache.generation_ = cache.layout().generation();
    if (reused_) ++cache.boneReuses_;
  }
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
