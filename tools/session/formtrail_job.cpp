#include "tools/session/formtrail_job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/math/geometry_math.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/KnobInterfaces.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tracking/precalc/analysis_file.h"

namespace ot::session {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;
using ot::track::FrameRow;
using ot::track::Pose;
using ot::track::RowStatus;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Plug-ins stay loaded for the rest of the process, as in the host.
void loadOnce(TestHost& host, const std::string& path) {
  static std::mutex mutex;
  static std::set<std::string> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  if (loaded.count(path)) return;
  host.loadPlugin(path);
  loaded.insert(path);
}

// The error dialogs shown since `from`.
std::vector<std::string> errorsSince(const TestHost& host, std::size_t from) {
  std::vector<std::string> out;
  const auto& log = host.dialogs().log();
  for (std::size_t i = from; i < log.size(); ++i)
    if (log[i].type == '!') out.push_back(log[i].text);
  return out;
}

// The object's pose that the node keyed at the frame: its "rotate"
// (degrees) and "translate" knobs read back, as the files' camera sees it.
Pose keyedPose(TestHost& host, NodeRef node, double frame) {
  DD::Image::Knob* rotate = host.knob(node, "rotate");
  DD::Image::Knob* translate = host.knob(node, "translate");
  glm::vec3 r, t;
  for (int c = 0; c < 3; ++c) {
    r[c] = glm::radians(float(rotate->get_value_at(frame, c)));
    t[c] = float(translate->get_value_at(frame, c));
  }
  return ot::track::fromEngineModel(math::toMat4(r, t));
}

std::string overlayName(const std::string& dir, int frame) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "overlay_%05d.png", frame);
  return dir + "/" + buf;
}

// The node's viewer at the frame (its drawing over the bg input, zoom 1),
// read back from GL, as a PNG.
void writeViewerOverlay(TestHost& host, NodeRef node, int frame, int width, int height,
                        const std::string& path) {
  ndk::testing::Viewer& v = host.viewer(node);
  v.setSize(width, height);
  v.setZoom(1.0f);
  v.setPan(float(width) / 2, float(height) / 2);
  v.setBackdrop(true);
  host.setFrame(frame);
  v.redraw();
  cv::Mat rgba = v.pixels(), bgr;
  cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
  if (!cv::imwrite(path, bgr)) throw ot::track::InputError("Cannot write " + path + ".");
}

void addTruthError(const JobOptions& o, FrameRow& row, ot::track::TrackSummary& s) {
  if (o.truth.empty()) return;
  const auto it = o.truth.find(row.frame);
  if (it != o.truth.end() && row.status != RowStatus::Lost) {
    row.rotationErrorDeg = ot::track::rotationDifferenceDeg(it->second, row.pose);
    row.translationError = ot::track::translationDifference(it->second, row.pose);
    const double depth = std::fabs(it->second.translation.z);
    if (depth > 0.0) row.translationErrorPct = 100.0 * row.translationError / depth;
  }
  s.rotationErrorDeg.push_back(row.rotationErrorDeg);
  s.translationError.push_back(row.translationError);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw ot::track::InputError("Cannot write " + path + ".");
}

// What an analysis file was made of: the frames' numbers, size and pixels.
std::string analysisRecord(const ClipFrames& clip) {
  char pixels[24];
  std::snprintf(pixels, sizeof pixels, "%016llx",
                static_cast<unsigned long long>(clip.fingerprint()));
  return "corvanta_session analysis record 1\nframes " + std::to_string(clip.first()) + " " +
         std::to_string(clip.last()) + "\nsize " + std::to_string(clip.width()) + " " +
         std::to_string(clip.height()) + "\npixels " + pixels + "\n";
}

// The analysis file was made of this clip (its record says so) and reads.
bool analysisMatches(const std::string& path, const std::string& record, int first, int last) {
  std::ifstream in(path + ".txt");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  if (text.str() != record) return false;
  try {
    const ot::precalc::Info info = ot::precalc::Loader(path).loadInfo();
    return info.firstFrame == first && info.lastFrame == last;
  } catch (const ot::precalc::LoadingException&) {
    return false;
  }
}

// The frames of a frame-range text: "0 40 80".
std::string frameList(const std::vector<int>& frames) {
  std::string text;
  for (int f : frames) text += (text.empty() ? "" : " ") + std::to_string(f);
  return text;
}

