#include "components/helpers_loader.h"

#include <memory>

#include <GL/gl.h>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "host/framework/table_holder.h"
#include "host/framework/undo.h"
#include "host/render/debug_primitives.h"
#include "host/render/gl_state.h"
#include "host/scripts/snippets.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/OutputContext.h"
#include "ndk/ViewerContext.h"

namespace {

constexpr const char* kUndoStorage = "_helpers_import_undo_storage";
constexpr const char* kBeginImport = "_begin_helpers_import_undo";
constexpr const char* kEndImport = "_end_helpers_import_undo";
constexpr const char* kAddUserTrack = "addUserTrack";
constexpr const char* kIdCounter = "_helpers_next_id";
constexpr DD::Image::Knob::FlagMask kHidden =
    DD::Image::Knob::NO_RERENDER | DD::Image::Knob::INVISIBLE;

// Holds the undo group of an import across the several knob presses of the
// import script; a group still open when the node goes closes with it.
class HelpersImportUndoStorageKnob : public DD::Image::Knob {
 public:
  HelpersImportUndoStorageKnob(DD::Image::Knob_Closure* f, const char* name) : Knob(f, name) {}
  // The knob goes with its node, after the node's ops: the import's group
  // ends without change notices to them.
  ~HelpersImportUndoStorageKnob() override {
    if (!undo) return;
    cn::detail::endGroupOfDeletedNode();
    undo.reset();
  }
  const char* Class() const override { return "HelpersUndoStorageKnob"; }

  std::unique_ptr<cn::Undo> undo;
};

HelpersImportUndoStorageKnob* undoStorage(HelpersLoaderI& node) {
  return dynamic_cast<HelpersImportUndoStorageKnob*>(node.knob(kUndoStorage));
}

}  // namespace

HelpersLoader::HelpersLoader(const boost::shared_ptr<HelpersLoaderI>& node)
    : node_(node), storage_(*node) {}

HelpersLoader::~HelpersLoader() = default;

double HelpersLoader::uiFrame() const { return node_->uiContext().frame(); }

void HelpersLoader::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::AColorKnob(f, color_, "helpers_color", "helpers");
  DD::Image::Tooltip(f, "Specify helpers color.");
  DD::Image::SetFlags(f, DD::Image::Knob::NO_RERENDER);
}

void HelpersLoader::processHelpersTableTabKnobs(DD::Image::Knob_Closure& f) {
  using DD::Image::Knob;
  DD::Image::TabKnob(f, "UserTracks");
  storage_.processKnobs(f);
  // Ids handed out so far, saved with the node: a deleted track's id is
  // never given to a new one, so links to it cannot move to another track.
  // Declared before the undo storage: knobs go in reverse order, and every
  // knob an import records must outlive the storage that may end its group.
  DD::Image::StringKnob(f, &idCounterText_, kIdCounter);
  DD::Image::SetFlags(f, kHidden);
  DD::Image::ButtonKnob(f, kAddUserTrack, "");
  DD::Image::SetFlags(f, kHidden);
  DD::Image::CustomKnob(
      f, f.makeKnobs() ? new HelpersImportUndoStorageKnob(&f, kUndoStorage) : nullptr,
      kUndoStorage);
  DD::Image::SetFlags(f, kHidden);
  DD::Image::ButtonKnob(f, kBeginImport);
  DD::Image::SetFlags(f, kHidden);
  DD::Image::ButtonKnob(f, kEndImport);
  DD::Image::SetFlags(f, kHidden);
  DD::Image::PyScriptKnob(f, scripts::trackerImport(), "import_tracker", "import tracker");
  DD::Image::Tooltip(
      f,
      "Import user tracks from a Tracker or a CameraTracker node. Use a Tracker node to create "
      "user tracks.");
  DD::Image::SetFlags(f, Knob::NO_RERENDER | Knob::STARTLINE);
  DD::Image::ButtonKnob(f, "delete_helpers", "delete helpers");
  DD::Image::Tooltip(f, "Remove the selected helper tracks.");
  DD::Image::SetFlags(f, Knob::NO_RERENDER);
  DD::Image::ButtonKnob(f, "set_reference_frame", "set reference frame");
  DD::Image::Tooltip(
      f,
      "Use current frame as reference frame to selected helper tracks.Current frame should be "
      "keyframe.");
  DD::Image::SetFlags(f, Knob::NO_RERENDER);
}

void HelpersLoader::loadIdCounter() {
  DD::Image::Knob* k = node_->knob(kIdCounter);
  // A counter that cannot grow (a damaged script) is no counter: the next
  // id then comes from the table's ids alone.
  const auto counter = cn::tryParseSizeT(k ? k->get_text() : idCounterText_);
  if (!counter || !storage_.setIdCounter(*counter)) storage_.setIdCounter(1);
}

void HelpersLoader::storeIdCounter(cn::Undo& undo) {
  DD::Image::Knob* k = node_->knob(kIdCounter);
  if (!k) return;
  const std::string text = cn::makeString(storage_.idCounter());
  if (k->get_text() == text) return;
  undo.addKnob(*k);
  k->set_text(text.c_str());
}

