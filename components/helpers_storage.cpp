/*
 * Assigns track ids, keeps reference frames and tolerances in bounds, and turns table rows into
 * the image-to-surface pairs that tracking and drawing consume. Edits snapshot the table in the
 * caller's undo group first and then write cells, while the load path only reads the table and
 * raises or hides a panel warning. Both paths share one correction rule for reference frames, fed
 * by the node's keyframes and the range of each row. The id counter is the only state kept here
 * besides the table, and it moves forward when rows are added, imported or deleted.
 */
#include "components/helpers_storage.h"

#include <algorithm>
#include <cmath>

#include <glm/matrix.hpp>

#include "core/scene/geometer.h"
#include "core/utils/logging.h"
#include "host/framework/table_holder.h"
#include "ndk/OutputContext.h"
#include "ndk/Table_KnobI.h"

namespace ot {

const char* const HELPER_NAME_PREFIX = "user ";
// loadHelpers shows and hides the panel warning under this one key, so both calls must keep using
// the same string.
const char* const HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_KEY =
    "HELPERS_CURRENT_REFERENCE_FRAME_WRONG";
const char* const HELPERS_REFERENCE_FRAME_WRONG_TEXT =
    "Reference frame should be keyframe on range of selected helpers";
const char* const HELPERS_NO_SELECTION_TEXT =
    "You should select helpers to specify reference frame.";
// As the panel shows it: each line feed breaks the line.
const char* const HELPERS_WRONG_REFERENCE_FRAMES_PANEL_TEXT =
    "There are helpers with incorrect \nreference frame specified. \nFix reference frame to be "
    "keyframe \non range of helper.";

// The emptiness test must come first, since front() and back() need an element. The last check
// covers a range lying between two keyframes: with keyframes 1 and 50 and range 10 to 20,
// lower_bound lands on 50, which is past 20, so the fallback is returned.
double firstKeyFrameInRange(const std::vector<double>& keyFrames,
                            const std::pair<double, double>& range, double fallback) {
  if (keyFrames.empty() || range.second < keyFrames.front() || range.first > keyFrames.back())
    return fallback;
  const auto it = std::lower_bound(keyFrames.begin(), keyFrames.end(), range.first);
  if (it != keyFrames.end() && *it <= range.second) return *it;
  return fallback;
}

HelpersStorage::HelpersStorage(HelpersLoaderI& node) : node_(node) {}

void HelpersStorage::processKnobs(DD::Image::Knob_Closure& f) { table_.processKnobs(f); }

double HelpersStorage::uiFrame() const { return node_.uiContext().frame(); }

// Takes the larger of the counter and the highest row id plus one: counter 3 with rows 1 and 7
// gives 8. Callers must treat 0 as a refusal and not store it as an id or counter.
size_t HelpersStorage::calcNextId(int rowCount) const {
  if (idCounter_ > kLastId) return 0;
  size_t next = std::max<size_t>(idCounter_, 1);
  for (int row = 0; row < rowCount; ++row) {
    // A cell a user broke in the script names no id; the others still count.
    const auto id = cn::tryParseSizeT(table_.table()->cellString(row, HelpersTable::ID));
    if (!id) continue;
    if (*id >= kLastId) return 0;  // nothing above it to give
    next = std::max<size_t>(next, *id + 1);
  }
  return next;
}

bool HelpersStorage::setIdCounter(size_t counter) {
  if (counter > kLastId) return false;
  idCounter_ = counter;
  return true;
}

// The id is settled before the undo group is touched, so a refused add leaves both table and group
// as they were. Handing out kLastId sets the counter to the largest size_t, which makes the next
// calcNextId return 0 instead of wrapping.
void HelpersStorage::addNewHelper(cn::Undo& undo) {
  const size_t id = calcNextId(table_.rowCount());
  if (id == 0) {
    node_.showModalWarning(
        "No id is left for a new user track: a track's id (or the node's id counter) is at the "
        "largest id. Delete that track to add new ones.");
    return;
  }
  table_.addToUndo(undo);
  const int row = table_.addNewRow();
  table_.setName(row, HELPER_NAME_PREFIX + cn::makeString(id));
  table_.setId(row, id);
  table_.setUserErrorAt(uiFrame(), row, DEFAULT_HELPER_TOLERANCE);
  idCounter_ = id + 1;
}

void HelpersStorage::deleteSelected(cn::Undo& undo) {
  table_.addToUndo(undo);
  // Retire the ids of the deleted rows too.
  if (const size_t next = calcNextId(table_.rowCount())) idCounter_ = next;
  // Deletion has to follow the counter update, because calcNextId reads the ids from the rows.
  // With counter 5 and a selected row of id 9, the counter becomes 10 while that row still exists.
  table_.deleteSelectedRows();
}

void HelpersStorage::initializeImportedHelpers(cn::Undo& undo) {
  table_.addToUndo(undo);
  for (int row = 0; row < table_.rowCount(); ++row) initializeImportedHelper(row);
  if (const size_t next = calcNextId(table_.rowCount())) idCounter_ = next;
}

// The enabled key at the UI frame goes first, so that it cannot remain beside the two keys set
// below. For x keys from 10 to 50 and node keyframes 1, 20 and 40, the reference frame becomes 20,
// and the row is switched on at 10 and off at 51, leaving frame 50 enabled. A row without x keys
// only loses the key.
void HelpersStorage::initializeImportedHelper(int row) {
  table_.removeEnabledKeyAt(uiFrame(), row);
  const auto range = table_.frameRange(row);
  if (!range) return;
  table_.setReferenceFrame(firstKeyFrameInRange(node_.allKeyFrames(), *range, range->first), row);
  table_.setEnabledAt(range->first, row, true);
  table_.setEnabledAt(range->second + 1.0, row, false);
}

// The range test is written as a negated conjunction so that NaN fails it. The keyframe match is
// exact, and keys must be ascending for the binary search.
bool HelpersStorage::isValidReferenceFrame(int row, double referenceFrame,
                                           const std::vector<double>& keys) const {
  const auto range = table_.frameRange(row);
  if (!range || !(referenceFrame >= range->first && referenceFrame <= range->second)) return false;
  return std::binary_search(keys.begin(), keys.end(), referenceFrame);
}

// Fetches the keyframes once for all rows and writes nothing. An empty list answers true.
bool HelpersStorage::checkReferenceFrames(const std::vector<int>& rows) const {
  const auto keys = node_.allKeyFrames();
  return std::all_of(rows.begin(), rows.end(), [&](int row) {
    return isValidReferenceFrame(row, table_.referenceFrame(row), keys);
  });
}

// A valid stored frame is returned as it is. Otherwise the result always lies in the range but
// need not be a keyframe: with range 10 to 20 and no keyframe inside, a fallback of 35 gives 20
// and a fallback of 5 gives 10.
boost::optional<double> HelpersStorage::correctedReferenceFrame(int row, double frame) const {
  const auto range = table_.frameRange(row);
  if (!range) return boost::none;
  const double rf = table_.referenceFrame(row);
  const auto keys = node_.allKeyFrames();
  if (isValidReferenceFrame(row, rf, keys)) return rf;
  const double candidate = firstKeyFrameInRange(keys, *range, frame);
  // NaN falls to the range's first frame.
  if (!(candidate >= range->first)) return range->first;
  return std::min(candidate, range->second);
}

bool HelpersStorage::validateHelperReferenceFrame(int row, double frame) {
  const auto corrected = correctedReferenceFrame(row, frame);
  if (!corrected) return false;
  // The cell holds a float: compare what it would hold.
  if (static_cast<float>(*corrected) == static_cast<float>(table_.referenceFrame(row))) return true;
  table_.setReferenceFrame(*corrected, row);
  return false;
}

bool HelpersStorage::validateReferenceFrame(const std::vector<int>& rows, double frame) {
  bool valid = true;
  // The call stands left of && so that every row is corrected, even after an earlier one has
  // answered false.
  for (int row : rows) valid = validateHelperReferenceFrame(row, frame) && valid;
  return valid;
}

// Writes corrections into the table, so the caller must already have added it to an undo group.
// The warning appears after the cells have been changed.
bool HelpersStorage::validateModifiedHelpersReferenceFrame() {
  const auto rows = table_.modifiedReferenceFramesRows();
  if (validateReferenceFrame(rows, uiFrame())) return true;
  node_.showModalWarning(HELPERS_REFERENCE_FRAME_WRONG_TEXT);
  return false;
}

bool HelpersStorage::validateModifiedHelpersUserErrors() {
  const double t = uiFrame();
  bool valid = true;
  for (int row : table_.modifiedUserErrorsRows()) {
    const double value = table_.userErrorAt(t, row);
    // A value of 150 becomes 100 and -3 becomes 0. NaN passes through min and max unchanged, which
    // is why the next line replaces it with the default.
    double clamped = std::min(std::max(value, TOLERANCE_LBORDER), TOLERANCE_RBORDER);
    if (std::isnan(value)) clamped = DEFAULT_HELPER_TOLERANCE;
    if (clamped != value || std::isnan(value)) {
      table_.setUserErrorAt(t, row, clamped);
      valid = false;
    }
  }
  return valid;
}

// Both checks write cells, so the table joins the undo group before them. Their results are
// ignored here, as the corrections are already made.
void HelpersStorage::validateModifiedHelpers(cn::Undo& undo) {
  if (!table_.selectedRowsWasModified()) return;
  table_.addToUndo(undo);
  validateModifiedHelpersReferenceFrame();
  validateModifiedHelpersUserErrors();
}

void HelpersStorage::setSelectedHelpersReferenceFrame(double frame, cn::Undo& undo) {
  table_.addToUndo(undo);
  const auto rows = table_.selectedRows();
  if (rows.empty()) {
    node_.showModalWarning(HELPERS_NO_SELECTION_TEXT);
    return;
  }
  // The frame is written to all selected rows first and validated afterwards, with the same frame
  // as fallback. Asking for 35 on a row with range 10 to 20 and a keyframe at 15 therefore ends at
  // 15, with the warning.
  for (int row : rows) table_.setReferenceFrame(frame, row);
  if (!validateReferenceFrame(rows, frame))
    node_.showModalWarning(HELPERS_REFERENCE_FRAME_WRONG_TEXT);
}

// Model, view, projection and geometry are all taken at the same frame; mixing frames would cast
// the ray against a pose that does not belong to the image point.
boost::optional<rg::SurfacePoint> HelpersStorage::reprojectHelper(const glm::vec2& point,
                                                                  double frame) const {
  cn::scene::Mvp mvp;
  mvp.model = node_.globalTransformationMatAt(frame);
  mvp.view = node_.cameraViewMatAt(frame);
  mvp.inverseView = glm::inverse(mvp.view);
  mvp.projection = node_.cameraProjMatAt(frame);
  const rg::Geo& geo = node_.transformedGeoAt(frame);
  const cn::scene::BruteForceGeometer geometer(geo, mvp, /*backFaceCulling=*/true);
  rg::SurfacePoint sp;
  if (geometer.unproject(point, nullptr, &sp) == cn::scene::Geometer::kNoFace) return boost::none;
  return sp;
}

// Each result pairs the track's image position at `frame` with the surface point found under its
// position at the reference frame. The two frame arguments differ when loading for the next frame:
// rows are read there, but corrections fall back to the current one.
std::vector<Helper> HelpersStorage::loadHelpers(double frame, double fallbackFrame) {
  const auto keys = node_.allKeyFrames();
  const int rows = table_.rowCount();
  // Reference frames corrected for this load only: drawing and tracking must
  // not write the saved script outside an undo step.
  std::vector<boost::optional<double>> referenceFrames(rows);
  bool allValid = true;
  for (int row = 0; row < rows; ++row) {
    // Assigned before the validity test, so each row gets its entry even once allValid is false.
    // Disabled rows count towards the warning too.
    referenceFrames[row] = correctedReferenceFrame(row, fallbackFrame);
    allValid =
        allValid && referenceFrames[row] && isValidReferenceFrame(row, *referenceFrames[row], keys);
  }
  if (allValid) {
    node_.hideWarning(HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_KEY);
  } else {
    node_.showWarning(HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_KEY,
                      HELPERS_WRONG_REFERENCE_FRAMES_PANEL_TEXT);
  }

  std::vector<Helper> helpers;
  for (const auto& info : table_.loadEnableHelpersInfoAt(frame)) {
    const auto& rf = referenceFrames[info.row];
    if (!rf) continue;
    const glm::vec2 atReference = table_.helperPosition(*rf, info.row);
    const auto sp = reprojectHelper(atReference, *rf);
    // A track whose reference position hits no face is left out, so the result can be shorter than
    // the list of enabled rows.
    if (!sp) continue;
    Helper h;
    h.imagePoint = info.position;
    h.surfacePoint = *sp;
    h.tolerance = info.tolerance;
    helpers.push_back(h);
  }
  return helpers;
}

// Entry i describes row i, and whatever the vector held before is overwritten or cut off.
void HelpersStorage::loadLinks(std::vector<DD::Image::LinkableKnobInfo>& links) {
  const int rows = table_.rowCount();
  links.resize(rows, DD::Image::LinkableKnobInfo(nullptr, "", true, true));
  const double t = uiFrame();
  for (int row = 0; row < rows; ++row) links[row] = table_.createLinkAt(t, row);
}

}  // namespace ot