// "Skinloom" over the clip, the tracked geometry and the camera, as a user
// adds it under the tracker: the frames' halves baked apart and compared,
// then all the frames baked into texture.png.
void bakeTexture(TestHost& host, const JobOptions& o, NodeRef tracker, NodeRef cam,
                 JobResult& result, std::ostream& log) {
  const JobOptions::Texture& t = *o.texture;
  std::vector<int> frames, lost;
  for (int f : t.frames) {
    const FrameRow& row = result.summary.rows[std::size_t(f - o.clip->first())];
    (row.status == RowStatus::Lost ? lost : frames).push_back(f);
  }
  if (!lost.empty())
    result.summary.warnings.push_back("the texture leaves out the lost frames " + frameList(lost));
  if (frames.empty()) {
    result.summary.warnings.push_back("no texture: every frame to bake was lost");
    return;
  }
  const auto t0 = Clock::now();
  // The bake weighs each sample by the plate's alpha: a second read of the
  // clip with its alpha set to 1 (the tracker's read stays as it is).
  const NodeRef plate = host.imageSource(opaqueClipImages(o.clip),
                                         DD::Image::Format(o.clip->width(), o.clip->height()),
                                         {o.clip->first(), o.clip->last()});
  const NodeRef loom = host.createNode("Skinloom");
  host.connect(loom, 0, plate);
  host.connect(loom, 1, tracker);
  host.connect(loom, 2, cam);
  const std::string format = "0 0 " + std::to_string(t.atlas.width()) + " " +
                             std::to_string(t.atlas.height()) + " 1 texture";
  if (!host.knob(loom, "texture_format")->from_script(format.c_str()))
    throw std::runtime_error("The \"Skinloom\" node refused the texture format " + format + ".");
  host.setValue(loom, "relative_input_frames", 0.0);
  auto bake = [&](const std::vector<int>& list) {
    host.setText(loom, "input_frames", frameList(list));
    const cv::Mat texture = host.imageAt(loom, double(o.clip->first()));
    const std::string error = host.error(loom);
    if (!error.empty())
      throw std::runtime_error("The texture bake of frames " + frameList(list) +
                               " failed: " + error);
    if (texture.type() != CV_32FC4 || texture.size() != cv::Size(t.atlas.width(), t.atlas.height()))
      throw std::runtime_error("The texture bake of frames " + frameList(list) +
                               " gave no RGBA texture of the format.");
    return texture;
  };
  const std::size_t half = (frames.size() + 1) / 2;
  const std::vector<int> early(frames.begin(), frames.begin() + std::ptrdiff_t(half));
  const std::vector<int> late(frames.begin() + std::ptrdiff_t(half), frames.end());
  if (!late.empty()) {
    const cv::Mat earlyTexture = bake(early), lateTexture = bake(late);
    const BakeAgreement a = bakeAgreement(earlyTexture, lateTexture, t.atlas);
    result.textureTexels = a.texels;
    result.textureNcc = a.texels > 0 ? a.ncc : NAN;
    if (a.texels > 0) {
      const cv::Mat aligned = alignFacesOnto(earlyTexture, lateTexture, t.atlas);
      result.textureNccAligned = bakeAgreement(earlyTexture, aligned, t.atlas).ncc;
      result.textureNccAlignedNormalised =
          bakeAgreement(normalisedFaces(earlyTexture, t.atlas), normalisedFaces(aligned, t.atlas), t.atlas).ncc;
    }
  }
  const cv::Mat texture = bake(frames);
  result.textureFrames = frames;
  result.textureSeconds = seconds(t0, Clock::now());

  // 8 bits, v = 0 at the bottom as the host shows it; alpha 0 where no
  // frame saw the face.
  cv::Mat bgra;
  cv::cvtColor(texture, bgra, cv::COLOR_RGBA2BGRA);
  bgra.convertTo(bgra, CV_8UC4, 255.0);
  cv::flip(bgra, bgra, 0);
  result.texturePath = o.outDir + "/texture.png";
  if (!cv::imwrite(result.texturePath, bgra))
    throw ot::track::InputError("Cannot write " + result.texturePath + ".");
  log << "texture: frames " << frameList(frames) << " baked by \"Skinloom\" into "
      << result.texturePath << " (" << t.atlas.width() << " x " << t.atlas.height() << ", "
      << std::fixed << std::setprecision(2) << result.textureSeconds << " s)";
  if (!late.empty() && result.textureTexels == 0)
    log << "; the bakes of frames " << frameList(early) << " and " << frameList(late)
        << " share no texel";
  else if (!late.empty())
    log << "; the bakes of frames " << frameList(early) << " and " << frameList(late)
        << " agree with NCC " << std::setprecision(3) << result.textureNcc << " over "
        << result.textureTexels << " texels (" << result.textureNccAligned
        << " with the faces aligned, " << result.textureNccAlignedNormalised
        << " with each face's brightness also normalised)";
  log << "\n" << std::defaultfloat;
}

