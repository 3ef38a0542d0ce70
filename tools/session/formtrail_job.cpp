#include "tools/session/formtrail_job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/math/geometry_math.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/KnobInterfaces.h"
#include "ndk/Node.h"
#include "ndk/Op.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tools/track/analysis_fit.h"
#include "tools/track/analysis_settings.h"
#include "tools/track/camera_readers.h"
#include "tools/track/edge_score.h"
#include "tools/track/mesh_centre.h"
#include "tools/track/outputs/own_outputs.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/outputs/run_outputs.h"
#include "tools/track/outputs/users_file.h"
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
using ot::track::StagedFiles;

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
  return dir + "/" + ot::track::overlayFileName(frame);
}

// The node's viewer at the frame (its drawing over the bg input, zoom 1),
// read back from GL, as a PNG. On a frame that is not locked the node's
// drawing turns red: the viewer is drawn once more without the node's
// passes, and each pixel the drawing changed is recoloured as far as the
// drawing changed it (anti-aliased lines keep their shape).
void writeViewerOverlay(TestHost& host, NodeRef node, int frame, int width, int height,
                        bool locked, const std::string& path) {
  ndk::testing::Viewer& v = host.viewer(node);
  v.setSize(width, height);
  v.setZoom(1.0f);
  v.setPan(float(width) / 2, float(height) / 2);
  v.setBackdrop(true);
  host.setFrame(frame);
  v.redraw();
  cv::Mat bgr;
  cv::cvtColor(v.pixels(), bgr, cv::COLOR_RGBA2BGR);
  if (!locked) {
    const std::vector<int> passes = v.passEvents();
    v.setPassEvents({});
    v.redraw();
    v.setPassEvents(passes);
    cv::Mat backdrop, diff, change;
    cv::cvtColor(v.pixels(), backdrop, cv::COLOR_RGBA2BGR);
    cv::absdiff(bgr, backdrop, diff);
    diff.convertTo(diff, CV_32F);
    cv::transform(diff, change, cv::Matx13f(1.0f, 1.0f, 1.0f));  // summed over the channels
    double most = 0.0;
    cv::minMaxLoc(change, nullptr, &most);
    if (most > 0.0) {
      for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
          const float a = float(change.at<float>(y, x) / most);
          if (a <= 0.0f) continue;
          const cv::Vec3b b = backdrop.at<cv::Vec3b>(y, x);
          const cv::Vec3f red(0.0f, 0.0f, 255.0f);
          bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::Vec3f(b) * (1.0f - a) + red * a);
        }
    }
  }
  ot::track::writePng(path, bgr);
}

void addTruthError(const JobOptions& o, const glm::dvec3& boxCentre, FrameRow& row,
                   ot::track::TrackSummary& s) {
  if (o.truth.empty()) return;
  const auto it = o.truth.find(row.frame);
  if (it != o.truth.end() && row.status != RowStatus::Lost) ot::track::setTruthError(row, it->second, boxCentre);
  s.rotationErrorDeg.push_back(row.rotationErrorDeg);
  s.translationError.push_back(row.translationError);
}

const char* const kRecordKind = "corvanta_session analysis record 1";

// What an analysis file was made of: the frames' numbers, size and pixels.
std::string analysisRecord(const ClipFrames& clip) {
  char pixels[24];
  std::snprintf(pixels, sizeof pixels, "%016llx",
                static_cast<unsigned long long>(clip.fingerprint()));
  return std::string(kRecordKind) + "\nframes " + std::to_string(clip.first()) + " " +
         std::to_string(clip.last()) + "\nsize " + std::to_string(clip.width()) + " " +
         std::to_string(clip.height()) + "\npixels " + pixels + "\n";
}

// Why the analysis file cannot serve the clip; "" when it can. The node's
// own errors first, as it would show them when tracking: the file reads,
// its frames have the clip's size (and cover the clip's frames); then the
// record of this job beside it names the clip's frames, size and pixels.
// `needRecord`: a missing record counts against the file (the job's own
// analysis, which it always records). Another program's record tells
// nothing of the pixels here (its fingerprint is of another kind).
// The job's own analysis file and its record must be regular files of the
// user's own, read through the handles they were checked by (UsersFile).
std::string analysisMisfit(const std::string& path, const ot::track::UsersFile& analysis,
                           const ClipFrames& clip, const std::string& record, bool needRecord) {
  const bool own = needRecord;
  const std::string misfit = ot::track::analysisFileMisfit(
      analysis, {clip.width(), clip.height(), clip.first(), clip.last(), false}, false);
  if (!misfit.empty()) return misfit;
  std::string why;
  const std::optional<std::string> found = ot::track::readAnalysisRecord(path + ".txt", own, why);
  if (!why.empty()) return why;
  if (!found || found->rfind(std::string(kRecordKind) + "\n", 0) != 0)
    return needRecord ? "it has no record of what it was made of (" + path + ".txt)" : "";
  return ot::track::analysisRecordDifference(record, *found);
}

