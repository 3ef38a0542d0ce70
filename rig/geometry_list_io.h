#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "core/geo/mesh.h"
#include "core/rigged/bone.h"
#include "core/utils/base_exception.h"
#include "ndk/Geometry.h"

namespace rg {

class Geo;
class GeoNode;
class MeshBuilder;
class RestLayoutCache;
class RiggedGeo;
class SceneHolder;

// A rigged geometry laid out in the host's geometry list, so that bones,
// skin weights and the scene-node tree travel between our nodes through the
// host's 3D stream while plain host nodes see ordinary meshes:
//
//   objects 0 .. M-1      one mesh each (points, one closed polygon per face,
//                         "N" and "uv" in the points or vertices group);
//   objects M .. M+B-1    one bone each, empty point list, six object-group
//                         attributes (name, local transform, one offset per
//                         mesh, and three parallel influence lists);
//   object  M+B           the node tree in pre-order (names, local
//                         transforms, parent indices, -1 for the root).
//
// Matrices are copied between glm::mat4 and DD::Image::Matrix4 as they are
// (both column by column). Point indices of influences are stored as 32-bit
// ints.
extern const char* const BONE_NAME_ATTRIB;        // "bone_name"
extern const char* const LOCAL_TRANSFORM_ATTRIB;  // "local_transform"
extern const char* const OFFSETS_ATTRIB;          // "bone_offsets"
extern const char* const AF_W_ATTRIB;             // "bone_affection_weights"
extern const char* const AF_M_ATTRIB;             // "bone_affection_mesh_idx"
extern const char* const AF_P_ATTRIB;             // "bone_affection_point_idx"
extern const char* const NODE_NAMES_ATTRIB;       // "node_names"
extern const char* const NODE_TRANSFORMS_ATTRIB;  // "node_transforms"
extern const char* const NODE_PARENTS_ATTRIB;     // "node_parents"

// A geometry list that cannot be read or written as asked: the message names
// the object and attribute at fault.
class GeometryListError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

// Layout <-> host group: POINT_BASED is the points group, VERTEX_BASED the
// vertices group. Anything else (NOT_PRESENTED, or another group) throws
// GeometryListError.
AttributeType attributeType(DD::Image::GroupType group);
DD::Image::GroupType attributeType(AttributeType type);

// ---- Writing ----

// Deletes every object, then writes `geo` (the geometry to show, normally the
// posed one) as mesh objects, the rig's bones and its node tree.
void writeRiggedGeo(DD::Image::GeometryList& list, const RiggedGeo& rig, const Geo& geo);
// Plain geometry by the host's rebuild mask: 0x01 rebuilds the objects (and
// implies 0x04 and 0x20), 0x04 rewrites the points of existing objects, 0x20
// writes "N" and "uv". No bone or node-tree objects.
void writeGeo(DD::Image::GeometryList& list, const Geo& geo, unsigned mask);
void appendPointsAndFaces(DD::Image::GeometryList& list, const Geo& geo);
// Mesh i goes to object i, which must exist (GeometryListError otherwise).
void appendAttributes(DD::Image::GeometryList& list, const Geo& geo);
// Write from element 0 without resizing; the attribute must hold at least
// the mesh's normal (uv) count (GeometryListError otherwise). Uvs are
// written (u, v, 0, 1).
void writeNormals(DD::Image::Attribute* attribute, const Mesh& mesh);
void writeUvs(DD::Image::Attribute* attribute, const Mesh& mesh);
void appendBonesInformation(DD::Image::GeometryList& list, const RiggedGeo& rig);
void writeBoneWeights(DD::Image::GeometryList& list, int object,
                      const std::vector<std::vector<std::pair<std::size_t, float>>>& weights);
void writeBoneOffsets(DD::Image::GeometryList& list, int object,
                      const std::vector<glm::mat4>& offsets);
void appendNodesTree(DD::Image::GeometryList& list, const GeoNode& root);
void writeNode(const GeoNode& node, std::size_t& next, int parent, DD::Image::Attribute* names,
               DD::Image::Attribute* transforms, DD::Image::Attribute* parents);
std::size_t calcNodesCount(const GeoNode& node);
// The object-group attribute (made when missing), resized to `size`.
DD::Image::Attribute* writableAttribute(DD::Image::GeometryList& list, int object,
                                        const char* name, DD::Image::AttribType type,
                                        std::size_t size);

// A new pose of the rig whose layout the list already holds (as
// writeRiggedGeo left it for the same rig): rewrites the mesh points, the
// "N" values and every bone's "local_transform", and nothing else, so that
// faces, uvs, influences and the node tree stay shared with the list they
// were copied from. The result equals writeRiggedGeo(list, rig, geo). When
// the list does not have that layout (object or point counts, bone names,
// normal counts differ) nothing is written and false is returned. The
// caller must know that the rest (faces, uvs, influences, offsets, node
// tree) is the rig's: only counts and names are compared.
bool rewriteRiggedPose(DD::Image::GeometryList& list, const RiggedGeo& rig, const Geo& geo);

// ---- Rewriting a list the host filled from the node's input ----
// Mesh i goes to object i. The list is outside input: an object that is
// missing, or that holds fewer points (or a shorter attribute) than the mesh,
// is written only as far as it reaches. Each returns false when something
// did not fit.
bool rewritePoints(const Geo& geo, DD::Image::GeometryList& list);
// Per-point normals (uvs) only; other layouts are left alone.
bool rewritePBNormals(const Geo& geo, DD::Image::GeometryList& list);
bool rewritePBUvs(const Geo& geo, DD::Image::GeometryList& list);
// Every object's matrix becomes m.
void rewriteGlobalTransforms(const glm::mat4& m, DD::Image::GeometryList& list);
// The bone objects' "local_transform" becomes the rig's current (posed)
// local transforms, so that a reader downstream inverse-skins the rewritten
// points with the pose they were skinned by. Bone objects are matched to
// the rig's bones in list order by name (a reader skips malformed bone
// objects, so the rig's bones are a subsequence of the list's); objects
// that do not match, or whose "local_transform" is not one matrix, are left
// alone. Returns the number of bones written.
std::size_t rewriteBoneLocalTransforms(const RiggedGeo& rig, DD::Image::GeometryList& list);
// A node's output over its input's list: the posed scene's points, normals
// and uvs per point, its bones' local transforms, and every object's matrix
// global * the scene's initial (the input's) transform. The posed points
// stay in the source's object space and its placement goes into the
// matrix: world positions are those of the posed scene, and a reader
// downstream inverse-skins object-space points with the bones' local
// transforms, as it must (writing placed points under the global transform
// alone would bake the source's matrix into them, and a node downstream
// would pose a wrong rest shape).
void rewritePosedScene(const SceneHolder& posed, const glm::mat4& global,
                       DD::Image::GeometryList& list);

// ---- Reading ----

// Reads any geometry list, rigged or plain, into `out`:
// objects with "bone_name" are bones (in list order), objects with
// "node_names" the node tree (the last one wins), all others meshes. With
// splitNonConvex, non-convex faces of more than three corners are split.
// When the mesh objects share one matrix (exactly), globalOut becomes it
// (identity without meshes) and the meshes stay in object space; otherwise
// each mesh is moved by its own matrix and globalOut is left alone. The
// points are taken as posed by the bones' local transforms (the rest pose
// is recovered by inverse skinning).
//
// The list comes from upstream nodes and is not trusted: a bone object with
// a missing or mistyped attribute, influence lists of different lengths, a
// mesh index outside the bone's offsets, or a point index outside its mesh
// is skipped whole; node-tree attributes of different lengths or parents
// out of range drop that tree; nodes met twice (a parent cycle) are cut; a
// normal or uv list whose length does not fit its layout is dropped. Each
// such repair is described in `warnings` when given. A mesh face naming a
// missing point throws GeometryListError; `out` and globalOut are then left
// as they were.
//
// Bone objects with many influences in all, the face split and the inverse
// skinning of large meshes run on the default worker pool; the result and
// the warnings (in list order) are the same on any number of threads.
//
// A caller that reads posed copies of one rig again and again (a node whose
// input is animated upstream) passes its own layoutCache: while the bones'
// influences and the meshes' shapes stay the same, the rest data's
// influence layout is copied from it instead of rebuilt (RestLayoutCache);
// the result is the same as without it.
void parseGeometryList(const DD::Image::GeometryList& list, bool splitNonConvex, RiggedGeo& out,
                       glm::mat4& globalOut, std::vector<std::string>* warnings = nullptr,
                       RestLayoutCache* layoutCache = nullptr);

// What a caller that reads posed copies of one rig again and again keeps
// from one read to the next: the rest-data layout (RestLayoutCache); the
// bone objects of the last read, as the bytes of their name, offsets and
// three influence lists together with the bones parsed from them; and the
// faces read from each mesh object with the primitives they came from.
// The result is the same as a read without the cache in every case.
//
// Bones: a read whose bone objects hold the same bytes in the same order
// (only "local_transform" may differ) copies those bones instead of
// parsing them, and tells the layout that its bones are those of its last
// build, which then skips comparing them. Any difference in a bone object,
// their number or order, or a bone object that could not be read, reads
// the bones afresh. Attributes still shared with the last read's objects
// are the same bytes without a look (the host copies a shared attribute
// before a write); others are compared byte by byte.
//
// Faces: a mesh object that lists the very primitives of the last read's
// object at its mesh index (the host shares them between copies of a list
// and never changes one in place) takes its faces from the cache; points,
// normals and uvs are always read.
//
// A read whose bones are all kept shares its bone list with the cache
// (SharedBones): reading the same bones again copies nothing, and a rig
// that changes its bones changes a copy of its own. Costs a copy of the
// faces read afresh (and of the influence lists when some bone was
// skipped), and keeps the last read's bone and mesh objects (sharing
// their data with the list).
//
// Threads: one cache serves one caller at a time (a node keeps its own).
class GeometryListReadCache {
 public:
  GeometryListReadCache();
  ~GeometryListReadCache();
  GeometryListReadCache(const GeometryListReadCache&) = delete;
  GeometryListReadCache& operator=(const GeometryListReadCache&) = delete;

