#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "components/helpers_loader_i.h"
#include "components/helpers_storage.h"
#include "core/utils/drawing_disabler.h"
#include "ndk/LinkableI.h"

namespace DD::Image {
class Knob;
class Knob_Closure;
class ViewerContext;
}  // namespace DD::Image

// The user-track component of the tracker nodes: the "UserTracks" tab (the
// helpers table, the import button and the hidden knobs the import script
// drives), the helpers colour, the 2D viewer drawing of the tracks, the
// tracks valid at a frame for tracking, and the links other nodes may make
// to a track's position. Host UI thread only.
class HelpersLoader : public DD::Image::LinkableI {
 public:
  explicit HelpersLoader(const boost::shared_ptr<HelpersLoaderI>& node);
  ~HelpersLoader() override;

  void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
  void processHelpersTableTabKnobs(DD::Image::Knob_Closure& f);
  bool knob_changed(DD::Image::Knob* k);
  void build_handles(DD::Image::ViewerContext* ctx);

  std::vector<ot::Helper> loadHelpersAt(double frame);
  std::vector<ot::Helper> loadHelpersAtNextFrame(double currentFrame, double nextFrame);
  cn::DrawingDisabler disableHelpersDrawing() { return cn::DrawingDisabler(drawingDisabled_); }

  std::vector<DD::Image::LinkableKnobInfo> getLinkableKnobs(int knobType) const override;
  bool canCreateNewLinkableKnob(int knobType) const override;
  // Nothing can be made: an empty description (no knob, both flags false).
  DD::Image::LinkableKnobInfo makeNewLinkableKnob(int knobType);
  void createNewLinkableKnob(int knobType) override;

  ot::HelpersStorage& storage() { return storage_; }
  const float* color() const { return color_; }

 private:
  static void draw(void* data, DD::Image::Node* node, DD::Image::ViewerContext* ctx);
  void drawHelpers(DD::Image::ViewerContext* ctx);
  double uiFrame() const;
  // The id counter lives in a hidden knob so that it is saved with the node.
  void loadIdCounter();
  void storeIdCounter(cn::Undo& undo);
  // The import's open undo group, or null.
  cn::Undo* importUndo();
  void closeImportUndo();

  boost::shared_ptr<HelpersLoaderI> node_;
  ot::HelpersStorage storage_;
  float color_[4] = {1.0f, 0.0f, 1.0f, 1.0f};
  std::size_t drawingDisabled_ = 0;
  std::string idCounterText_;
};