// The frames of a frame-range text: "0 40 80".
// "3 5 8" (as the bake's knob takes them), or "3, 5, 8" for a sentence.
std::string frameList(const std::vector<int>& frames, const char* separator = " ") {
  std::string text;
  for (int f : frames) text += (text.empty() ? "" : separator) + std::to_string(f);
  return text;
}

bool stopAsked(const std::atomic<bool>* stop) { return stop && stop->load(); }

// "faces 1, 2 and 4".
std::string faceList(const std::vector<int>& faces) {
  std::string text = faces.size() == 1 ? "face " : "faces ";
  for (std::size_t i = 0; i < faces.size(); ++i)
    text += (i == 0 ? "" : i + 1 == faces.size() ? " and " : ", ") + std::to_string(faces[i]);
  return text;
}

// The mesh's faces whose atlas cells the bake left empty (no texel with
// alpha 0.5 or more): no baked frame saw them.
std::vector<int> unseenFaces(const cv::Mat& texture, const QuadAtlas& atlas, std::size_t faces) {
  std::vector<int> covered(faces, 0), unseen;
  for (int y = 0; y < texture.rows && y < atlas.height(); ++y)
    for (int x = 0; x < texture.cols && x < atlas.width(); ++x) {
      bool inside = false;
      const std::size_t face = std::size_t(atlas.faceOfTexel(x, y, &inside));
      if (inside && face < faces && texture.at<cv::Vec4f>(y, x)[3] >= 0.5f) ++covered[face];
    }
  for (std::size_t f = 0; f < faces; ++f)
    if (covered[f] == 0) unseen.push_back(int(f));
  return unseen;
}