// The job's input, checked before the host starts: what the node cannot
// track from, and a texture it cannot bake.
void checkJob(const JobOptions& o) {
  if (!o.clip) throw ot::track::InputError("No clip to track.");
  const ClipFrames& clip = *o.clip;
  const int first = clip.first(), last = clip.last();
  ot::track::checkIntrinsics(o.intrinsics, clip.width(), clip.height());
  ot::track::checkInFront(o.mesh, o.start);
  const std::string why =
      ot::track::poseOutOfView(o.mesh, o.intrinsics, o.start, clip.width(), clip.height());
  if (!why.empty()) throw ot::track::InputError("The start pose cannot be tracked from: " + why + ".");
  if (!o.texture) return;
  const JobOptions::Texture& t = *o.texture;
  if (o.programTriangles)
    throw ot::track::InputError(
        "The texture's atlas takes the mesh's quads, not the program's triangles.");
  if (t.atlas.columns < 1 || t.atlas.rows < 1 || t.atlas.margin < 0 ||
      t.atlas.cell <= 2 * t.atlas.margin || t.atlas.width() > 16384 || t.atlas.height() > 16384)
    throw ot::track::InputError(
        "The texture's atlas needs cells wider than twice its margin, at most 16384 texels in "
        "all.");
  if (t.frames.empty() || t.frames.size() > 200)
    throw ot::track::InputError("The texture needs 1 to 200 frames.");
  for (int f : t.frames)
    if (f < first || f > last)
      throw ot::track::InputError("The texture's frame " + std::to_string(f) +
                                  " lies outside the clip [" + std::to_string(first) + ", " +
                                  std::to_string(last) + "].");
}

// The user's graph in the host: a read of the clip, the mesh, the camera
// and the "Formtrail" node over them, its panel open and the node selected
// at the clip's first frame. Each tracked frame's time is taken between the
// run's progress messages.
struct Session {
  TestHost host;
  NodeRef bg, geo, cam, node;
  std::map<int, double> frameMs;
  Clock::time_point lastMessage = Clock::now();

  explicit Session(const JobOptions& o) {
    loadOnce(host, o.plugin);
    host.progress().onEvent([this](const ndk::testing::Progress::Event& e) {
      if (!e.isMessage) return;
      int frame = 0;
      if (std::sscanf(e.message.c_str(), "Tracking frame %d.", &frame) == 1) {
        const auto now = Clock::now();
        frameMs[frame] = 1000.0 * seconds(lastMessage, now);
        lastMessage = now;
      }
    });
    const ClipFrames& clip = *o.clip;
    bg = host.imageSource(clipImages(o.clip), DD::Image::Format(clip.width(), clip.height()),
                          {clip.first(), clip.last()});
    const ndk::testing::TestGeometry geometry =
        o.texture ? withQuadAtlas(meshGeometry(o.mesh), o.texture->atlas)
                  : meshGeometry(o.mesh, o.programTriangles);
    geo = host.geometrySource([geometry](double) { return geometry; });
    const ndk::testing::TestCamera camera =
        calibratedCamera(o.intrinsics, clip.width(), clip.height());
    cam = host.cameraSource([camera](double) { return camera; });
    node = host.createNode("Formtrail");
    host.connect(node, 0, bg);
    host.connect(node, 1, geo);
    host.connect(node, 2, cam);
    host.openPanel(node, true);
    host.select(node, true);
    if (!o.backFaceCulling) host.setValue(node, "back_face_culling", 0.0);
    host.setFrame(clip.first());
  }
};

