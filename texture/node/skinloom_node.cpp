/*
 * Implements the host node that bakes a texture from several frames of a plate, a geometry and a
 * camera. The frame text becomes inputFrames_, and entry k of that list decides the frame at which
 * slot k of each of the three inputs is opened. _validate() sets the output format and validates
 * the inputs, getRequests() asks for the plates, and renderStripe() bakes through loadInputs(),
 * one frame at a time, then copies the result into the host's plane. A bad frame list is
 * remembered in framesError_, so that validation can report it again.
 */
#include "texture/node/skinloom_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <sstream>

#include <glm/matrix.hpp>
#include <opencv2/core.hpp>

#include "core/utils/base_exception.h"
#include "core/utils/frame_numbers.h"
#include "core/utils/progress_callback.h"
#include "host/framework/image_loading.h"
#include "host/framework/op_progress_callback.h"
#include "host/framework/update_check.h"
#include "host/texts/ui_strings.h"
#include "ndk/CameraOp.h"
#include "ndk/Format.h"
#include "ndk/GeoOp.h"
#include "ndk/Geometry.h"
#include "ndk/ImagePlane.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/OpError.h"
#include "rig/geometry_list_io.h"
#include "texture/node/frame_ranges.h"
#include "texture/skinloom.h"
#include "texture/texture_reproject.h"

namespace {

constexpr const char* kNodeName = "Skinloom";
// The values are the host's input numbers. The range tests from kBg to kCam in split_input() and
// inputContext() need them to stay contiguous.
enum Input { kBg = 0, kGeo = 1, kCam = 2 };

DD::Image::Op* constructSkinloom(DD::Image::Node* node) { return new SkinloomNode(node); }

// Built once at load time, with the node's description.
const std::string& helpText() { return ui_strings::constructSkinloomHelpString(); }
// Binding this reference is what makes helpText() run during static initialisation; nothing else
// reads it, hence the attribute.
[[maybe_unused]] const std::string& kHelpAtLoad = helpText();

}  // namespace

const DD::Image::Op::Description SkinloomNode::DESCRIPTION(kNodeName, constructSkinloom);

// The starting values come from hx::Skinloom, so the node and the library interface share one set
// of defaults.
SkinloomNode::SkinloomNode(DD::Image::Node* node)
    : DD::Image::PlanarIop(node),
      backFaceCulling_(hx::Skinloom::defaultBackFaceCulling()),
      stretchingSuppression_(hx::Skinloom::defaultFaceAnglesAffection()),
      expandEdges_(hx::Skinloom::defaultUvExpandPercents()),
      equalizeBrightness_(hx::Skinloom::defaultEqualizeBrightness()),
      equalizeColour_(hx::Skinloom::defaultEqualizeColour()) {}

SkinloomNode::~SkinloomNode() = default;

const char* SkinloomNode::Class() const { return kNodeName; }

const char* SkinloomNode::node_help() const { return helpText().c_str(); }

const char* SkinloomNode::input_label(int input, char*) const {
  switch (input) {
    case kBg:
      return "bg";
    case kGeo:
      return "geo";
    case kCam:
      return "cam";
    default:
      return "";
  }
}

// Each input is split into the full number of slots, whatever the length of the frame list;
// inputContext() then gives the slots past its end a fixed frame.
int SkinloomNode::split_input(int input) const {
  return input >= kBg && input <= kCam ? kMaxInputFrames : 1;
}

// A null op is accepted on the three inputs, so leaving one unconnected is not refused here.
bool SkinloomNode::test_input(int input, DD::Image::Op* op) const {
  switch (input) {
    case kBg:
      return op == nullptr || dynamic_cast<DD::Image::Iop*>(op) != nullptr;
    case kGeo:
      return op == nullptr || dynamic_cast<DD::Image::GeoOp*>(op) != nullptr;
    case kCam:
      return op == nullptr || dynamic_cast<DD::Image::CameraOp*>(op) != nullptr;
    default:
      return false;
  }
}