// "Skinloom" over the clip, the tracked geometry and the camera, as a user
// adds it under the tracker: the frames' halves baked apart and compared,
// then all the frames baked into texture.png (staged in `files`). False
// when stopped between two bakes.
bool bakeTexture(TestHost& host, const JobOptions& o, NodeRef tracker, NodeRef cam,
                 StagedFiles& files, const std::atomic<bool>* stop, JobResult& result,
                 std::ostream& log) {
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
    return true;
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
    const cv::Mat earlyTexture = bake(early);
    if (stopAsked(stop)) return false;
    const cv::Mat lateTexture = bake(late);
    if (stopAsked(stop)) return false;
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
  if (stopAsked(stop)) return false;
  result.textureFrames = frames;
  result.textureFacesUnseen = unseenFaces(texture, t.atlas, o.mesh.faces.size());
  result.textureSeconds = seconds(t0, Clock::now());

  // 8 bits, v = 0 at the bottom as the host shows it; alpha 0 where no
  // frame saw the face.
  cv::Mat bgra;
  cv::cvtColor(texture, bgra, cv::COLOR_RGBA2BGRA);
  bgra.convertTo(bgra, CV_8UC4, 255.0);
  cv::flip(bgra, bgra, 0);
  result.texturePath = o.outDir + "/texture.png";
  ot::track::writePng(files.stage(result.texturePath), bgra);
  log << "texture: frames " << frameList(frames) << " baked by \"Skinloom\" into "
      << result.texturePath << " (" << t.atlas.width() << " x " << t.atlas.height() << " texels, "
      << std::fixed << std::setprecision(2) << result.textureSeconds << " s)\n";
  if (!result.textureFacesUnseen.empty())
    log << "texture: " << faceList(result.textureFacesUnseen) << " of the mesh (of 0 to "
        << o.mesh.faces.size() - 1 << ") seen by no baked frame: "
        << (result.textureFacesUnseen.size() == 1 ? "its cell" : "their cells")
        << " in the atlas stay empty\n";
  if (!late.empty() && result.textureTexels == 0)
    log << "texture: the bakes of frames " << frameList(early) << " and " << frameList(late)
        << " share no texel to compare\n";
  else if (!late.empty())
    log << "texture: the bakes of frames " << frameList(early) << " and " << frameList(late)
        << " compared over " << result.textureTexels << " texels\n"
        << "  by normalised cross-correlation (1: the same print, 0: unrelated):\n"
        << std::setprecision(3) << "  " << result.textureNcc << " as baked, " << result.textureNccAligned
        << " with each face's print aligned, " << result.textureNccAlignedNormalised
        << " also with each face's brightness evened out\n";
  log << std::defaultfloat;
  return true;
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
  ot::track::checkOverlayEvery(o.overlayEvery);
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
// at the clip's first frame. The node's progress events feed the log's
// progress and each tracked frame's time (taken between the run's progress
// messages); once `stop` is set, the node's run is cancelled at its next
// event, as a user cancels it.
struct Session {
  TestHost host;
  NodeRef bg, geo, cam, node;
  std::map<int, double> frameMs;
  Clock::time_point lastMessage = Clock::now();
  // The progress of the step under way: the analysis (by the node's
  // fraction) or the tracking (by its frames).
  ot::track::ProgressLog* analysisProgress = nullptr;
  ot::track::ProgressLog* trackingProgress = nullptr;
  int framesTracked = 0;
  bool cancelled = false;

  Session(const JobOptions& o, const std::atomic<bool>* stop) {
    loadOnce(host, o.plugin);
    const int toTrack = o.clip->last() - o.clip->first();
    host.progress().onEvent([this, stop, toTrack](const ndk::testing::Progress::Event& e) {
      if (stopAsked(stop) && !cancelled) {
        host.progress().cancelAtCall(0);  // the node's next event cancels its run
        cancelled = true;
      }
      if (!e.isMessage) {
        if (analysisProgress) analysisProgress->update(e.fraction);
        return;
      }
      int frame = 0;
      if (std::sscanf(e.message.c_str(), "Tracking frame %d.", &frame) == 1) {
        const auto now = Clock::now();
        frameMs[frame] = 1000.0 * seconds(lastMessage, now);
        lastMessage = now;
        if (trackingProgress && toTrack > 0)
          trackingProgress->update(double(++framesTracked) / double(toTrack),
                                   "frame " + std::to_string(frame));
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
        calibratedCamera(o.intrinsics, clip.width(), clip.height(),
                         ot::track::clipPlanesFor(o.mesh, {o.start}));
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

// How the job comes by its analysis file.
struct AnalysisPlan {
  std::string path;    // where the analysis file is, as the session names it
  bool analyse = false;  // the node analyses the clip into it (staged)
  std::string why;     // why an existing file is made anew
  // The file read as it is, held open from its check on: the node reads
  // the very file checked, through this handle, whatever is at `path` by
  // then.
  std::shared_ptr<ot::track::UsersFile> file;
};

// An analysis file the user names is read as it is, once it fits the clip
// (InputError saying why it does not), or analysed anew into when asked
// (reanalyse). The job's own analysis.zip is kept while it fits the clip,
// else made anew.
AnalysisPlan planAnalysis(const JobOptions& o, const std::string& record) {
  AnalysisPlan plan;
  plan.path = o.analysisFile.empty() ? o.outDir + "/analysis.zip" : o.analysisFile;
  auto file = std::make_shared<ot::track::UsersFile>(plan.path, o.analysisFile.empty());
  const bool exists = file->exists();
  if (o.reanalyse) {
    plan.analyse = true;
    plan.why = exists ? "asked to analyse anew" : "";
    return plan;
  }
  if (!o.analysisFile.empty()) {
    const std::string why = analysisMisfit(plan.path, *file, *o.clip, record, false);
    if (!why.empty())
      throw ot::track::InputError("The analysis file " + plan.path + " does not fit the clip: " + why +
                                  ". Give --reanalyse to analyse the clip into it anew, or another "
                                  "--analysis file.");
    plan.file = std::move(file);
    return plan;
  }
  if (!exists) {
    plan.analyse = true;
    return plan;
  }
  plan.why = analysisMisfit(plan.path, *file, *o.clip, record, true);
  plan.analyse = !plan.why.empty();
  if (!plan.analyse) plan.file = std::move(file);
  return plan;
}

// "analyse": the button's script asks for the frames (the clip's), and the
// node writes the staged analysis file. An analysis file that fits is
// read as it is, as a user reopening the session keeps it. False when
// stopped.
bool analyseClip(Session& s, const JobOptions& o, const AnalysisPlan& plan, StagedFiles& files,
                 JobResult& result, std::ostream& log) {
  ot::track::TrackSummary& summary = result.summary;
  const ClipFrames& clip = *o.clip;
  if (!plan.analyse) {
    // The node reads the file checked, through the handle it was checked
    // by; session.nk names it by its path (saveScriptAndExport).
    const std::string checked = plan.file ? plan.file->readPath() : "";
    if (checked.empty())
      throw std::runtime_error("Cannot read the analysis file " + plan.path +
                               " through the handle it was checked by: this system shows no "
                               "/proc/self/fd.");
    s.host.setText(s.node, "analysis_file_name", checked);
    summary.analysisReused = true;
    if (o.analysisFile.empty())
      log << "analysis: reusing " << plan.path << " (made of these frames; --reanalyse redoes it)\n";
    else
      log << "analysis: reading " << plan.path << " as it is (it fits the clip's frames)\n";
    return true;
  }
  if (!plan.why.empty()) log << "analysis: redoing " << plan.path << ": " << plan.why << "\n";
  s.host.setText(s.node, "analysis_file_name", files.stage(plan.path));
  answerAnalysisPrompt(s.host);
  const std::size_t dialogs = s.host.dialogs().log().size();
  const auto t0 = Clock::now();
  ot::track::ProgressLog progress(log, "analysis", o.progressInPlace);
  s.analysisProgress = &progress;
  s.host.press(s.node, "analyse");
  s.analysisProgress = nullptr;
  result.analysisSeconds = summary.analysisSeconds = seconds(t0, Clock::now());
  if (s.cancelled) {
    progress.done("analysis stopped");
    return false;
  }
  const std::vector<std::string> errors = errorsSince(s.host, dialogs);
  result.errors.insert(result.errors.end(), errors.begin(), errors.end());
  if (!errors.empty()) throw std::runtime_error("The analysis into " + plan.path + " failed: " + errors.front());
  // Its record goes only beside an analysis the node wrote.
  std::error_code ec;
  if (!fs::is_regular_file(files.stagedPath(plan.path), ec))
    throw std::runtime_error("The analysis into " + plan.path +
                             " failed: the node wrote no analysis file, and reported no error.");
  std::ostringstream done;
  done << "analysis done: " << summary.framesRead << " frames in " << std::fixed << std::setprecision(2)
       << summary.analysisSeconds << " s";
  progress.done(done.str());
  ot::track::writeFile(files.stage(plan.path + ".txt"), analysisRecord(clip));
  return true;
}

// "track_to_end" from the keyframe. An error the node shows before it keyed
// any frame (it could not track at all) fails the run; one after some
// frames were keyed ends the tracking there: the frames it did not key are
// lost, and the summary says why the tracking ended. False when stopped.
bool trackToEnd(Session& s, const JobOptions& o, JobResult& result, std::ostream& log) {
  const std::size_t dialogs = s.host.dialogs().log().size();
  ot::track::ProgressLog progress(log, "tracking", o.progressInPlace);
  s.trackingProgress = &progress;
  s.lastMessage = Clock::now();
  const auto t0 = s.lastMessage;
  s.host.press(s.node, "track_to_end");
  s.trackingProgress = nullptr;
  result.trackingSeconds = result.summary.trackingSeconds = seconds(t0, Clock::now());
  if (s.cancelled) {
    progress.done("tracking stopped");
    return false;
  }
  const std::vector<std::string> errors = errorsSince(s.host, dialogs);
  result.errors.insert(result.errors.end(), errors.begin(), errors.end());
  if (!errors.empty()) {
    DD::Image::Knob* translate = s.host.knob(s.node, "translate");
    int keyed = 0;
    for (int f = o.clip->first() + 1; f <= o.clip->last(); ++f) keyed += translate->is_key_at(f) ? 1 : 0;
    if (keyed == 0) throw std::runtime_error("\"track_to_end\" failed: " + errors.front());
    progress.breakLine();
    result.summary.warnings.push_back("\"track_to_end\" ended before the clip's end, after keying " +
                                      std::to_string(keyed) + " of " +
                                      std::to_string(o.clip->last() - o.clip->first()) +
                                      " frames: " + errors.front());
    log << "tracking ended early: " << errors.front() << "\n";
    return true;
  }
  std::ostringstream done;
  done << "tracking done: " << s.framesTracked << " frames in " << std::fixed << std::setprecision(2)
       << result.trackingSeconds << " s";
  progress.done(done.str());
  return true;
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

// The verdict on the frame's keyed pose; none (not locked, support NaN)
// for a frame without a key or whose pose shows nothing of the model.
ot::track::FrameVerdict judgeKeyAt(Session& s, const JobOptions& o, int frame) {
  const ClipFrames& clip = *o.clip;
  if (frame != clip.first() && !s.host.hasKeyAt(s.node, "translate", frame)) return {};
  const Pose pose = keyedPose(s.host, s.node, frame);
  if (!ot::track::poseOutOfView(o.mesh, o.intrinsics, pose, clip.width(), clip.height()).empty())
    return {};
  return ot::track::judgeFrame(clip.grey(frame), o.mesh, o.intrinsics, pose);
}

KeysVerdict judgeKeys(Session& s, const JobOptions& o) {
  KeysVerdict v;
  v.first = o.clip->first();
  for (int f = o.clip->first(); f <= o.clip->last(); ++f) v.locked.push_back(judgeKeyAt(s, o, f).locked);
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
// `frame`, described in `what`. One that does not lock is undone, as a user
// would, since tracking or refining from it would carry its error on, and
// the step is logged and kept.
enum class KeyOutcome { Locked, Undone, NoPose };
KeyOutcome automaticKeyframe(Session& s, const JobOptions& o, int frame, JobResult& result,
                             std::string& what, std::ostream& log) {
  s.host.setFrame(frame);
  const std::size_t undos = s.host.undoEntries().size();
  const double took = pressButton(s, "magic_keyframe", result);
  if (s.host.undoEntries().size() == undos) {
    what = "automatic keyframe at frame " + std::to_string(frame) +
           ": \"magic_keyframe\" found no pose there (the node wrote nothing)";
    addStep(result, what, judgeKeys(s, o), log);
    return KeyOutcome::NoPose;
  }
  const ot::track::FrameVerdict verdict = judgeKeyAt(s, o, frame);
  std::ostringstream text;
  text << std::fixed << std::setprecision(0) << "automatic keyframe at frame " << frame
       << " (edge support " << verdict.support.percent() << "%, " << std::setprecision(1) << took
       << " s)";
  what = text.str();
  if (verdict.locked) {
    result.autoKeyframes.push_back(frame);
    return KeyOutcome::Locked;
  }
  // The keys as they were before the press, or the workflow cannot go on
  // from them.
  if (!s.host.undo() || s.host.undoEntries().size() != undos)
    throw std::runtime_error("Cannot undo the automatic keyframe at frame " + std::to_string(frame) +
                             " that did not lock: the host's undo failed.");
  result.undoneKeyframes.push_back(frame);
  what += ", not locked (" + verdict.why() + "), undone";
  addStep(result, what, judgeKeys(s, o), log);
  return KeyOutcome::Undone;
}

// What a user of the node does where the forward track drifts off the
// object. First, along the clip: an automatic keyframe at the first frame
// not locked (the start's own keyframe included) and "track_to_end" on
// from it, then at the first frame not locked after that keyframe, and so
// on. Then "refine_all" between all the keyframes. Then, where a frame
// between keyframes is still not locked, an automatic keyframe there and
// "refine" around it (the intervals on both sides). An automatic keyframe
// that does not lock is undone and the next frame not locked is tried
// instead; at most maxAutoKeyframes are pressed in all, and after
// kFailedInARow in a row that do not lock the workflow gives up. Each
// step's verdict on every frame is logged and kept; when some frame is
// still not locked at the end, the workflow says why. False when `stop`
// ended it.
bool keyframeWhereDrifting(Session& s, const JobOptions& o, const std::atomic<bool>* stop,
                           JobResult& result, std::ostream& log) {
  const ClipFrames& clip = *o.clip;
  // Ctrl-C cancels the node's run under way, and the workflow ends there.
  const auto halted = [&] { return s.cancelled || stopAsked(stop); };
  if (halted()) return false;
  KeysVerdict v = judgeKeys(s, o);
  addStep(result, "forward track (\"track_to_end\" from the first frame)", v, log);
  // Automatic keyframes at the first frame not locked after `after` that
  // was not tried before, each that locks followed by `button` pressed at
  // it, while the budget lasts; `next` gives the frame after which the
  // following one is looked for. False when stopped.
  std::set<int> tried;  // frames whose automatic keyframe did not lock
  std::vector<int> inARow;
  int pressed = 0;
  const auto untried = [&](int after) {
    int f = v.firstUnlockedAfter(after);
    while (f >= 0 && tried.count(f)) f = v.firstUnlockedAfter(f);
    return f;
  };
  const auto keyframesThen = [&](int after, const char* button, const char* how,
                                 const std::function<int(int)>& next) {
    for (int f = untried(after); f >= 0 && pressed < o.maxAutoKeyframes &&
                                 int(inARow.size()) < JobOptions::kFailedInARow;
         f = untried(next(f))) {
      std::string what;
      ++pressed;
      const KeyOutcome outcome = automaticKeyframe(s, o, f, result, what, log);
      if (halted()) return false;
      if (outcome != KeyOutcome::Locked) {
        tried.insert(f);
        inARow.push_back(f);
        continue;
      }
      inARow.clear();
      s.host.setFrame(f);
      pressButton(s, button, result);
      if (halted()) return false;
      v = judgeKeys(s, o);
      addStep(result, what + ", \"" + button + "\" " + how, v, log);
    }
    return true;
  };
  // Along the clip, the start's keyframe included when it is the first
  // frame not locked: tracking on from each new keyframe.
  if (!keyframesThen(clip.first() - 1, "track_to_end", "from it", [](int f) { return f; }))
    return false;
  if (!result.autoKeyframes.empty()) {
    std::set<int> keyframes(result.autoKeyframes.begin(), result.autoKeyframes.end());
    keyframes.insert(clip.first());
    s.host.setFrame(clip.first());
    pressButton(s, "refine_all", result);
    if (halted()) return false;
    v = judgeKeys(s, o);
    addStep(result,
            "\"refine_all\" between the keyframes " +
                frameList(std::vector<int>(keyframes.begin(), keyframes.end()), ", "),
            v, log);
  }
  // Between the keyframes: refining around each new one.
  const int start = clip.first();
  if (!keyframesThen(start, "refine", "around it", [start](int) { return start; })) return false;
  if (v.count() < int(v.locked.size())) {
    const std::string undone =
        result.undoneKeyframes.empty()
            ? ""
            : "; those at frame" + std::string(result.undoneKeyframes.size() > 1 ? "s " : " ") +
                  frameList(result.undoneKeyframes, ", ") + " did not lock and were undone";
    if (int(inARow.size()) >= JobOptions::kFailedInARow)
      result.workflowStop = std::to_string(inARow.size()) +
                            " automatic keyframes in a row did not lock (frames " +
                            frameList(inARow, ", ") +
                            "): they do not bring the pose back onto the object, and the model "
                            "and the image disagree there";
    else if (pressed >= o.maxAutoKeyframes)
      result.workflowStop = "after " + std::to_string(pressed) + " automatic keyframes (at most " +
                            std::to_string(o.maxAutoKeyframes) + undone +
                            ") some frames are still not locked";
    else
      result.workflowStop = "the frames still not locked are where an automatic keyframe did not "
                            "lock (frame" + std::string(tried.size() > 1 ? "s " : " ") +
                            frameList(std::vector<int>(tried.begin(), tried.end()), ", ") + ")";
    log << "workflow stopped: " << result.workflowStop << "\n";
  }
  return true;
}

// The keys read back, each frame judged on its image: a row per frame in
// track.csv and the summary, a line per frame on `log`, and the viewer's
// overlays of the frames asked for (all staged). False when stopped.
bool readKeys(Session& s, const JobOptions& o, StagedFiles& files, const std::atomic<bool>* stop,
              JobResult& result, std::ostream& log) {
  ot::track::TrackSummary& summary = result.summary;
  const ClipFrames& clip = *o.clip;
  const int first = clip.first(), last = clip.last();
  ot::track::CsvWriter csv(files.stage(o.outDir + "/track.csv"));
  const bool withTruth = !o.truth.empty();
  const glm::dvec3 boxCentre = ot::track::boxCentre(o.mesh);
  summary.keysAutomatic = result.autoKeyframes;
  std::sort(summary.keysAutomatic.begin(), summary.keysAutomatic.end());
  DD::Image::Knob* translate = s.host.knob(s.node, "translate");
  for (int f = first; f <= last; ++f) {
    if (stopAsked(stop)) return false;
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
    if (row.status != RowStatus::Lost) {
      row.edgeScore = ot::track::edgeScore(clip.grey(f), o.mesh, o.intrinsics, row.pose);
      // A key whose drawn edges have not one image edge near them: nothing
      // in the frame confirms it (the node keys what it solved, even on a
      // frame it lost the object in), as the engine program judges too.
      if (row.status == RowStatus::Tracked && !(row.edgeScore < ot::track::kEdgeScoreCap)) {
        row.status = RowStatus::Lost;
        outOfView = "no image edge within " + std::to_string(int(ot::track::kEdgeScoreCap)) +
                    " px of the model's drawn edges";
      }
    }
    if (row.status == RowStatus::Lost) {
      row.edgeScore = row.focal = NAN;
      ++summary.framesLost;
    } else {
      const ot::track::FrameVerdict verdict =
          ot::track::judgeFrame(clip.grey(f), o.mesh, o.intrinsics, row.pose);
      row.edgeSupportPct = verdict.support.percent();
      row.locked = verdict.locked;
      row.notLockedWhy = verdict.why();
      ++summary.framesTracked;
    }
    addTruthError(o, boxCentre, row, summary);
    row.pose = ot::track::poseToFileFrame(row.pose, o.mesh.centre);
    row.poseDigits = ot::track::fileDigits(o.mesh.centre);
    csv.write(row);
    summary.rows.push_back(row);
    if (o.printFrames) {
      log << "frame " << f;
      if (row.status == RowStatus::Lost) {
        log << "  lost (" << (outOfView.empty() ? "no key" : outOfView) << ")\n";
      } else {
        log << (row.status == RowStatus::Key ? "  keyframe" : "  tracked");
        ot::track::writePoseColumns(log, row, withTruth);
      }
    }
    const bool overlay = f == first || f == last ||
                         (o.overlayEvery > 0 && (f - first) % o.overlayEvery == 0);
    if (o.keepOutputs && overlay) {
      if (ndk::testing::Viewer::available())
        writeViewerOverlay(s.host, s.node, f, clip.width(), clip.height(), row.locked,
                           files.stage(overlayName(o.outDir, f)));
      else if (f == first)
        summary.warnings.push_back("no GL context: the overlays were not drawn");
    }
  }
  csv.close();
  return true;
}

// chart.png (and error.png with truth) of the rows read back, staged.
void writeCharts(const JobOptions& o, const ot::track::TrackSummary& summary, StagedFiles& files) {
  std::vector<int> frames;
  ot::track::ChartSeries edge{"edge score", {}};
  ot::track::ChartSeries rot{"rotation error", {}}, trans{"translation error", {}, true};
  for (const FrameRow& r : summary.rows) {
    frames.push_back(r.frame);
    edge.values.push_back(r.edgeScore);
    rot.values.push_back(r.rotationErrorDeg);
    trans.values.push_back(r.translationErrorPct);
  }
  ot::track::writeChart(files.stage(o.outDir + "/chart.png"), "per frame, tracked through the node",
                        frames, {edge}, "px");
  if (!o.truth.empty())
    ot::track::writeChart(files.stage(o.outDir + "/error.png"), "error against truth", frames,
                          {rot, trans}, "deg", "% of depth");
}

// The session as the host saves it (session.nk), and the tracked camera
// exported through the node's "export" button (the Python it ran, in
// export_tracked_camera.py), staged. The script names the analysis file
// where it will be once the run ends, not where it was staged or the handle
// the node read it through.
void saveScriptAndExport(Session& s, const JobOptions& o, const AnalysisPlan& plan,
                         StagedFiles& files, JobResult& result) {
  ot::track::TrackSummary& summary = result.summary;
  s.host.setText(s.node, "analysis_file_name", plan.path);
  result.script = s.host.saveScript();
  ot::track::writeFile(files.stage(o.outDir + "/session.nk"), result.script);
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
  ot::track::writeFile(files.stage(o.outDir + "/export_tracked_camera.py"), exported);
}

// The job once its folders are taken: the host's session, every output
// staged in `files`, and the commit.
JobResult runJob(const JobOptions& o, const AnalysisPlan& plan, StagedFiles& files,
                 std::ostream& log, const std::atomic<bool>* stop) {
  const ClipFrames& clip = *o.clip;
  JobResult result;
  ot::track::TrackSummary& summary = result.summary;
  summary.outDir = o.outDir;
  summary.width = clip.width();
  summary.height = clip.height();
  summary.framesRead = clip.last() - clip.first() + 1;
  summary.analysisPath = plan.path;
  for (int f = clip.first(); f <= clip.last(); ++f) summary.truthFrames += int(o.truth.count(f));

  Session s(o, stop);
  const auto stopped = [&]() {
    summary.stopped = true;
    return result;
  };
  if (stopAsked(stop) || !analyseClip(s, o, plan, files, result, log)) return stopped();
  // The first frame at the start pose, added as a keyframe on the toolbar.
  keyPoseOnToolbar(s.host, s.node, clip.first(), o.start);
  if (stopAsked(stop) || !trackToEnd(s, o, result, log)) return stopped();
  if (o.fixDrift && !keyframeWhereDrifting(s, o, stop, result, log)) return stopped();
  if (!readKeys(s, o, files, stop, result, log)) return stopped();
  if (o.texture && !bakeTexture(s.host, o, s.node, s.cam, files, stop, result, log)) return stopped();
  if (stopAsked(stop)) return stopped();
  if (o.keepOutputs) {
    writeCharts(o, summary, files);
    saveScriptAndExport(s, o, plan, files, result);
  }
  files.commit();
  for (const std::string& notice : files.takeNotices()) log << notice << std::endl;
  ot::track::writeSummary(log, summary, o.outDir);
  if (o.keepOutputs)
    log << "also in " << o.outDir << ": session.nk, export_tracked_camera.py"
        << (result.texturePath.empty() ? "" : ", texture.png") << "\n";
  return result;
}

}  // namespace

void checkPlugin(const std::string& plugin) {
  std::error_code ec;
  if (!fs::is_regular_file(plugin, ec))
    throw ot::track::InputError("The plug-in " + plugin +
                                (fs::exists(plugin, ec) ? " is not a file." : " does not exist."));
  TestHost host;
  try {
    loadOnce(host, plugin);
  } catch (const ndk::testing::HostError& e) {
    throw ot::track::InputError("The plug-in " + plugin + " does not load: " + e.what() + ".");
  }
  if (DD::Image::Op::Description::find("Formtrail") == nullptr)
    throw ot::track::InputError("The plug-in " + plugin +
                                " loads but registers no \"Formtrail\" node class.");
}

JobResult runFormtrailJob(const JobOptions& options, std::ostream& log, const std::atomic<bool>* stop,
                          StagedFiles* with) {
  checkJob(options);
  // The output folder by its physical path, once: every file of the job,
  // the analysis file's reuse check and the messages name the folder the
  // system writes.
  JobOptions o = options;
  o.outDir = ot::track::outputFolder(options.outDir);
  const ClipFrames& clip = *o.clip;
  // A named analysis file (or the record made beside it) that is one of
  // the job's own outputs would be overwritten by them, or they by it.
  if (!o.analysisFile.empty()) {
    ot::track::refuseOwnOutput(o.analysisFile, o.outDir, isJobOutput, "The analysis file");
    ot::track::refuseOwnOutput(o.analysisFile + ".txt", o.outDir, isJobOutput,
                               "The analysis file's record");
  }
  // Every file of the run is staged and moved into place when it ends
  // well; a folder that cannot be written, or that another run is writing
  // into, is refused here, before the host starts (or by the caller,
  // before its own work, when it took the folder in `with`).
  StagedFiles own;
  StagedFiles& files = with != nullptr ? *with : own;
  files.addSet(o.outDir, isJobOutput);
  for (const std::string& notice : files.takeNotices()) log << notice << std::endl;
  const AnalysisPlan plan = planAnalysis(o, analysisRecord(clip));
  if (plan.analyse) {
    // A named analysis file's folder is the run's too, refused likewise.
    files.addFolder(fs::path(plan.path).parent_path().string());
    files.stage(plan.path);
  }
  for (const std::string& notice : files.takeNotices()) log << notice << std::endl;
  try {
    return runJob(o, plan, files, log, stop);
  } catch (const ot::track::EarlierFilesNotRestored&) {
    throw;  // names no staged file
  } catch (const ot::track::OutputError& e) {
    // A writer names the staged path it was given; the user looks for the
    // file where the run puts it.
    throw ot::track::OutputError(files.withTargetNames(e.what()));
  }
}

bool isJobOutput(const std::string& name) {
  for (const char* own : {"track.csv", "chart.png", "error.png", "texture.png", "session.nk",
                          "export_tracked_camera.py"})
    if (name == own) return true;
  return ot::track::isNumberedFile(name, "overlay_", 5, ".png");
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