// "analyse": the button's script asks for the frames (the clip's). An
// analysis file this job made of the same frames is kept, as a user
// reopening the session keeps it.
void analyseClip(Session& s, const JobOptions& o, const std::string& analysis, JobResult& result,
                 std::ostream& log) {
  ot::track::TrackSummary& summary = result.summary;
  const ClipFrames& clip = *o.clip;
  s.host.setText(s.node, "analysis_file_name", analysis);
  const std::string record = analysisRecord(clip);
  if (!o.analysisFile.empty()) {
    summary.analysisReused = true;
    return;
  }
  if (analysisMatches(analysis, record, clip.first(), clip.last())) {
    summary.analysisReused = true;
    log << "analysis: reusing " << analysis << " (made of these frames; delete it to redo)\n";
    return;
  }
  std::error_code ec;
  fs::remove(analysis + ".txt", ec);
  answerAnalysisPrompt(s.host);
  const std::size_t dialogs = s.host.dialogs().log().size();
  const auto t0 = Clock::now();
  s.host.press(s.node, "analyse");
  result.analysisSeconds = summary.analysisSeconds = seconds(t0, Clock::now());
  const std::vector<std::string> errors = errorsSince(s.host, dialogs);
  result.errors.insert(result.errors.end(), errors.begin(), errors.end());
  if (!errors.empty()) throw std::runtime_error("The analysis failed: " + errors.front());
  log << "analysis done: " << summary.framesRead << " frames in " << std::fixed
      << std::setprecision(2) << summary.analysisSeconds << " s\n" << std::defaultfloat;
  writeText(analysis + ".txt", record);
}

// "track_to_end" from the keyframe; the node's error dialogs become the
// summary's warnings.
void trackToEnd(Session& s, JobResult& result) {
  const std::size_t dialogs = s.host.dialogs().log().size();
  s.lastMessage = Clock::now();
  const auto t0 = s.lastMessage;
  s.host.press(s.node, "track_to_end");
  result.trackingSeconds = result.summary.trackingSeconds = seconds(t0, Clock::now());
  const std::vector<std::string> errors = errorsSince(s.host, dialogs);
  result.errors.insert(result.errors.end(), errors.begin(), errors.end());
  for (const std::string& e : errors) result.summary.warnings.push_back("the node said: " + e);
}

// A button of the node pressed; its error dialogs become the summary's
// warnings. The seconds it took.
double pressButton(Session& s, const std::string& knob, JobResult& result) {
  const std::size_t dialogs = s.host.dialogs().log().size();
  s.lastMessage = Clock::now();
  const auto t0 = s.lastMessage;
  s.host.press(s.node, knob);
  const double took = seconds(t0, Clock::now());
  const std::vector<std::string> errors = errorsSince(s.host, dialogs);
  result.errors.insert(result.errors.end(), errors.begin(), errors.end());
  for (const std::string& e : errors)
    result.summary.warnings.push_back("the node said after \"" + knob + "\": " + e);
  return took;
}

// The lock verdict on the node's keys as they stand: each frame's keyed
// pose judged on its own frame. A frame without a key, or whose pose shows
// no edge of the model inside the frame, is not locked.
struct KeysVerdict {
  int first = 0;             // the clip's first frame
  std::vector<bool> locked;  // per frame from `first`
  int count() const { return int(std::count(locked.begin(), locked.end(), true)); }
  // The first frame after `frame` that is not locked; -1 when none.
  int firstUnlockedAfter(int frame) const {
    for (std::size_t i = 0; i < locked.size(); ++i)
      if (first + int(i) > frame && !locked[i]) return first + int(i);
    return -1;
  }
};

bool judgeKeyAt(Session& s, const JobOptions& o, int frame, double& supportPct) {
  const ClipFrames& clip = *o.clip;
  supportPct = NAN;
  if (frame != clip.first() && !s.host.hasKeyAt(s.node, "translate", frame)) return false;
  const Pose pose = keyedPose(s.host, s.node, frame);
  if (!ot::track::poseOutOfView(o.mesh, o.intrinsics, pose, clip.width(), clip.height()).empty())
    return false;
  const ot::track::EdgeSupport support =
      ot::track::edgeSupport(clip.grey(frame), o.mesh, o.intrinsics, pose);
  supportPct = support.percent();
  return ot::track::supportLocks(support, clip.width(), clip.height());
}

KeysVerdict judgeKeys(Session& s, const JobOptions& o) {
  KeysVerdict v;
  v.first = o.clip->first();
  for (int f = o.clip->first(); f <= o.clip->last(); ++f) {
    double pct = NAN;
    v.locked.push_back(judgeKeyAt(s, o, f, pct));
  }
  return v;
}

