/*
 * Turns a node's results into new host nodes by composing Python text and passing it to the
 * adapter to run. A scene change rebuilds the list of offered modes, the bone names and the menu
 * together, because the selected menu index is later decoded against that list and those names.
 * Pressing the export button decodes the index and runs the matching script call; a bone is first
 * sampled frame by frame into curve text. Two value providers work apart from this path and
 * compute the camera's pose relative to the object for whichever frame is asked.
 */
#include "components/exporting.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>

#include "core/rigged/scene_holder.h"
#include "host/framework/table_holder.h"
#include "host/scripts/snippets.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/OutputContext.h"

namespace cn {
namespace {

const char* const kLinkTooltip =
    "If checked all result changes in Formtrail will be passed to an exported node. If you want to "
    "move "
    "exported data (copy to another script for example) uncheck this";

const char* const kCameraTooQuestion =
    "You are using the default camera or custom focal length, would you like to export a Camera "
    "node too?";

}  // namespace

bool runPythonInHost(DD::Image::Op& op, const std::string& text) {
  (void)op;
  const bool ok = DD::Image::Op::script_command(text.c_str(), true, false);
  // The host's error text, read while the lock is held.
  const char* result = ok ? nullptr : DD::Image::Op::script_result(true);
  // The text is copied into a string here because it is still needed after the unlock. An empty
  // result counts as none, so the dialog has a reason to show either way.
  const std::string why = result && *result ? result : "the host's Python gave no reason";
  // script_command takes the lock whether or not the command succeeds.
  DD::Image::Op::script_unlock();
  // The dialog opens only after the unlock, so the script lock is not held while the user reads
  // it. Passing the text through "%s" keeps a percent sign in a Python error from being read as a
  // format.
  if (!ok) DD::Image::Op::message_f('!', "%s", ("The export failed: " + why).c_str());
  return ok;
}

// One curve holds one matrix element over time, with one value per matrix. A single identity
// matrix at frame 5 gives "{{curve x5 1} {curve x5 0} {curve x5 0} {curve x5 0}}" as its first row
// group. An empty sequence still gives sixteen curves, without values.
std::string matricesToCurves(int first, const std::vector<glm::mat4>& matrices) {
  std::ostringstream os;
  // The stream's default of six digits would round the values; a float needs nine to read back
  // unchanged.
  os.precision(std::numeric_limits<float>::max_digits10);
  for (int r = 0; r < 4; ++r) {
    if (r) os << ' ';
    os << '{';
    for (int c = 0; c < 4; ++c) {
      if (c) os << ' ';
      os << "{curve x" << first;
      // glm indexes by column first, so m[c][r] is row r, column c. A translation therefore ends
      // up in the last curve of the first three groups.
      for (const glm::mat4& m : matrices) os << ' ' << m[c][r];
      os << '}';
    }
    os << '}';
  }
  return os.str();
}

std::vector<double> Exporting::InvProvider::provideValues(
    const DD::Image::ArrayKnobI*, const DD::Image::OutputContext& context) const {
  const double t = context.frame();
  // Going from camera to world and then from world to object gives the camera's pose in object
  // space. Without rotation, an object at x = 2 and a camera at x = 5 give a translation of (3, 0,
  // 0).
  const glm::mat4 objectFromCamera = glm::inverse(owner_.adapter_->globalTransformationMatAt(t)) *
                                     owner_.adapter_->cameraInverseViewMatAt(t);
  if (mode_ == 0) {
    // The quaternion conversion expects a pure rotation in the upper 3x3 part; scale in either
    // matrix would distort the angles.
    const glm::vec3 deg =
        glm::degrees(glm::eulerAngles(glm::quat_cast(glm::mat3(objectFromCamera))));
    return {deg.x, deg.y, deg.z};
  }
  return {objectFromCamera[3][0], objectFromCamera[3][1], objectFromCamera[3][2]};
}

Exporting::Exporting(const std::map<ExportMode, ExportModeDescription>& modes,
                     const boost::shared_ptr<ExportingI>& adapter)
    : exportModes_(modes),
      adapter_(adapter),
      rotationProvider_(*this, 0),
      translationProvider_(*this, 1) {
  // The callback holds a plain `this`, so the adapter must not call it once this object is
  // destroyed.
  adapter_->addSceneChangeCallback([this](const rg::SceneHolder& scene) { onSceneChanged(scene); });
}

void Exporting::processExportKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::TextKnob(f, "<b>Export</b>");
  // The menu starts empty and is filled by onSceneChanged(), since the entries depend on the
  // scene's bones.
  static const char* const kNoItems[] = {nullptr};
  exportModeKnob_ = DD::Image::EnumerationKnob(f, &selectedIndex_, kNoItems, "export_mode", " ");
  DD::Image::SetFlags(f, 0x85200);
  exportKnob_ = DD::Image::ButtonKnob(f, "export", "export");
  DD::Image::SetFlags(f, DD::Image::Knob::NO_RERENDER);
  DD::Image::Tooltip(f, "Create a node of the selected type.");
  linkOutputKnob_ = DD::Image::BoolKnob(f, &linkOutput_, "link_output", "link output");
  DD::Image::SetFlags(f, 0x4100);
  DD::Image::Tooltip(f, kLinkTooltip);
  DD::Image::Knob* rot = DD::Image::ArrayKnob(f, camRotate_, 3, 1, "cam_rotate");
  DD::Image::SetFlags(f, 0x4400);
  // The knob receives a pointer to a member, so this object must outlive the knob's use of it. The
  // same holds for the translation below.
  if (rot && rot->arrayKnob()) rot->arrayKnob()->setValueProvider(&rotationProvider_);
  DD::Image::Knob* tr = DD::Image::ArrayKnob(f, camTranslate_, 3, 1, "cam_translate");
  DD::Image::SetFlags(f, 0x4400);
  if (tr && tr->arrayKnob()) tr->arrayKnob()->setValueProvider(&translationProvider_);
  if (f.makeKnobs()) updateKnobStates();
}