DD::Image::Op* SkinloomNode::default_input(int input) const {
  switch (input) {
    case kBg:
      return DD::Image::Iop::default_input(outputContext());
    case kCam:
      return DD::Image::CameraOp::default_camera();
    default:
      return nullptr;
  }
}

void SkinloomNode::knobs(DD::Image::Knob_Closure& f) {
  using DD::Image::Knob;
  cn::initUpdateChecking(f, *this, kNodeName);
  DD::Image::FormatKnob(f, &textureFormat_, "texture_format", "texture format");
  DD::Image::Tooltip(f, "format of a texture created by Skinloom");
  DD::Image::StringKnob(f, &inputFramesText_, "input_frames", "frames");
  // Stored early because inputContext() needs the frame list while the host is still opening the
  // inputs. The relative flag below is marked for the same reason.
  DD::Image::SetFlags(f, Knob::EARLY_STORE);
  DD::Image::Tooltip(f, ui_strings::inputFramesKnobTooltip(kMaxInputFrames).c_str());
  // Placed right after the text knob, so that inputFrames_ follows the text whenever the host
  // walks the knobs, and not only after an edit that reaches knob_changed().
  updateInputFrames();
  DD::Image::ButtonKnob(f, "auto_input_frames", "Autodetect");
  DD::Image::Tooltip(f, ui_strings::AUTOMATIC_INPUT_FRAMES_KNOB_TOOLTIP.c_str());
  DD::Image::TextKnob(f, "", nullptr, " ");
  DD::Image::BoolKnob(f, &relativeInputFrames_, "relative_input_frames",
                      "relative to the current frame");
  DD::Image::SetFlags(f, Knob::EARLY_STORE);
  DD::Image::Tooltip(f, ui_strings::RELATIVE_INPUT_FRAMES_KNOB_TOOLTIP.c_str());
  DD::Image::BoolKnob(f, &backFaceCulling_, "back_face_culling", "back-face culling");
  DD::Image::Tooltip(f, "Enable back-face culling.");
  DD::Image::FloatKnob(f, &stretchingSuppression_, "stretching_suppression",
                       "stretching suppression");
  DD::Image::SetRange(f, 0, 100);
  DD::Image::SetFlags(f, Knob::LOG_SLIDER);
  DD::Image::Tooltip(
      f,
      "how face observation angle affects merging texture reprojections. Zero would mean that for "
      "every pixel in the texture you'll get an average colour of that pixel between all frames "
      "where it was found. And the larger the number - the more the algorithm prefers frames "
      "where the angle of view to the pixel is closer to 90 degrees, still mixing colours from all "
      "frames but with different strength.");
  DD::Image::FloatKnob(f, &expandEdges_, "expand_edges", "expand edges");
  DD::Image::SetRange(f, 0, 100);
  DD::Image::SetFlags(f, Knob::LOG_SLIDER);
  DD::Image::Tooltip(
      f,
      "expand isolated parts in the resulting texture to eliminate seams. The value determines "
      "the expantion percents of the output format height. Pixel color is taken from the closest "
      "reprojected pixel.");
  DD::Image::TextKnob(f, "", nullptr, " ");
  DD::Image::BoolKnob(f, &equalizeBrightness_, "equalize_brightness", "equalize brightness");
  DD::Image::Tooltip(f,
                     "try to adjust all reprojections brightness to match the first reprojection");
  DD::Image::BoolKnob(f, &equalizeColour_, "equalize_colour", "equalize colour");
  DD::Image::Tooltip(f, "try to adjust all reprojections colour to match the first reprojection");
}

// Returning 1 tells the host that the change was handled here; other knobs are left to the base
// class.
int SkinloomNode::knob_changed(DD::Image::Knob* k) {
  cn::checkForUpdates(kNodeName, *this);
  if (k && k->name() == "input_frames") {
    updateInputFrames();
    return 1;
  }
  if (k && k->name() == "auto_input_frames") {
    autodetectInputFrames();
    return 1;
  }
  return DD::Image::PlanarIop::knob_changed(k);
}