void addStep(JobResult& result, const std::string& what, const KeysVerdict& v, std::ostream& log) {
  WorkflowStep step;
  step.what = what;
  step.locked = v.count();
  step.frames = int(v.locked.size());
  step.firstUnlocked = v.firstUnlockedAfter(v.first - 1);
  result.workflow.push_back(step);
  log << "workflow: " << what << ": locked " << step.locked << " of " << step.frames << " frames";
  if (step.firstUnlocked >= 0) log << " (first not locked: " << step.firstUnlocked << ")";
  log << "\n";
}

// An automatic keyframe ("magic_keyframe": the pose found by matching the
// frame's features against the keyframes, refined on the image's edges) at
// `frame`. False, with the reason in result.workflowStop, when the node
// wrote nothing or the keyframe does not lock; such a keyframe is undone,
// as a user would, since tracking or refining from it would carry its
// error on.
bool automaticKeyframe(Session& s, const JobOptions& o, int frame, JobResult& result,
                       std::string& what, std::ostream& log) {
  s.host.setFrame(frame);
  const std::size_t undos = s.host.undoEntries().size();
  const double took = pressButton(s, "magic_keyframe", result);
  if (s.host.undoEntries().size() == undos) {
    result.workflowStop = "\"magic_keyframe\" at frame " + std::to_string(frame) +
                          " found no pose there (the node wrote nothing)";
    return false;
  }
  double pct = NAN;
  const bool locked = judgeKeyAt(s, o, frame, pct);
  std::ostringstream text;
  text << std::fixed << std::setprecision(0) << "automatic keyframe at frame " << frame
       << " (edge support " << pct << "%, " << std::setprecision(1) << took << " s)";
  what = text.str();
  if (locked) {
    result.autoKeyframes.push_back(frame);
    return true;
  }
  s.host.undo();
  addStep(result, what + ", not locked, undone", judgeKeys(s, o), log);
  std::ostringstream why;
  why << std::fixed << std::setprecision(0) << "the automatic keyframe at frame " << frame
      << " is not locked either (edge support " << pct << "%, a frame locks at "
      << ot::track::kLockSupportPct << "%): it does not bring the pose back onto the object";
  result.workflowStop = why.str();
  return false;
}

// What a user of the node does where the forward track drifts off the
// object. First, along the clip: an automatic keyframe at the first frame
// not locked (the start's own keyframe included) and "track_to_end" on
// from it, then at the first frame not locked after that keyframe, and so
// on. Then "refine_all" between all the keyframes. Then, where a frame
// between keyframes is still not locked, an automatic keyframe there and
// "refine" around it (the intervals on both sides). At most
// maxAutoKeyframes automatic keyframes in all. Each step's verdict on every
// frame is logged and kept; when a keyframe cannot be set or does not
// lock, the workflow stops there and says why.
void keyframeWhereDrifting(Session& s, const JobOptions& o, JobResult& result, std::ostream& log) {
  const ClipFrames& clip = *o.clip;
  KeysVerdict v = judgeKeys(s, o);
  addStep(result, "forward track (\"track_to_end\" from the first frame)", v, log);
  const auto budgetLeft = [&] { return int(result.autoKeyframes.size()) < o.maxAutoKeyframes; };
  bool stopped = false;
  // The start's keyframe too, when it is the first frame not locked.
  int f = v.firstUnlockedAfter(clip.first() - 1);
  while (!stopped && budgetLeft() && f >= 0) {
    std::string what;
    stopped = !automaticKeyframe(s, o, f, result, what, log);
    if (stopped) break;
    pressButton(s, "track_to_end", result);
    v = judgeKeys(s, o);
    addStep(result, what + ", \"track_to_end\" from it", v, log);
    f = v.firstUnlockedAfter(f);
  }
  if (!result.autoKeyframes.empty()) {
    std::set<int> keyframes(result.autoKeyframes.begin(), result.autoKeyframes.end());
    keyframes.insert(clip.first());
    std::string keys;
    for (int k : keyframes) keys += (keys.empty() ? "" : ", ") + std::to_string(k);
    s.host.setFrame(clip.first());
    pressButton(s, "refine_all", result);
    v = judgeKeys(s, o);
    addStep(result, "\"refine_all\" between the keyframes " + keys, v, log);
  }
  f = v.firstUnlockedAfter(clip.first());
  while (!stopped && budgetLeft() && f >= 0) {
    std::string what;
    stopped = !automaticKeyframe(s, o, f, result, what, log);
    if (stopped) break;
    s.host.setFrame(f);
    pressButton(s, "refine", result);
    v = judgeKeys(s, o);
    addStep(result, what + ", \"refine\" around it", v, log);
    f = v.firstUnlockedAfter(clip.first());
  }
  if (result.workflowStop.empty() && v.count() < int(v.locked.size()))
    result.workflowStop = "after " + std::to_string(result.autoKeyframes.size()) +
                          " automatic keyframes (at most " + std::to_string(o.maxAutoKeyframes) +
                          ") some frames are still not locked";
  if (!result.workflowStop.empty()) log << "workflow stopped: " << result.workflowStop << "\n";
}