cn::Undo* HelpersLoader::importUndo() {
  auto* storage = undoStorage(*node_);
  return storage ? storage->undo.get() : nullptr;
}

void HelpersLoader::closeImportUndo() {
  if (auto* storage = undoStorage(*node_)) storage->undo.reset();
}

bool HelpersLoader::knob_changed(DD::Image::Knob* k) {
  if (!k) return false;
  const std::string name = k->name();
  if (name == kBeginImport) {
    auto* storage = undoStorage(*node_);
    if (!storage) return true;
    // A group left open by an import that never ended is closed here, so
    // that it does not take in the edits made since.
    storage->undo.reset();
    storage->undo = std::make_unique<cn::Undo>();
    return true;
  }
  if (name == kEndImport || name == kAddUserTrack) {
    // Without an open import group the change is a step of its own.
    std::unique_ptr<cn::Undo> temporary;
    cn::Undo* undo = importUndo();
    if (!undo) {
      temporary = std::make_unique<cn::Undo>();
      undo = temporary.get();
    }
    loadIdCounter();
    if (name == kEndImport) {
      storage_.initializeImportedHelpers(*undo);
    } else {
      storage_.addNewHelper(*undo);
    }
    storeIdCounter(*undo);
    if (name == kEndImport) closeImportUndo();
    return true;
  }
  if (name == "delete_helpers") {
    closeImportUndo();
    cn::Undo undo;
    loadIdCounter();
    storage_.deleteSelected(undo);
    storeIdCounter(undo);
    return true;
  }
  if (name == "set_reference_frame") {
    closeImportUndo();
    cn::Undo undo;
    storage_.setSelectedHelpersReferenceFrame(uiFrame(), undo);
    return true;
  }
  if (name == "helpers") {
    // The import script fills cells inside its own group.
    if (cn::Undo* undo = importUndo()) {
      storage_.validateModifiedHelpers(*undo);
      return true;
    }
    cn::Undo undo;
    storage_.validateModifiedHelpers(undo);
    return true;
  }
  return false;
}

void HelpersLoader::build_handles(DD::Image::ViewerContext* ctx) {
  if (!ctx || ctx->viewer_mode() != DD::Image::VIEWER_2D || !node_->panel_visible() ||
      ctx->event() <= 3 || drawingDisabled_ != 0)
    return;
  ctx->add_draw_handle(&HelpersLoader::draw, this, node_->node(), 16);
}

void HelpersLoader::draw(void* data, DD::Image::Node*, DD::Image::ViewerContext* ctx) {
  if (ctx && ctx->event() == DD::Image::DRAW_LINES)
    static_cast<HelpersLoader*>(data)->drawHelpers(ctx);
}

void HelpersLoader::drawHelpers(DD::Image::ViewerContext* ctx) {
  const double t = uiFrame();
  const auto helpers = storage_.loadHelpersAt(t);
  const float zoom = ctx->zoom();
  const float crossSize = zoom > 0.0f ? 7.0f / zoom : 7.0f;
  const glm::mat4 m = node_->cameraViewProjMatAt(t) * node_->globalTransformationMatAt(t);
  const rg::Geo& geo = node_->transformedGeoAt(t);
  // Colour, line width, stipple and point size go back to the viewer's.
  glPushAttrib(GL_CURRENT_BIT | GL_LINE_BIT | GL_POINT_BIT | GL_ENABLE_BIT);
  for (const auto& h : helpers) {
    glm::vec3 position;
    if (!rg::getSurfacePoint(geo, h.surfacePoint, position)) continue;
    const glm::vec3 projected = math::transform(position, m);
    glColor4f(0.0f, 1.0f, 1.0f, 0.5f);
    cn::render::drawResidual(h.imagePoint, glm::vec2(projected));
    glColor4f(color_[0], color_[1], color_[2], color_[3]);
    glLineWidth(2.0f);
    cn::render::drawCross(h.imagePoint, crossSize);
    glLineWidth(1.0f);
  }
  glPopAttrib();
}

std::vector<ot::Helper> HelpersLoader::loadHelpersAt(double frame) {
  return storage_.loadHelpersAt(frame);
}

std::vector<ot::Helper> HelpersLoader::loadHelpersAtNextFrame(double currentFrame,
                                                              double nextFrame) {
  return storage_.loadHelpersAtNextFrame(currentFrame, nextFrame);
}

std::vector<DD::Image::LinkableKnobInfo> HelpersLoader::getLinkableKnobs(int knobType) const {
  std::vector<DD::Image::LinkableKnobInfo> links;
  if (knobType != DD::Image::LinkableI::kXY) return links;
  // Link descriptions read the table only; the storage is not changed.
  const_cast<ot::HelpersStorage&>(storage_).loadLinks(links);
  return links;
}

bool HelpersLoader::canCreateNewLinkableKnob(int) const { return false; }

DD::Image::LinkableKnobInfo HelpersLoader::makeNewLinkableKnob(int) {
  return DD::Image::LinkableKnobInfo(nullptr, "", false, false);
}

void HelpersLoader::createNewLinkableKnob(int) {}