void Exporting::updateKnobStates() {
  // Nothing to export before a scene offered modes.
  if (exportKnob_) exportKnob_->enable(!menuModes_.empty());
  // With an empty menu exportMode() falls back to TransformGeo, so this box stays enabled. A bone
  // entry disables it, because exportBone() writes sampled curves and does not read linkOutput_.
  if (linkOutputKnob_) linkOutputKnob_->enable(isLinkableMode());
}

bool Exporting::knob_changed(DD::Image::Knob* knob) {
  if (!knob) return false;
  if (knob->name() == "export") {
    doExport();
    return true;
  }
  if (knob->name() == "export_mode") {
    if (linkOutputKnob_) linkOutputKnob_->enable(isLinkableMode());
    return true;
  }
  return false;
}

Exporting::ExportMode Exporting::exportMode() const {
  if (menuModes_.empty()) return TransformGeo;
  const int index =
      exportModeKnob_ ? static_cast<int>(exportModeKnob_->get_value()) : selectedIndex_;
  if (index >= 0 && static_cast<std::size_t>(index) < menuModes_.size())
    return menuModes_[static_cast<std::size_t>(index)];
  // Bone is the last mode but takes one menu entry per bone, so an index past the list still means
  // Bone. With six modes and three bones, indices 5, 6 and 7 all give Bone.
  return menuModes_.back();
}

int Exporting::getExportedBoneIdx() const {
  if (menuModes_.empty() || menuModes_.back() != Bone) return -1;
  const int index =
      exportModeKnob_ ? static_cast<int>(exportModeKnob_->get_value()) : selectedIndex_;
  // The first bone sits at the index of the last mode. With six modes, index 5 gives bone 0 and
  // index 7 gives bone 2, while index 4 gives -1 and is rejected below.
  const int bone = index + 1 - static_cast<int>(menuModes_.size());
  if (bone < 0 || static_cast<std::size_t>(bone) >= boneNames_.size()) return -1;
  return bone;
}

std::vector<std::string> Exporting::generateExportMenu(const rg::SceneHolder& scene) const {
  std::vector<std::string> items;
  for (ExportMode m : menuModes_) {
    const std::string& label = exportModes_.at(m).label;
    if (m != Bone) {
      items.push_back(label);
      continue;
    }
    // Bones must be listed in scene order, because getExportedBoneIdx() turns the position in the
    // menu straight back into a bone index.
    for (std::size_t b = 0; b < scene.getBonesCount(); ++b)
      items.push_back(label + " '" + scene.getBoneName(b) + "'");
  }
  addExtraSpaces(items);
  return items;
}

std::string Exporting::generateExportTooltip() const {
  std::string text = "Specify export mode: <ul>";
  for (ExportMode m : menuModes_) {
    const ExportModeDescription& d = exportModes_.at(m);
    text += "<li><b>" + d.label + ":</b> " + d.tooltip + "</li>";
  }
  return text + "</ul>";
}