// The keys read back, each frame judged on its image: a row per frame in
// track.csv and the summary, a line per frame on `log`, and the viewer's
// overlays of the frames asked for.
void readKeys(Session& s, const JobOptions& o, JobResult& result, std::ostream& log) {
  ot::track::TrackSummary& summary = result.summary;
  const ClipFrames& clip = *o.clip;
  const int first = clip.first(), last = clip.last();
  ot::track::CsvWriter csv(o.outDir + "/track.csv");
  const bool withTruth = !o.truth.empty();
  DD::Image::Knob* translate = s.host.knob(s.node, "translate");
  for (int f = first; f <= last; ++f) {
    FrameRow row;
    row.frame = f;
    row.focal = o.intrinsics.fx;
    row.medianError = NAN;  // the node keeps no feature measure
    const auto ms = s.frameMs.find(f);
    row.milliseconds = ms != s.frameMs.end() ? ms->second : NAN;
    std::string outOfView;
    if (f == first || std::count(result.autoKeyframes.begin(), result.autoKeyframes.end(), f)) {
      row.status = RowStatus::Key;
    } else if (translate->is_key_at(f)) {
      row.status = RowStatus::Tracked;
    } else {
      row.status = RowStatus::Lost;
    }
    if (row.status != RowStatus::Lost) {
      row.pose = keyedPose(s.host, s.node, f);
      outOfView =
          ot::track::poseOutOfView(o.mesh, o.intrinsics, row.pose, clip.width(), clip.height());
      if (row.status == RowStatus::Tracked && !outOfView.empty()) row.status = RowStatus::Lost;
    }
    if (row.status == RowStatus::Lost) {
      row.edgeScore = row.focal = NAN;
      ++summary.framesLost;
    } else {
      const cv::Mat grey = clip.grey(f);
      row.edgeScore = ot::track::edgeScore(grey, o.mesh, o.intrinsics, row.pose);
      const ot::track::EdgeSupport support =
          ot::track::edgeSupport(grey, o.mesh, o.intrinsics, row.pose);
      row.edgeSupportPct = support.percent();
      row.locked = ot::track::supportLocks(support, clip.width(), clip.height());
      ++summary.framesTracked;
    }
    addTruthError(o, row, summary);
    csv.write(row);
    summary.rows.push_back(row);
    if (o.printFrames) {
      log << "frame " << f;
      if (row.status == RowStatus::Lost) {
        log << (outOfView.empty() ? "  lost (no key)\n" : "  lost (out of view)\n");
      } else {
        log << (row.status == RowStatus::Key ? "  keyframe" : "  tracked");
        ot::track::writePoseColumns(log, row, withTruth);
      }
    }
    const bool overlay = f == first || f == last ||
                         (o.overlayEvery > 0 && (f - first) % o.overlayEvery == 0);
    if (o.keepOutputs && overlay) {
      if (ndk::testing::Viewer::available())
        writeViewerOverlay(s.host, s.node, f, clip.width(), clip.height(),
                           overlayName(o.outDir, f));
      else if (f == first)
        summary.warnings.push_back("no GL context: the overlays were not drawn");
    }
  }
}