// Rebuilds inputFrames_ and framesError_ together from the text. Empty text gives no frames and no
// error, a malformed word gives an error and no frames, and too long a list keeps its first
// kMaxInputFrames entries but still sets the error.
void SkinloomNode::updateInputFrames() {
  inputFrames_.clear();
  framesError_.clear();
  if (inputFramesText_.empty()) return;
  cn::FrameRangesResult parsed =
      cn::parseFrameRanges(inputFramesText_, static_cast<std::size_t>(kMaxInputFrames));
  if (parsed.status == cn::FrameRangesResult::Status::Malformed) {
    framesError_ = "'" + parsed.error + "'";
  } else {
    inputFrames_ = std::move(parsed.frames);
    if (parsed.status == cn::FrameRangesResult::Status::TooMany)
      framesError_ = ui_strings::skinloomMaximumFramesCountReached(kMaxInputFrames);
  }
  // The text goes through "%s" because it can quote what the user typed, where a percent sign must
  // not act as a format.
  if (!framesError_.empty()) error("%s", framesError_.c_str());
}

// Fills the frame knob with the key frames of the geometry in slot 0. The node's settings change
// only if that op carries the expected storage knob; otherwise a message is shown.
void SkinloomNode::autodetectInputFrames() {
  DD::Image::Op* upstream = input(inputNumber(kGeo, 0));
  DD::Image::Knob* knob = upstream ? upstream->knob("keyframes") : nullptr;
  // Our keyframe storage knob, recognised by its class name: the upstream
  // node may live in another module, where the C++ type is another one.
  if (!knob || std::string(knob->Class()) != "KfStorageKnob") {
    message_f('!', "%s", "Autodetection is only available for Corvanta nodes");
    return;
  }
  // The set yields the frames in ascending order without repeats, so keys at 25, 1 and 10 become
  // the text "1 10 25", which parseFrameRanges() reads as three single frames.
  std::set<int> frames;
  knob->get_key_list(frames);
  std::ostringstream text;
  for (auto it = frames.begin(); it != frames.end(); ++it) text << (it == frames.begin() ? "" : " ") << *it;
  inputFramesText_ = text.str();
  if (DD::Image::Knob* framesKnob = this->knob("input_frames"))
    framesKnob->from_script(inputFramesText_.c_str());
  // Key frames are absolute numbers; with the relative option left on they would be shifted by the
  // current frame.
  if (DD::Image::Knob* relative = this->knob("relative_input_frames")) relative->set_value(0.0);
}

// The one place where a list entry becomes a real frame. inputContext() and getInputFrames() both
// use it, so the frame named in an error is the one its input was opened at. The slot must be
// below inputFrames_.size(), as the lookup is unchecked.
int SkinloomNode::inputFrameAt(std::size_t slot, double contextFrame) const {
  const int shift = relativeInputFrames_ ? cn::truncateFrame(contextFrame) : 0;
  return cn::shiftFrame(inputFrames_[slot], shift);
}

std::vector<int> SkinloomNode::getInputFrames(const DD::Image::OutputContext& context) const {
  std::vector<int> frames;
  frames.reserve(inputFrames_.size());
  for (std::size_t k = 0; k < inputFrames_.size(); ++k)
    frames.push_back(inputFrameAt(k, context.frame()));
  return frames;
}

// Opens each slot at its own frame instead of the node's current one, which is how a single render
// sees many moments at once. The returned reference is to scratch, owned by the caller.
const DD::Image::OutputContext& SkinloomNode::inputContext(int n, int offset,
                                                           DD::Image::OutputContext& scratch) const {
  scratch = outputContext();
  if (n >= kBg && n <= kCam) {
    const bool listed = offset >= 0 && static_cast<std::size_t>(offset) < inputFrames_.size();
    // Slots past the end of the list get frame 0, so their context does not vary with the
    // timeline.
    scratch.setFrame(listed ? inputFrameAt(static_cast<std::size_t>(offset), scratch.frame()) : 0.0);
  }
  return scratch;
}