void Exporting::onSceneChanged(const rg::SceneHolder& scene) {
  const bool hasBones = scene.getBonesCount() > 0;
  std::vector<ExportMode> modes;
  // The map iterates in enum order, which puts Bone last; decoding the menu index depends on that.
  for (const auto& entry : exportModes_) {
    if (!hasBones && (entry.first == TransformRiggedGeo || entry.first == Bone)) continue;
    modes.push_back(entry.first);
  }
  std::vector<std::string> bones;
  if (hasBones)
    for (std::size_t b = 0; b < scene.getBonesCount(); ++b) bones.push_back(scene.getBoneName(b));
  // Rebuilt when the modes or the bones change: bone entries never go stale.
  if (modes == menuModes_ && bones == boneNames_) return;
  // Both members must be set before the menu and tooltip are generated, since those read
  // menuModes_.
  menuModes_ = modes;
  boneNames_ = bones;
  const std::vector<std::string> items = generateExportMenu(scene);
  if (exportModeKnob_) {
    if (DD::Image::Enumeration_KnobI* e = exportModeKnob_->enumerationKnob()) e->menu(items);
    // A shorter menu can leave the old selection out of range. Losing three bones shrinks eight
    // tracker entries to four, so index 6 goes back to 0.
    if (exportModeKnob_->get_value() >= static_cast<double>(items.size()) ||
        exportModeKnob_->get_value() < 0)
      exportModeKnob_->set_value(0);
    exportModeKnob_->tooltip(generateExportTooltip());
  }
  updateKnobStates();
}

void Exporting::callExportMethod(const std::string& method) {
  // The helper definitions are sent ahead of the call each time, so no export relies on an earlier
  // one having loaded them. nuke.thisNode() is resolved when the text runs, so the adapter has to
  // run it in this node's context.
  std::string text = scripts::exportScript();
  text += "\nCorvantaExportingUtils." + method + "(nuke.thisNode(), " +
          (linkOutput_ ? "True" : "False") + ")";
  adapter_->runPythonScriptInNuke(text);
}

void Exporting::export_camera_if_required() {
  // The order matters: the user is asked only when the first test holds.
  if (adapter_->isDefaultCameraOrNotConstantFL() &&
      adapter_->showQuestionDialog(kCameraTooQuestion))
    callExportMethod("export_camera");
}

void Exporting::doExport() {
  if (menuModes_.empty()) return;  // no scene yet: nothing to export
  switch (exportMode()) {
    case TransformGeo:
      callExportMethod("export_transform_geo");
      export_camera_if_required();
      break;
    case Axis:
      callExportMethod("export_axis");
      export_camera_if_required();
      break;
    case TransformRiggedGeo:
      callExportMethod("export_transform_rigged_geo");
      export_camera_if_required();
      break;
    case Camera:
      // A new camera is exported without a question only for the default camera or a focal length
      // that isn't constant. Otherwise the tracked camera is offered, and declining exports
      // nothing.
      if (adapter_->isDefaultCameraOrNotConstantFL()) {
        callExportMethod("export_camera");
      } else {
        auto it = exportModes_.find(TrackedCamera);
        const std::string label = it != exportModes_.end() ? it->second.label : "tracked Camera";
        if (adapter_->showQuestionDialog("You have a connected camera and don't use custom focal "
                                         "length. Do you want to export " +
                                         label + " instead?"))
          callExportMethod("export_tracked_camera");
      }
      break;
    case TrackedCamera:
      callExportMethod("export_tracked_camera");
      break;
    case Bone: {
      const int bone = getExportedBoneIdx();
      if (bone >= 0) exportBone(static_cast<std::size_t>(bone));
      break;
    }
  }
}

