#pragma once

// The system's main job as a user runs it in the host: a clip, a mesh and a
// calibrated camera as source nodes, a "Formtrail" node over them, the clip
// analysed with the node's "analyse" button, the first frame keyed at a
// given pose and added as a keyframe on the toolbar, "track_to_end"
// pressed; where asked and where that forward track is not locked, the
// workflow a user follows next (automatic keyframes, tracking on,
// refinement); the keys read back; where asked, a "Skinloom" node then bakes
// the tracked mesh's texture from some of the frames. Everything goes through the test host's
// user actions; the results are judged by the image alone (the edge score
// and the lock verdict of tools/track) and, where there is truth, against it.

#include <atomic>
#include <cmath>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/session/atlas.h"
#include "tools/session/sources.h"
#include "tools/track/track_summary.h"
#include "tools/track/track_types.h"

namespace ot::track {
class StagedFiles;  // tools/track/outputs/run_outputs.h
}  // namespace ot::track

namespace ot::session {

struct JobOptions {
  std::string plugin;  // the plug-in module to load (once per process)
  std::shared_ptr<const ClipFrames> clip;
  // The mesh as the readers hold it; `start` and `truth` are poses of it
  // (PolyMesh::centre: poseFromFileFrame converts a pose of the file's
  // frame), and the poses written (track.csv, the log) are of the file's.
  ot::track::PolyMesh mesh;
  ot::track::Intrinsics intrinsics;
  ot::track::Pose start;                  // of the clip's first frame
  std::map<int, ot::track::Pose> truth;   // by frame; may be empty
  std::string outDir;                     // created; results go here
  // The analysis file. Empty: analysis.zip in outDir, made by the node's
  // "analyse" button (kept for a later run of the same frames). Given: the
  // node reads it as it is (no analysis), once it is checked to fit the
  // clip: it reads, its frames have the clip's size and cover its frames,
  // and a record of this job beside it (<file>.txt) names these frames.
  std::string analysisFile;
  // The node analyses the clip anew: into analysisFile when given (which
  // it replaces), else into analysis.zip even when that fits.
  bool reanalyse = false;
  int overlayEvery = 25;  // 0: the first and last frames only; negative: refused
  bool printFrames = true;
  // The log is a terminal: progress is one line redrawn in place;
  // otherwise a plain line at every tenth of the way.
  bool progressInPlace = false;
  bool keepOutputs = true;  // overlays, chart, script and export
  // The node's "back_face_culling" (its default is on); false matches the
  // engine program, whose tracking culls nothing.
  bool backFaceCulling = true;
  // The geometry source gives the mesh's polygons as the engine program's
  // triangle fans (ot::track::toGeo), not as polygons that the node splits
  // its own way: the node then tracks the program's very geometry (the
  // split decides which face a feature on a shared edge lands on).
  bool programTriangles = false;
  // After tracking, a "Skinloom" node fed by the clip, the node's tracked
  // geometry and the camera bakes the mesh, given this atlas (quads only),
  // from these frames (lost ones left out) into texture.png; the bakes of
  // the first and second half of the frames are compared.
  struct Texture {
    QuadAtlas atlas;
    std::vector<int> frames;
  };
  std::optional<Texture> texture;
  // Where the forward track is not locked, what a user of the node does
  // next: automatic keyframes ("magic_keyframe") where it drifts, tracking
  // on from them, "refine_all" between the keyframes, and more automatic
  // keyframes with "refine" around them where frames are still not locked.
  // An automatic keyframe that does not lock is undone and the next frame
  // not locked tried; at most maxAutoKeyframes automatic keyframes are
  // pressed in all, and the workflow gives up after kFailedInARow of them
  // in a row do not lock (the model and the image then disagree).
  bool fixDrift = false;
  int maxAutoKeyframes = 12;
  static constexpr int kFailedInARow = 3;
};

// One step of the workflow after the forward track and the lock verdict on
// every frame after it.
struct WorkflowStep {
  // e.g. "automatic keyframe at frame 42 (edge support 100%, 0.7 s),
  // \"track_to_end\" from it"
  std::string what;
  int locked = 0;          // frames locked after the step
  int frames = 0;          // of the clip
  int firstUnlocked = -1;  // the first frame not locked after it; -1: none
};

struct JobResult {
  ot::track::TrackSummary summary;  // rows of every frame, first included
  std::vector<std::string> errors;  // the host's error dialogs
  std::string script;               // the saved host script
  std::vector<std::string> exportScripts;  // Python the export ran
  double analysisSeconds = 0.0;
  double trackingSeconds = 0.0;
  // With a texture: what was baked, the faces (atlas cells) no baked frame
  // saw, and how far the two halves' bakes agree (normalised
  // cross-correlation, NaN when they share no texel).
  std::vector<int> textureFrames;
  std::vector<int> textureFacesUnseen;
  std::string texturePath;
  double textureNcc = NAN;
  // The same with the late bake's faces aligned onto the early ones, and
  // with that and each face's brightness and contrast normalised: what is
  // left once misregistration, and then the light on each face, are taken
  // out (NaN without a second half).
  double textureNccAligned = NAN;
  double textureNccAlignedNormalised = NAN;
  int textureTexels = 0;
  double textureSeconds = 0.0;
  bool allLocked() const { return ot::track::lockOf(summary).allLocked(); }
  // With fixDrift: the forward track's verdict, then each step's; the
  // frames keyed by "magic_keyframe", in order; those whose automatic
  // keyframe did not lock and was undone; and, when the workflow stopped
  // short of locking every frame, why (a sentence).
  std::vector<WorkflowStep> workflow;
  std::vector<int> autoKeyframes;
  std::vector<int> undoneKeyframes;
  std::string workflowStop;
};

// Throws ot::track::InputError, naming the file, unless `plugin` is a file
// that the test host loads as a plug-in module and that registers the
// "Formtrail" node class. The module stays loaded, as the job loads it.
void checkPlugin(const std::string& plugin);

// Whether `name` is one of the files the job writes into its output folder
// (track.csv, the overlays, the charts, the script, the export, the
// texture); not the analysis, which a later run keeps.
bool isJobOutput(const std::string& name);

// The workflow's steps in a few lines: "forward track: locked 67 of 218
// frames (first not locked: 42)", ..., and why it stopped.
std::string workflowText(const JobResult& result);

// Runs the session and writes, into outDir: track.csv, chart.png (and
// error.png with truth), texture.png (with a texture; v = 0 at the
// bottom, as the host shows it), overlay_NNNNN.png (the node's wireframe in the
// viewer over the bg input, read back from the GL viewer), session.nk (the
// saved script) and export_tracked_camera.py (the host Python the export
// of the tracked camera ran), and the analysis when the node made one.
// outDir is used by its physical path (summary.outDir). The files are
// written aside (ot::track::StagedFiles) and moved into place when the run
// ends, all or nothing; then the job's files that an earlier run recorded
// there and this one did not write are removed (the analysis stays, for
// reuse), and no other file. Prints progress, a line per frame and the summary of
// tools/track on `log`. `stop` set (e.g. by SIGINT) ends the run at the
// next frame (the node's analysis and tracking are cancelled as a user
// cancels them) with summary.stopped: nothing of it is moved into place,
// and the earlier files stay as they were. Throws ot::track::InputError
// for bad input (an analysis file that does not fit the clip or that is
// one of the job's own outputs (isJobOutput) in outDir, an output
// folder that cannot be written or that another run is writing into)
// before the host starts, ot::track::OutputError naming a file that
// cannot be written, moved or removed (where the job puts it, in outDir),
// and std::runtime_error when the
// host refuses a step (a missing node class,
// a refused connection), the node reports an error while analysing or
// tracking, or the bake fails; the earlier files then stay as they were.
//
// With `with`: the job's files are staged in it, beside what the caller
// took or staged there before (another folder's files, say), and all are
// committed together when the job ends well; a stopped or failed job
// commits nothing, and the caller's StagedFiles discards it all.
JobResult runFormtrailJob(const JobOptions& options, std::ostream& log,
                          const std::atomic<bool>* stop = nullptr,
                          ot::track::StagedFiles* with = nullptr);

}  // namespace ot::session