// For the user interface every input keeps the node's own UI context; the frame list plays no part
// in it.
const DD::Image::OutputContext* SkinloomNode::inputUIContext(int,
                                                             DD::Image::OutputContext& scratch) const {
  scratch = uiContext();
  return &scratch;
}

// With relative frames the result depends on the current frame, so the hash must change with it.
// With absolute frames a constant is added instead, and moving along the timeline does not by
// itself call for a new bake.
void SkinloomNode::append(DD::Image::Hash& hash) {
  hash.append(relativeInputFrames_ ? outputContext().frame() : 0.0);
}

void SkinloomNode::_validate(bool forReal) {
  if (!framesError_.empty()) error("%s", framesError_.c_str());
  // An empty list is not an error: the node simply offers no channels.
  if (inputFrames_.empty()) {
    info().channels(DD::Image::Mask_None);
    return;
  }
  DD::Image::Format format = textureFormat_.format;
  // No format set: the host's default format, as the black default image has.
  if (format.width() <= 0 || format.height() <= 0) {
    DD::Image::Iop* black = DD::Image::Iop::default_input(outputContext());
    // The format of an op can be relied on only after its validation.
    black->validate(forReal);
    format = black->format();
  }
  info().format(format);
  info().channels(DD::Image::Mask_RGBA);
  for (std::size_t k = 0; k < inputFrames_.size(); ++k)
    for (const int n : {kBg, kGeo, kCam}) {
      // All three inputs of each listed slot must exist. One missing op, in practice a geometry
      // since the others have defaults, withdraws the channels of the whole node.
      DD::Image::Op* op = input(inputNumber(n, static_cast<int>(k)));
      if (!op) {
        info().channels(DD::Image::Mask_None);
        return;
      }
      op->validate(forReal);
    }
  info().channels(DD::Image::Mask_RGBA);
}

// Asks for the full format area of every listed plate and ignores the requested box, because a
// texel anywhere in the texture may take its colour from any pixel of a plate. Geometry and
// cameras are not images and are read directly during the bake.
void SkinloomNode::getRequests(const DD::Image::Box&, const DD::Image::ChannelSet&, int count,
                               DD::Image::RequestOutput& requests) const {
  for (std::size_t k = 0; k < inputFrames_.size(); ++k) {
    auto* bg = dynamic_cast<DD::Image::Iop*>(input(inputNumber(kBg, static_cast<int>(k))));
    if (!bg) continue;
    const DD::Image::Format& f = bg->format();
    requests.request(bg, DD::Image::Box(f.x(), f.y(), f.r(), f.t()), DD::Image::Mask_RGBA, count);
  }
}

