#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "ndk/KnobInterfaces.h"

namespace DD::Image {
class Knob;
class Knob_Closure;
class Op;
}  // namespace DD::Image

namespace rg {
class SceneHolder;
}  // namespace rg

namespace cn {

struct ExportModeDescription {
  std::string label;
  std::string tooltip;
};

// What the export component needs of its node.
class ExportingI {
 public:
  virtual ~ExportingI() = default;
  // worldFromObject at the frame.
  virtual glm::mat4 globalTransformationMatAt(double frame) const = 0;
  // worldFromCamera at the frame.
  virtual glm::mat4 cameraInverseViewMatAt(double frame) const = 0;
  virtual bool isDefaultCameraOrNotConstantFL() = 0;
  virtual void addSceneChangeCallback(
      const boost::function<void(const rg::SceneHolder&)>& callback) = 0;
  virtual void runPythonScriptInNuke(const std::string& text) = 0;
  virtual std::vector<double> knobsKeyFrames() const = 0;
  virtual rg::SceneHolder& sceneHolder() = 0;
  virtual const rg::SceneHolder& sceneHolderAt(double frame) = 0;
  virtual bool showQuestionDialog(const std::string& text) = 0;
};

// Runs `text` as host Python for `op` and releases the script lock in every
// case. A command that fails is shown to the user in an error dialog with
// the host's reason, and false is returned. For
// ExportingI::runPythonScriptInNuke.
bool runPythonInHost(DD::Image::Op& op, const std::string& text);

// Curve text of a matrix sequence starting at frame `first`: four groups,
// one per matrix row, of four curves, one per column, each
// "{curve x<first> v0 v1 ...}". Values keep every float digit.
std::string matricesToCurves(int first, const std::vector<glm::mat4>& matrices);

// A node's results exported as host nodes through host Python: a menu of
// modes ("export_mode", rebuilt when the node's scene changes its modes or
// bones), the "export" button, "link_output", and the invisible
// "cam_rotate" / "cam_translate" publishing objectFromCamera (degrees and
// scene units). Host UI thread only.
class Exporting {
 public:
  enum ExportMode {
    TransformGeo = 0,
    Axis = 1,
    TransformRiggedGeo = 2,
    Camera = 3,
    TrackedCamera = 4,
    Bone = 5
  };

  Exporting(const std::map<ExportMode, ExportModeDescription>& modes,
            const boost::shared_ptr<ExportingI>& adapter);
  Exporting(const Exporting&) = delete;
  Exporting& operator=(const Exporting&) = delete;

  void processExportKnobs(DD::Image::Knob_Closure& f);
  bool knob_changed(DD::Image::Knob* knob);

  // The selected mode; TransformGeo while the menu is empty.
  ExportMode exportMode() const;
  // The selected bone; -1 when the entry is no bone or the bone is gone.
  int getExportedBoneIdx() const;
  bool isLinkableMode() const { return exportMode() < Bone; }

  void onSceneChanged(const rg::SceneHolder& scene);
  std::vector<std::string> generateExportMenu(const rg::SceneHolder& scene) const;
  std::string generateExportTooltip() const;
  void doExport();
  void callExportMethod(const std::string& method);
  // Samples the bone at every frame from the first to the last key of the
  // object's transformation. Keys more than kMaxBoneExportFrames frames
  // apart (or not at valid frames) are refused with an error dialog: the
  // sampling and its curve text grow with the span.
  static constexpr std::int64_t kMaxBoneExportFrames = 100000;
  void exportBone(std::size_t boneIndex);
  void export_camera_if_required();

  const std::vector<ExportMode>& menuModes() const { return menuModes_; }

 private:
  class InvProvider : public DD::Image::ArrayKnobI::ValueProvider {
   public:
    InvProvider(Exporting& owner, int mode) : owner_(owner), mode_(mode) {}
    InvProvider(const InvProvider&) = delete;
    InvProvider& operator=(const InvProvider&) = delete;
    bool provideValuesEnabled(const DD::Image::ArrayKnobI*,
                              const DD::Image::OutputContext&) const override {
      return true;
    }
    std::vector<double> provideValues(const DD::Image::ArrayKnobI*,
                                      const DD::Image::OutputContext& context) const override;

   private:
    Exporting& owner_;
    int mode_;
  };

  void updateKnobStates();

  std::map<ExportMode, ExportModeDescription> exportModes_;
  boost::shared_ptr<ExportingI> adapter_;
  DD::Image::Knob* exportModeKnob_ = nullptr;
  DD::Image::Knob* exportKnob_ = nullptr;
  std::vector<ExportMode> menuModes_;
  std::vector<std::string> boneNames_;  // the bones the menu lists
  int selectedIndex_ = 0;
  DD::Image::Knob* linkOutputKnob_ = nullptr;
  bool linkOutput_ = true;
  float camRotate_[3] = {0, 0, 0};
  float camTranslate_[3] = {0, 0, 0};
  InvProvider rotationProvider_;
  InvProvider translationProvider_;
};

std::map<Exporting::ExportMode, ExportModeDescription> buildTrackerExportModes();
std::map<Exporting::ExportMode, ExportModeDescription> buildMienmoldExportModes();

}  // namespace cn
