#pragma once

// A clip with known truth for the tracking job: a polygon mesh textured with
// a photograph, rendered along a smooth trajectory, with the camera-from-
// object pose of every frame. Conventions as in track_types.h (camera looking
// down +z, y down, pixel centres on whole numbers).

#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "tools/track/mesh_centre.h"  // boxCentre
#include "tools/track/track_types.h"

namespace cv {
class Mat;
}  // namespace cv

namespace ot::track {

class StagedFiles;  // outputs/run_outputs.h

// assimp-testmodels' box and opencv-doc's photograph of a baboon: the
// default object of the truth clip. A box because a model-based tracker
// driven by straight edges and planar faces (ViSP's) can be given the very
// same model, so that both trackers meet the same clip on fair terms.
constexpr const char* kTruthMeshPath = "/usr/share/assimp/models/OBJ/box.obj";
constexpr const char* kTruthTexturePath = "/usr/share/doc/opencv-doc/examples/data/baboon.jpg";

// The second scene, where edges matter more than texture: an object of
// three flat-shaded parts (assimp-testmodels' three unit cubes, as OBJ, PLY
// and OFF: a slab, a tower on it and a tapered block beside the tower),
// each a plain grey with the photograph's texture at a twentieth of its
// contrast, lit from the camera's left, over a floor of a strongly blurred
// photograph.
constexpr const char* kPartsMeshPaths[3] = {"/usr/share/assimp/models/OBJ/box.obj",
                                            "/usr/share/assimp/models/PLY/cube.ply",
                                            "/usr/share/assimp/models/OFF/Cube.off"};
constexpr const char* kPartsFloorPath = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

// The third scene, a textured plane: a photograph (opencv-doc's palace
// under a pale sky) on a quad of its aspect, turning through a view
// straight at it, over a floor of the same photograph strongly blurred.
// Inside the quad the photograph's own edges lie everywhere; along the
// quad's border its contrast with the floor comes and goes, and the sky
// leaves long stretches of it without any.
constexpr const char* kPlaneTexturePath = "/usr/share/doc/opencv-doc/examples/data/home.jpg";

enum class TruthScene { TexturedBox, LowTextureParts, TexturedPlane };

struct TruthClipOptions {
  TruthScene scene = TruthScene::TexturedBox;
  std::string mesh = kTruthMeshPath;        // any mesh loadPolyMesh reads (textured box scene)
  // Any image OpenCV reads; the plane scene takes kPlaneTexturePath when
  // this is left at the box's photograph.
  std::string texture = kTruthTexturePath;
  int width = 640;
  int height = 480;
  int frames = 100;
  double rotationDeg = 60.0;  // turned in all, eased in and out
  unsigned seed = 1;          // of the sensor noise (grey levels, sigma 1.5)
};

struct TruthClip {
  PolyMesh mesh;                 // as read, in its own units (held about its centre when far)
  Intrinsics intrinsics;         // focal 0.95 * width, principal point at the centre
  std::vector<Pose> poses;       // truth, per frame, of the mesh as held (PolyMesh::centre)
  std::vector<cv::Mat> frames;   // 8-bit grey
};

// Builds the low-texture scene's object: the three parts scaled and placed,
// in one mesh (each part's faces kept whole). Throws InputError when a part
// cannot be read.
PolyMesh partsMesh();

// The plane scene's object: one quad of the photograph's aspect, 1 unit
// high, centred on the origin, its face turned to -z.
PolyMesh planeMesh(const cv::Mat& photograph);

// Renders the clip: the mesh fills about a third of the frame's width; its
// pose turns by `rotationDeg` about a mostly vertical axis and drifts by a
// few per cent of its distance. Faces carry the photograph (mapped on each
// face's own plane, shaded by the angle to the line of sight) over a plain
// grey background; in the low-texture scene, flat-shaded parts over a
// blurred floor (see kPartsMeshPaths); in the plane scene, the whole
// photograph on the quad, turning from -rotationDeg / 2 to +rotationDeg / 2
// about that axis through a slight tilt, over a blurred floor. Each frame
// is rendered 3 x 3 supersampled, then averaged, with seeded Gaussian noise
// added. Throws InputError when the mesh or the photograph cannot be read,
// or the sizes are out of range.
TruthClip renderTruthClip(const TruthClipOptions& options);

// The pose turned by `degrees` about `axisInCam` (camera frame, any
// length but zero) through `centreInObject`, the point of the object that
// stays where it was: a pose off the truth by a known rotation.
Pose turnedAbout(const Pose& pose, const glm::dvec3& centreInObject, const glm::dvec3& axisInCam,
                 double degrees);
// Each truth pose turned by `degrees` about `axisInCam` (camera frame)
// through the object's box centre: poses off the truth by a known angle.
// About the line of sight (0, 0, 1) the drawn outline turns in the image
// by that angle; about an axis across it, the outline moves only as far as
// the object reaches in depth, which for a flat object seen face-on is
// hardly at all.
std::vector<Pose> posesOffTruth(const TruthClip& clip, double degrees, const glm::dvec3& axisInCam);

// Writes the clip into `folder` (made when missing): frames frame%04d.png,
// the truth poses truth.csv (frame,tx,ty,tz,rx,ry,rz), the first and last
// frames' poses start.pos and end.pos, the mesh as mesh.cao (its points
// and the poses in the mesh file's frame, with every digit a mesh far from
// its origin needs: fileDigits), the camera
// and ViSP tracker settings as camera.xml, and `offTruth` (when given) as
// off_truth.csv. The files are written aside and moved into place when
// all are written, all or nothing; then the files that an earlier clip
// written there recorded as its own and this one does not have (frames
// beyond its last) are removed, and nothing else. Returns the folder's
// physical path. Throws InputError when the folder cannot be made or
// written into, or another run is writing into it, and OutputError when
// a file cannot be written (a full disk), moved or removed, naming it in
// the folder; the folder then holds the earlier clip as it was.
std::string writeTruthClip(const TruthClip& clip, const std::string& folder,
                           const std::vector<Pose>& offTruth = {});
// writeTruthClip in two steps, for a program that takes the folder before
// its work (rendering the clip, tracking another clip) and commits the
// clip's files with others: takes `folder` (made when missing) for the
// clip's files in `files`, returning its physical path (throws InputError
// as writeTruthClip does); then stages the clip's files there (throws
// OutputError naming the staged path: StagedFiles::withTargetNames names
// the file in the folder).
std::string takeTruthClipFolder(StagedFiles& files, const std::string& folder);
// Whether `name` is one of the files a clip's folder holds by that clip
// (frameNNNN.png and the clip's own files, off_truth.csv among them).
bool isTruthClipFile(const std::string& name);
void stageTruthClip(const TruthClip& clip, StagedFiles& files, const std::string& dir,
                    const std::vector<Pose>& offTruth = {});
// Poses by frame as a CSV that readTruth reads (frame,tx,ty,tz,rx,ry,rz),
// with 12 significant digits or `digits` where more. Throws OutputError
// when the file cannot be written.
void writePoses(const std::vector<Pose>& poses, const std::string& path, int digits = 12);

// The truth poses of a CSV by frame number: the columns frame, tx, ty, tz,
// rx, ry, rz by the header's names (other columns are ignored, so that
// corvanta_track's own track.csv serves; its lost rows are skipped), or in
// that order in a file without a header. Throws InputError for a file that
// does not parse.
std::vector<std::pair<int, Pose>> readTruth(const std::string& path);

// ViSP .cao (V1, faces from points) of a polygon mesh, its points in the
// file's frame (PolyMesh::centre added back). Throws OutputError when the
// file cannot be written.
void writeCao(const PolyMesh& mesh, const std::string& path);

// Camera and ViSP model-based tracker settings for a clip with truth: the
// cube sequence's edge and KLT settings, clipping planes around the mesh's
// depth range. Throws OutputError when the file cannot be written.
void writeVispXml(const Intrinsics& k, double nearClip, double farClip, const std::string& path);

}  // namespace ot::track