// chart.png (and error.png with truth) of the rows read back.
void writeCharts(const JobOptions& o, const ot::track::TrackSummary& summary) {
  std::vector<int> frames;
  ot::track::ChartSeries edge{"edge score", {}};
  ot::track::ChartSeries rot{"rotation error", {}}, trans{"translation error", {}, true};
  for (const FrameRow& r : summary.rows) {
    frames.push_back(r.frame);
    edge.values.push_back(r.edgeScore);
    rot.values.push_back(r.rotationErrorDeg);
    trans.values.push_back(r.translationErrorPct);
  }
  ot::track::writeChart(o.outDir + "/chart.png", "per frame, tracked through the node", frames,
                        {edge}, "px");
  if (!o.truth.empty())
    ot::track::writeChart(o.outDir + "/error.png", "error against truth", frames, {rot, trans},
                          "deg", "% of depth");
}

// The session as the host saves it (session.nk), and the tracked camera
// exported through the node's "export" button (the Python it ran, in
// export_tracked_camera.py).
void saveScriptAndExport(Session& s, const JobOptions& o, JobResult& result) {
  ot::track::TrackSummary& summary = result.summary;
  result.script = s.host.saveScript();
  writeText(o.outDir + "/session.nk", result.script);
  // The menu pads its items to one width; the user picks by what it shows.
  std::string item = "tracked Camera";
  if (auto* menu = s.host.knob(s.node, "export_mode")->enumerationKnob())
    for (const std::string& i : menu->menu())
      if (i.find_first_not_of(' ') != std::string::npos &&
          i.substr(i.find_first_not_of(' '), item.size()) == item &&
          i.find_last_not_of(' ') - i.find_first_not_of(' ') + 1 == item.size())
        item = i;
  s.host.setEnum(s.node, "export_mode", item);
  s.host.python().clearCalls();
  const std::size_t dialogs = s.host.dialogs().log().size();
  s.host.press(s.node, "export");
  std::string exported;
  for (const auto& call : s.host.python().calls()) {
    result.exportScripts.push_back(call.text);
    exported += call.text + "\n";
    if (!call.ok) summary.warnings.push_back("the export's Python failed: " + call.result);
  }
  for (const std::string& e : errorsSince(s.host, dialogs)) {
    result.errors.push_back(e);
    summary.warnings.push_back("the export said: " + e);
  }
  writeText(o.outDir + "/export_tracked_camera.py", exported);
}

}  // namespace

JobResult runFormtrailJob(const JobOptions& o, std::ostream& log) {
  checkJob(o);
  const ClipFrames& clip = *o.clip;
  std::error_code ec;
  fs::create_directories(o.outDir, ec);
  if (!fs::is_directory(o.outDir))
    throw ot::track::InputError("Cannot create the output folder " + o.outDir + ".");
  const std::string analysis =
      o.analysisFile.empty() ? o.outDir + "/analysis.zip" : o.analysisFile;

  JobResult result;
  ot::track::TrackSummary& summary = result.summary;
  summary.width = clip.width();
  summary.height = clip.height();
  summary.framesRead = clip.last() - clip.first() + 1;
  summary.analysisPath = analysis;
  for (int f = clip.first(); f <= clip.last(); ++f) summary.truthFrames += int(o.truth.count(f));

  Session s(o);
  analyseClip(s, o, analysis, result, log);
  // The first frame at the start pose, added as a keyframe on the toolbar.
  keyPoseOnToolbar(s.host, s.node, clip.first(), o.start);
  trackToEnd(s, result);
  if (o.fixDrift) keyframeWhereDrifting(s, o, result, log);
  readKeys(s, o, result, log);
  if (o.texture) bakeTexture(s.host, o, s.node, s.cam, result, log);
  if (o.keepOutputs) {
    writeCharts(o, summary);
    saveScriptAndExport(s, o, result);
  }
  ot::track::writeSummary(log, summary, o.outDir);
  if (o.keepOutputs) log << "also in " << o.outDir << ": session.nk, export_tracked_camera.py\n";
  return result;
}

std::string workflowText(const JobResult& result) {
  std::ostringstream out;
  for (std::size_t i = 0; i < result.workflow.size(); ++i) {
    const WorkflowStep& w = result.workflow[i];
    out << (i == 0 ? "" : "then ") << w.what << ": locked " << w.locked << " of " << w.frames;
    if (w.firstUnlocked >= 0) out << " (first not locked: frame " << w.firstUnlocked << ")";
    out << "\n";
  }
  if (!result.workflowStop.empty()) out << "the workflow stopped: " << result.workflowStop << "\n";
  return out.str();
}

}  // namespace ot::session