// Bakes the texture for the whole output box and then fills the part that the plane covers. Each
// early return leaves the plane unwritten.
void SkinloomNode::renderStripe(DD::Image::ImagePlane& plane) {
  if (stretchingSuppression_ < 0) {
    error("invalid '%s' value. Should be >= 0", "stretching suppression");
    return;
  }
  if (expandEdges_ < 0) {
    error("invalid '%s' value. Should be >= 0", "expand edges");
    return;
  }
  cn::OpProgressCallback bridge(*this, false, "");
  bridge.setProgressAndCheckAbort(0.0);
  const std::vector<int> frames = getInputFrames(outputContext());
  const DD::Image::Box& box = info().box();
  // The bake reports 0 to 1 on its own scale, mapped here to the first 95 percent; the rest is
  // left for writing the plane.
  utils::ProgressIntervalWrapper progress(bridge, 0.0, 0.95);
  // The plate of the frame being baked, read in place in the host's plane:
  // the bake is done with a frame's image before it asks for the next.
  DD::Image::ImagePlane plate;
  // The loader holds frames and plate by reference, so it must not be used after this function
  // returns.
  const texture_reproject::FrameLoader loader = [this, &frames, &plate](
                                                    std::uint64_t index, cv::Mat_<cv::Vec4f>& image,
                                                    cn::scene::Mvp& mvp, rg::Geo& geo) {
    return loadInputs(static_cast<std::size_t>(index), frames, image, plate, mvp, geo);
  };
  cv::Mat_<cv::Vec4f> texture;
  bool baked = false;
  try {
    // Rows come from the box's height and columns from its width: a 1920 x 1080 format bakes 1080
    // rows of 1920 texels.
    baked = texture_reproject::buildTexture(
        frames.size(), box.t - box.y, box.r - box.x, stretchingSuppression_, expandEdges_,
        backFaceCulling_, equalizeBrightness_, equalizeColour_, loader, texture, progress);
  } catch (const std::exception& e) {
    // Exceptions end here as a node error, so that they do not pass into the host's render thread.
    error("%s", e.what());
    return;
  }
  // When loadInputs() stops the bake it has already reported its reason, unless the render was
  // aborted, so nothing is added here.
  if (!baked) return;
  writeTextureToPlane(texture, plane);
  bridge.setProgressAndCheckAbort(1.0);
}

// Supplies one frame to the bake: plate, then geometry, then camera. A false return stops the
// bake. The frame number serves only the error messages, since the slots were already opened at
// their frames by inputContext().
bool SkinloomNode::loadInputs(std::size_t index, const std::vector<int>& frames,
                              cv::Mat_<cv::Vec4f>& image, DD::Image::ImagePlane& plate,
                              cn::scene::Mvp& mvp, rg::Geo& geo) {
  const int frame = frames[index];
  const int slot = static_cast<int>(index);
  auto* bg = dynamic_cast<DD::Image::Iop*>(input(inputNumber(kBg, slot)));
  bool read = false;
  try {
    read = bg != nullptr && cn::loadRgbaMat(bg, image, plate);
    // An upstream op that could not produce its image reports an error.
    if (read && DD::Image::opHasError(*bg)) read = false;
  } catch (const utils::BaseException&) {
    read = false;  // a host-layer failure: reported as an unreadable plate
  }
  if (!read) {
    // An abort also leaves the plate unread, but it is the user's doing and must not show up as a
    // node error.
    if (aborted()) return false;
    error("%s", ui_strings::skinloomFailedReadInput("bg", frame).c_str());
    return false;
  }
  rg::RiggedGeo rig;
  glm::mat4 model(1.0f);
  if (!loadGeometryInput(index, rig, model)) {
    error("%s", ui_strings::skinloomFailedReadInput("geo", frame).c_str());
    return false;
  }
  geo = rig.transformed();
  const auto [view, projection] = loadCameraInputViewProj(index);
  mvp.model = model;
  mvp.view = view;
  mvp.inverseView = glm::inverse(view);
  mvp.projection = projection;
  return true;
}

