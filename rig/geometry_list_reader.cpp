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

// Influences from which bone objects are read, compared or copied on the
// default pool (a bone per job).
constexpr std::size_t kParallelInfluences = 65536;

}  // namespace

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