  RestLayoutCache& layout() { return *layout_; }
  const RestLayoutCache& layout() const { return *layout_; }
  // Reads that took their bones from the cache, and mesh objects whose
  // faces were taken from it.
  std::size_t boneReuses() const { return boneReuses_; }
  std::size_t faceReuses() const { return faceReuses_; }
  // Forgets the bones, the faces and the layout.
  void clear();

  struct BoneSource;  // the bytes of one bone object
  struct MeshFaces;   // the faces of one mesh object
  struct Reader;      // the reading, with or without a cache

 private:
  std::unique_ptr<RestLayoutCache> layout_;
  std::vector<BoneSource> sources_;  // every bone object of the last read, in list order
  SharedBones bones_;                // parsed from sources_, one each (never null while valid_)
  std::vector<MeshFaces> meshFaces_;  // by mesh index, as last read
  std::uint64_t generation_ = 0;     // the layout's generation after that read
  bool promiseable_ = false;         // that read's bones made that generation's build
  bool valid_ = false;
  std::size_t boneReuses_ = 0;
  std::size_t faceReuses_ = 0;
};

// parseGeometryList through a read cache (above): the same result.
void parseGeometryList(const DD::Image::GeometryList& list, bool splitNonConvex, RiggedGeo& out,
                       glm::mat4& globalOut, std::vector<std::string>* warnings,
                       GeometryListReadCache& cache);
// One bone object: the bone and its local transform. Throws
// GeometryListError when the object breaks the layout above (point indices
// are checked by parseGeometryList, which knows the meshes).
std::pair<Bone, glm::mat4> parseBoneInfo(const DD::Image::GeoInfo& info);
// The node tree of a node-tree object. Throws GeometryListError for
// attributes that are missing, mistyped or of different lengths, empty, or
// with a parent out of range; nodes met twice are cut (noted in warnings).
GeoNode parseNodesTree(const DD::Image::GeoInfo& info, std::vector<std::string>* warnings = nullptr);
GeoNode buildNodesTree(const std::vector<std::vector<std::size_t>>& children, int index,
                       const DD::Image::Attribute* names, const DD::Image::Attribute* transforms);
void parsePointsList(const DD::Image::GeoInfo& info, MeshBuilder& builder);
void parseFaceList(const DD::Image::GeoInfo& info, MeshBuilder& builder);
void parseAttributes(const DD::Image::GeoInfo& info, MeshBuilder& builder);

}  // namespace rg