void Exporting::exportBone(std::size_t boneIndex) {
  // The first and last entries are taken as the ends of the range, so the keys must arrive in
  // ascending order.
  const std::vector<double> keys = adapter_->knobsKeyFrames();
  if (keys.empty()) return;
  // Frames are whole numbers within int's range; the span is counted in 64
  // bits, so keys at the ends of that range neither overflow nor wrap.
  const auto frameOf = [](double key, std::int64_t& out) {
    // The range test must come before the cast, which is undefined for values that do not fit. A
    // fractional key is cut toward zero, so 10.7 samples from frame 10.
    if (!std::isfinite(key) || key < std::numeric_limits<int>::min() ||
        key > std::numeric_limits<int>::max())
      return false;
    out = static_cast<std::int64_t>(key);
    return true;
  };
  std::int64_t first = 0, last = 0;
  if (!frameOf(keys.front(), first) || !frameOf(keys.back(), last) || last < first) {
    DD::Image::Op::message_f('!', "%s", "The bone was not exported: its keys are not at valid frames.");
    return;
  }
  // Both ends count: keys at 1001 and 1100 span 100 frames, and a single key spans one.
  const std::int64_t span = last - first + 1;
  // The limit is checked before any memory is reserved or any scene evaluated. Exactly
  // kMaxBoneExportFrames frames still pass.
  if (span > kMaxBoneExportFrames) {
    const std::string text = "The bone was not exported: its keys span " + std::to_string(span) +
                             " frames (" + std::to_string(first) + " to " + std::to_string(last) +
                             "), more than the " + std::to_string(kMaxBoneExportFrames) +
                             " frames one export samples. Remove the keys outside the frames you "
                             "need and export again.";
    DD::Image::Op::message_f('!', "%s", text.c_str());
    return;
  }
  std::vector<glm::mat4> matrices;
  matrices.reserve(static_cast<std::size_t>(span));
  for (std::int64_t f = first; f <= last; ++f) {
    // The scene is fetched anew for each frame and its matrix copied at once, so no reference is
    // kept across calls. Nothing goes to the host until the loop completes, so an early return
    // leaves no partial node.
    const rg::SceneHolder& scene = adapter_->sceneHolderAt(static_cast<double>(f));
    if (boneIndex >= scene.getBonesCount()) return;  // the bone is gone at this frame
    matrices.push_back(scene.getBoneGlobalTransform(boneIndex));
  }
  std::string text = scripts::exportScript();
  // The curve text sits inside a single-quoted Python string, which works because
  // matricesToCurves() writes no quotes or backslashes.
  text += "\nCorvantaExportingUtils.export_transforms_as_transform_geo(nuke.thisNode(), '" +
          matricesToCurves(static_cast<int>(first), matrices) + "')";
  adapter_->runPythonScriptInNuke(text);
}

std::map<Exporting::ExportMode, ExportModeDescription> buildTrackerExportModes() {
  // Appended only to the modes for which doExport() goes on to call export_camera_if_required();
  // keep the two in step.
  const std::string cam =
      " If you are using the default camera or the custom focal length mode then new camera will "
      "also be created.";
  return {
      {Exporting::TransformGeo,
       {"TransformGeo",
        "create TransformGeo node containing the movement of the object in 3D according to the "
        "input camera." +
            cam}},
      {Exporting::Axis,
       {"Axis",
        "create Axis node containing the movement of the object in 3D according to the input "
        "camera." +
            cam}},
      {Exporting::TransformRiggedGeo,
       {"TransformRiggedGeo",
        "create TransformRiggedGeo node containing the movement of the object in 3D according to "
        "the input camera "
        "and the object deformations." +
            cam}},
      {Exporting::Camera,
       {"Camera",
        "create Camera node for using with tracked object. Use it if you're using default camera "
        "or custom focal "
        "length."}},
      {Exporting::TrackedCamera,
       {"tracked Camera",
        "create Camera node containing the movement of the camera based on an assumption that the "
        "object is "
        "static. If you are not in the 'focal length from camera' mode then current focal length "
        "will be used."}},
      {Exporting::Bone,
       {"bone", "create TransformGeo node containing the movement of the corresponding bone."}},
  };
}

// TransformRiggedGeo and Bone are left out here, so these entries match the modes one to one and
// getExportedBoneIdx() returns -1 even for a scene with bones. The TrackedCamera label also
// appears in the question doExport() asks.
std::map<Exporting::ExportMode, ExportModeDescription> buildMienmoldExportModes() {
  const std::string cam =
      " If you are using the default camera or the custom focal length mode then new camera will "
      "also be created.";
  return {
      {Exporting::TransformGeo,
       {"TransformGeo",
        "create TransformGeo node containing the positions of the head in 3D according to the "
        "input camera." +
            cam}},
      {Exporting::Axis,
       {"Axis",
        "create Axis node containing the positions of the head in 3D according to the input "
        "camera." +
            cam}},
      {Exporting::Camera,
       {"Camera",
        "create Camera node for using with built head. Use it if you're using default camera or "
        "custom focal "
        "length."}},
      {Exporting::TrackedCamera,
       {"Camera positions",
        "create Camera node containing the positions of the camera based on an assumption that the "
        "head is "
        "static. If you are not in the 'focal length from camera' mode then current focal length "
        "will be used."}},
  };
}

}  // namespace cn
