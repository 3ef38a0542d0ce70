#pragma once

// Poses and the camera: rotations, the engine's matrices, differences of
// poses, the visible edges of a posed mesh, and whether a pose can be
// tracked from.
// The conventions of track_types.h: our camera looks down +z, y down; the
// engine's down -z, y up.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "tools/track/track_types.h"

namespace ot::track {

// Throws InputError when a mesh point is not in front of the camera; the
// message gives the depth of the mesh's origin against the mesh's size
// (a mesh in millimetres posed in metres is the usual cause).
void checkInFront(const PolyMesh& mesh, const Pose& pose);

glm::dmat3 rotationMatrix(const glm::dvec3& thetaU);
glm::dvec3 rotationVector(const glm::dmat3& r);
// The engine's model matrix for a camera-from-object pose.
glm::mat4 toEngineModel(const Pose& pose);
Pose fromEngineModel(const glm::mat4& model);
// The engine's projection (camera to pixels, y up) for an image `height`
// rows high, keeping depths from `near` to `far` (mesh units; the engine's
// render of the mesh leaves out what lies outside). The defaults suit a
// mesh in metres a few metres away; a run takes clipPlanesFor its mesh.
glm::mat4 toEngineProjection(const Intrinsics& k, int height, float near = 0.01f,
                             float far = 1000.0f);

// Near and far planes around a mesh at a set of poses (the run's
// keyframes), in the mesh's own units, so that a mesh in metres,
// millimetres or micrometres is rendered alike: from a hundredth of the
// nearest depth of its points to a hundred times the farthest, so that
// every frame's pose is kept while the object stays within those factors
// of its depths at the keyframes. Depth precision goes with depth over
// near: at the object's nearest points the float depth buffer tells apart
// faces a hundred-thousandth of their depth apart. Near is at least a millionth of far (a pose
// with a point at or behind the camera, which checkInFront refuses,
// leaves near there). No pose, or no finite depth in front: the defaults.
struct ClipPlanes {
  float near = 0.01f;
  float far = 1000.0f;
};
ClipPlanes clipPlanesFor(const PolyMesh& mesh, const std::vector<Pose>& poses);
glm::mat4 toEngineProjection(const Intrinsics& k, int height, const ClipPlanes& planes);

// Angle of a^-1 b in degrees, and the translation distance.
double rotationDifferenceDeg(const Pose& a, const Pose& b);
double translationDifference(const Pose& a, const Pose& b);

// The edges of the posed mesh that an image can show (see mesh_edges.h):
// its outline (an edge between a face turned to the camera and one turned
// away), the borders of open surfaces and its creases (faces meeting at
// more than kCreaseDeg), of faces turned to the camera or of a surface
// that shows both sides (an open one), each edge once; never an edge
// between faces continuing one surface. Less the stretches
// that a nearer face hides (an object of several parts, or a concave one,
// hides some of its own edges): the faces' ids and depths over the
// `width` x `height` frame (a margin around it), as the face-id rasteriser
// draws them, and a point of an edge, tested every 2 px, is hidden when
// every pixel around it holds a face that is not the edge's own and lies
// nearer by more than half a per cent of the depth; a hidden stretch ends
// within about 2 px of where it truly ends (of an open surface, a stretch
// of one step at an end of its edge, hidden beside it, is left out: it is
// where the edge runs behind a face sharing that end). Stretches outside the frame
// are not tested. The cost per pose grows linearly with the mesh's faces
// and the pixels they cover, or for a mesh of few faces, with the points
// tested (detail::HiddenTest).
// Pixels; an edge with an end behind the camera is left out. `pointA` and
// `pointB` are the mesh points (MeshEdges::points) the stretch ends at,
// kNoPoint where a nearer face cuts it.
struct ShownEdge {
  static constexpr std::uint32_t kNoPoint = 0xffffffffu;
  glm::dvec2 a{0.0}, b{0.0};
  std::uint32_t pointA = kNoPoint, pointB = kNoPoint;
};
std::vector<ShownEdge> shownEdges(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose,
                                  int width, int height);
namespace detail {
// How shownEdges finds the hidden stretches: from the faces' triangles
// (Triangles), or from a depth buffer they are drawn into (DepthBuffer),
// by the same rule; they part only where rounding decides. Auto takes the
// triangles for a mesh of few faces, whose points cost less than the
// pixels a buffer would fill, and the buffer for others.
enum class HiddenTest { Auto, Triangles, DepthBuffer };
std::vector<ShownEdge> shownEdges(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose,
                                  int width, int height, HiddenTest how);
}  // namespace detail
// The shown edges as pairs of image points. Without a frame size, the
// frame is taken as the principal point's twice (2 cx + 1 by 2 cy + 1).
std::vector<std::pair<glm::dvec2, glm::dvec2>> visibleEdges(const PolyMesh& mesh,
                                                            const Intrinsics& k, const Pose& pose,
                                                            int width, int height);
std::vector<std::pair<glm::dvec2, glm::dvec2>> visibleEdges(const PolyMesh& mesh,
                                                            const Intrinsics& k,
                                                            const Pose& pose);
// The shown edges joined into lines: end to end where exactly two of them
// meet at a mesh point, so that a straight line cut into pieces (a grid of
// subdivisions) or a curved outline (a chain of short edges) is one
// polyline. A closed line repeats its first point at its end.
std::vector<std::vector<glm::dvec2>> visibleEdgeLines(const PolyMesh& mesh, const Intrinsics& k,
                                                      const Pose& pose, int width, int height);

// Why a pose cannot be a tracked pose of a `width` x `height` frame: "" when
// it can; else the reason (some point of the model behind the camera, or no
// edge of a face turned to the camera inside the image).
std::string poseOutOfView(const PolyMesh& mesh, const Intrinsics& k, const Pose& pose, int width,
                          int height);

}  // namespace ot::track