// Reads the geometry of one slot. A missing op or an exception while parsing gives false; rig and
// model may be partly filled by then, and the caller discards them.
bool SkinloomNode::loadGeometryInput(std::size_t index, rg::RiggedGeo& rig, glm::mat4& model) {
  auto* geoOp = dynamic_cast<DD::Image::GeoOp*>(input(inputNumber(kGeo, static_cast<int>(index))));
  if (!geoOp) return false;
  try {
    DD::Image::Scene scene;
    DD::Image::GeometryList list;
    geoOp->get_geometry(scene, list);
    rg::parseGeometryList(list, true, rig, model);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Returns the view and the projection in that order, the latter leading straight to plate pixels
// rather than to the -1 .. 1 range. Without a camera both are the identity.
std::pair<glm::mat4, glm::mat4> SkinloomNode::loadCameraInputViewProj(std::size_t index) {
  auto* cam = dynamic_cast<DD::Image::CameraOp*>(input(inputNumber(kCam, static_cast<int>(index))));
  if (!cam) return {glm::mat4(1.0f), glm::mat4(1.0f)};
  // The matrices are read below, so the camera has to be validated first.
  cam->validate(true);
  DD::Image::Matrix4 toFormat;
  if (auto* plate = dynamic_cast<DD::Image::Iop*>(input(inputNumber(kBg, 0)))) {
    plate->validate(true);
    const DD::Image::Format& format = plate->format();
    DD::Image::CameraOp::to_format(toFormat, &format);
    // The plate loads from its format area's corner: pixels count from
    // there, not from the host's origin.
    toFormat[3][0] -= static_cast<float>(format.x());
    // The shift sits in the translation column, which is multiplied by w, so after the perspective
    // divide it is a plain pixel offset. With a format starting at x = 100, a point at host column
    // 130 lands in image column 30.
    toFormat[3][1] -= static_cast<float>(format.y());
  }
  const glm::mat4 projection = (toFormat * cam->projection()).toGlm();
  // The camera's matrix places it in the world; the view is the opposite transform, from world to
  // camera.
  const glm::mat4 view = glm::inverse(cam->matrix().toGlm());
  return {view, projection};
}

// Copies the overlap of the texture and the plane, texture row y going to host row y without a
// flip. Plane pixels outside the texture are not written.
void SkinloomNode::writeTextureToPlane(const cv::Mat_<cv::Vec4f>& texture,
                                       DD::Image::ImagePlane& plane) {
  {
    // The check and the change must happen as one step if several threads share the plane. The
    // lock is released before the copying starts.
    std::lock_guard<std::mutex> lock(plane.writeMutex());
    if (!plane.isWritable()) plane.makeWritable();
  }
  const DD::Image::Box& b = plane.bounds();
  // A channel that the plane does not carry gets a negative number, which the per-channel loop
  // skips.
  const int comps[4] = {plane.chanNo(DD::Image::Chan_Red), plane.chanNo(DD::Image::Chan_Green),
                        plane.chanNo(DD::Image::Chan_Blue), plane.chanNo(DD::Image::Chan_Alpha)};
  float* data = plane.writable();
  const long rowStride = plane.rowStride();
  const long colStride = plane.colStride();
  const long chanStride = plane.chanStride();
  // The usual plane interleaves red, green, blue and alpha as the texture
  // does: whole rows are copied then.
  const bool sameLayout = colStride == 4 && chanStride == 1 && comps[0] == 0 && comps[1] == 1 &&
                          comps[2] == 2 && comps[3] == 3;
  // Clips the columns once for the row copy. With plane columns -2 to 10 and a texture 8 wide, x0
  // is 0 and x1 is 8: eight texels are copied, starting (0 + 2) * 4 = 8 floats into the row.
  const int x0 = std::max(b.x, 0);
  const int x1 = std::min(b.r, texture.cols);
  for (int y = b.y; y < b.t; ++y) {
    if (y < 0 || y >= texture.rows) continue;
    const cv::Vec4f* row = texture[y];
    if (sameLayout) {
      // Without overlap the difference would be zero or negative, and a negative one would turn
      // into a huge size in the cast.
      if (x1 > x0)
        std::memcpy(data + (y - b.y) * rowStride + (x0 - b.x) * colStride, row + x0,
                    static_cast<std::size_t>(x1 - x0) * sizeof(cv::Vec4f));
      continue;
    }
    for (int x = b.x; x < b.r; ++x) {
      if (x < 0 || x >= texture.cols) continue;
      // General layout: strides count floats, and positions are relative to the plane's corner,
      // not to the texture's.
      float* px = data + (y - b.y) * rowStride + (x - b.x) * colStride;
      for (int c = 0; c < 4; ++c)
        if (comps[c] >= 0) px[comps[c] * chanStride] = row[x][c];
    }
  }
}
