#pragma once

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <glm/vec2.hpp>

#include "components/helpers_loader_i.h"
#include "components/helpers_table.h"
#include "core/geo/surface_point.h"
#include "ndk/LinkableI.h"
#include "tracking/executor/executor_types.h"

namespace DD::Image {
class Knob_Closure;
}

namespace cn {
class Undo;
}

namespace ot {

extern const char* const HELPER_NAME_PREFIX;  // "user "
constexpr double DEFAULT_HELPER_TOLERANCE = 2.0;
constexpr double TOLERANCE_LBORDER = 0.0;
constexpr double TOLERANCE_RBORDER = 100.0;
extern const char* const HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_KEY;
extern const char* const HELPERS_REFERENCE_FRAME_WRONG_TEXT;
extern const char* const HELPERS_NO_SELECTION_TEXT;
extern const char* const HELPERS_WRONG_REFERENCE_FRAMES_PANEL_TEXT;

// The logic over the user-track table: ids and names of new tracks, the
// set-up of imported rows, deletion, reference frames (each must be a node
// keyframe inside the track's range, the first and last key of its x), the
// lift of a track to the surface at its reference frame and the tracks valid
// at a frame. Host UI thread only. Table writes happen only inside the undo
// group the caller passes; loading (drawing, tracking) corrects reference
// frames in its own results without writing them.
class HelpersStorage {
 public:
  explicit HelpersStorage(HelpersLoaderI& node);

  void processKnobs(DD::Image::Knob_Closure& f);
  HelpersTable& table() { return table_; }
  const HelpersTable& table() const { return table_; }

  // Ids are never given twice: the next id is above every id in the table
  // and above every id handed out before (the counter, which the node saves
  // so that deleted ids stay retired). 1 for the first track; 0 when no id
  // can be given because a row's id or the counter is at kLastId or beyond
  // (a saved script can hold any number): adding a track is then refused.
  size_t calcNextId(int rowCount) const;
  size_t idCounter() const { return idCounter_; }
  // False, the counter unchanged, for a counter beyond kLastId.
  bool setIdCounter(size_t counter);
  // The largest id a track can get (the largest size_t is no id).
  static constexpr size_t kLastId = std::numeric_limits<size_t>::max() - 1;

  void addNewHelper(cn::Undo& undo);
  void deleteSelected(cn::Undo& undo);
  void initializeImportedHelpers(cn::Undo& undo);
  void initializeImportedHelper(int row);

  // Every listed row has a range and its reference frame is a keyframe in it.
  bool checkReferenceFrames(const std::vector<int>& rows) const;
  // Moves a reference frame that is not a keyframe in the range to the first
  // keyframe in the range (else `frame` clamped into it). True when nothing
  // changed. A row without a range is left alone and answers false.
  bool validateHelperReferenceFrame(int row, double frame);
  bool validateReferenceFrame(const std::vector<int>& rows, double frame);

  bool validateModifiedHelpersUserErrors();
  bool validateModifiedHelpersReferenceFrame();
  void validateModifiedHelpers(cn::Undo& undo);
  void setSelectedHelpersReferenceFrame(double frame, cn::Undo& undo);

  // The surface point seen at the image point (pixels) at the frame; back
  // faces are skipped. Empty when no face is hit.
  boost::optional<rg::SurfacePoint> reprojectHelper(const glm::vec2& point, double frame) const;

  std::vector<Helper> loadHelpers(double frame, double fallbackFrame);
  std::vector<Helper> loadHelpersAt(double frame) { return loadHelpers(frame, frame); }
  std::vector<Helper> loadHelpersAtNextFrame(double currentFrame, double nextFrame) {
    return loadHelpers(nextFrame, currentFrame);
  }

  void loadLinks(std::vector<DD::Image::LinkableKnobInfo>& links);

 private:
  // The reference frame the row should have, given `frame` as fallback, and
  // whether it is the stored one. Empty for a row without a range.
  boost::optional<double> correctedReferenceFrame(int row, double frame) const;
  bool isValidReferenceFrame(int row, double referenceFrame, const std::vector<double>& keys) const;
  double uiFrame() const;

  HelpersLoaderI& node_;
  HelpersTable table_;
  size_t idCounter_ = 1;
};

// The first keyframe inside [range.first, range.second]; `fallback` when
// none lies there. keyFrames ascending.
double firstKeyFrameInRange(const std::vector<double>& keyFrames,
                            const std::pair<double, double>& range, double fallback);

}  // namespace ot
