/*
 * Keeps a loaded rig, its bone table and the global translate/rotate knobs in step, and lets the
 * user pose bones with an axis in the viewer. A reload replaces scene_ and fits the table's rows
 * to the new bone forest, filling boneRows_, through which per-bone calls find their row. For
 * output, the knob values at a frame are loaded into scene_ and then written to the geometry list.
 * In the viewer, pressing a pivot puts the axis on it, and each change of the axis goes back into
 * the table or the global knobs. Output and editing share the one pose in scene_.
 */
#include "rig/scene_holder_knob.h"

#include <algorithm>

#include <GL/gl.h>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtx/matrix_decompose.hpp>
#include <glm/trigonometric.hpp>

#include "core/math/geometry_math.h"
#include "core/rigged/bones_tree.h"
#include "host/framework/undo.h"
#include "ndk/GLHelpers.h"
#include "ndk/KnobInterfaces.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/Table_KnobI.h"
#include "ndk/ViewerContext.h"
#include "rig/geometry_list_io.h"

namespace rrg {
namespace {

using DD::Image::Knob;

// The bone name of a row text: the tree prefix (blanks and bars) and its
// dash stripped.
std::string boneNameOfRowText(const std::string& text) {
  // "   |-hip" gives "hip". Only one dash is dropped, so a bone called "-x", shown as "  --x",
  // keeps its own.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '|')) ++i;
  if (i < text.size() && text[i] == '-') ++i;
  return text.substr(i);
}

}  // namespace

// The menu starts with an empty, null-terminated list and both knobs start hidden;
// onSceneReloadedProcessAnimations() fills and shows them once a scene brings animations. Neither
// is saved with the script, as the list comes from the file.
void configureAnimationLoadingKnobs(DD::Image::Knob_Closure& f, int& selectedAnimation) {
  static const char* const kNoItems[] = {nullptr};
  DD::Image::EnumerationKnob(f, &selectedAnimation, kNoItems, "animation_name", "Animation:");
  DD::Image::SetFlags(f, Knob::HIDDEN | Knob::NO_UNDO | Knob::DO_NOT_WRITE);
  DD::Image::Tooltip(f, "animation name");
  DD::Image::ButtonKnob(f, "animation_load", "load");
  DD::Image::SetFlags(f, Knob::HIDDEN | Knob::DO_NOT_WRITE);
  DD::Image::Tooltip(f,
                     "Load bones transformation from the specified animation to the "
                     "transformations table.");
}

BaseSceneHolderKnob::BaseSceneHolderKnob(DD::Image::Knob_Closure* closure, const char* name)
    : TransformationsTableKnob(closure, name) {}

BaseSceneHolderKnob::~BaseSceneHolderKnob() = default;

// The frame being computed for the op, which can differ from the frame the user is looking at
// (uiFrame()). Without an op the two are the same.
double BaseSceneHolderKnob::outputFrame() const {
  const DD::Image::Op* o = op();
  return o ? o->outputContext().frame() : uiContext().frame();
}

double BaseSceneHolderKnob::uiFrame() const { return uiContext().frame(); }

void BaseSceneHolderKnob::processBaseSceneHolderKnobs(DD::Image::Knob_Closure& f,
                                                      bool showFixControls) {
  translateKnob_ = DD::Image::XYZKnob(f, "translate");
  DD::Image::SetFlags(f, Knob::MODIFIES_GEOMETRY | Knob::NO_HANDLES);
  // -1 addresses all channels of the knob at once, here and in the key calls below.
  if (translateKnob_) translateKnob_->set_animated(-1);
  rotateKnob_ = DD::Image::XYZKnob(f, "rotate");
  DD::Image::SetFlags(f, Knob::MODIFIES_GEOMETRY | Knob::NO_HANDLES);
  if (rotateKnob_) rotateKnob_->set_animated(-1);
  if (showFixControls) {
    DD::Image::TextKnob(f, "Fixed:");
    const char* names[] = {"global_fixed_rx", "global_fixed_ry", "global_fixed_rz",
                           "global_fixed_tx", "global_fixed_ty", "global_fixed_tz"};
    const char* labels[] = {"rx", "ry", "rz", "tx", "ty", "tz"};
    for (int i = 0; i < 6; ++i) {
      DD::Image::BoolKnob(f, &globalFixed_[i], names[i], labels[i]);
      DD::Image::SetFlags(f, Knob::NO_RERENDER);
    }
  }
  DD::Image::TextKnob(f, " ");
  processTransformationsTableKnobs(f, showFixControls);
  configureAnimationLoadingKnobs(f, selectedAnimation_);
  // Must directly follow the call above: the load button is the last knob it makes.
  animationLoad_ = f.lastMadeKnob();
  if (DD::Image::Op* o = f.op()) animationName_ = o->knob("animation_name");
}

std::optional<int> BaseSceneHolderKnob::rowOfBone(std::size_t bone) const {
  const auto it = boneRows_.find(bone);
  if (it == boneRows_.end()) return std::nullopt;
  return it->second;
}

// Takes over a new scene. The revision goes up on each call, also for an empty scene, which tells
// create_geometry() that its cached output no longer fits. boneRows_ is emptied first because its
// bone indices belong to the old scene, then refilled by the walk over the forest.
void BaseSceneHolderKnob::onSceneReloaded(rg::SceneHolder scene,
                                          const std::vector<rg::Animation>& animations) {
  scene_ = std::move(scene);
  animations_ = animations;
  ++sceneRevision_;
  sceneSourceHash_.reset();
  boneRows_.clear();
  setBoneKnobsVisible(scene_.getBonesCount() > 0);
  {
    DD::Image::KnobChangeGroup group;
    int nextRow = 0;
    const auto& forest = scene_.getBonesForest();
    const double frame = outputFrame();
    for (std::size_t i = 0; i < forest.size(); ++i)
      rewriteBonesDataRec(forest[i], nextRow, frame, i + 1 == forest.size() ? "  " : " |");
    // An empty scene leaves nextRow at 0 and the table untouched, so after a failed read the rows
    // and their keys are still there to be matched by name at the next successful one.
    if (nextRow > 0) removeRedundantRows(nextRow);
  }
  onSceneReloadedProcessAnimations();
}

// Visits the tree depth first, parent before children, and gives each bone the next row, so table
// order is tree order. Example: the table holds A, B, C and the new scene has A with child C. A
// stays at row 0; for C the search starts at row 1, finds it at row 2 and moves it up, and the
// caller then removes what lies past the two rows used.
void BaseSceneHolderKnob::rewriteBonesDataRec(const rg::BonesTree& tree, int& nextRow,
                                              double frame, std::string prefix) {
  const std::size_t bone = tree.boneIdx();
  const std::string& boneName = scene_.getBoneName(bone);
  std::string text = prefix + "-" + boneName;
  const int row = nextRow;
  boneRows_[bone] = row;
  DD::Image::Table_KnobI* t = bonesTransformationsTable();
  if (t) {
    // Rows below `row` are taken; look for this bone's row among the rest,
    // by name, so that its keys and flags stay whatever happened to the
    // bones before it.
    int found = -1;
    if (!needRewriteRowData(row, text, bone)) {
      found = row;
    } else {
      // Starting at `row` also handles equal names: the first bone takes the first matching row,
      // and the second can only match a later one.
      for (int r = row; r < t->rowCount(); ++r)
        if (boneNameOfRowText(t->cellString(r, kBoneNameColumn)) == boneName) {
          found = r;
          break;
        }
    }
    if (found < 0) {
      // A bone the table has not seen starts from the pose the file gives it.
      writeBoneNewRowTransform(text, row, bone, frame, scene_.getBoneLocalTransform(bone));
    } else {
      if (found != row) moveRow(found, row);
      if (t->cellString(row, kBoneNameColumn) != text) t->setCellString(row, kBoneNameColumn, text);
      // The table stores the bone index as a float, which is exact for whole numbers up to
      // 16777216. Comparing first avoids needless knob changes.
      if (t->cellFloat(row, kBoneIdxColumn) != static_cast<float>(bone))
        t->setCellFloat(row, kBoneIdxColumn, static_cast<float>(bone));
    }
  }
  ++nextRow;
  std::string childPrefix = prefix + " |";
  for (std::size_t c = 0; c < tree.childrenCount(); ++c) {
    // A bar under the parent continues only while siblings follow. With prefix "  " the children
    // get "   |", giving "   |-a", and the last one gets four blanks, giving "    -b".
    if (c + 1 == tree.childrenCount()) childPrefix.back() = ' ';
    rewriteBonesDataRec(tree.child(c), nextRow, frame, childPrefix);
  }
}

// Shows or hides the animation knobs and refills the menu. Pointers not caught while the knobs
// were made are looked up by name. With no animations the old selection stays, which does no harm
// as loadAnimation() checks it against the list.
void BaseSceneHolderKnob::onSceneReloadedProcessAnimations() {
  DD::Image::Knob* menu = animationName_;
  DD::Image::Knob* load = animationLoad_;
  if (DD::Image::Op* o = op()) {
    if (!menu) menu = o->knob("animation_name");
    if (!load) load = o->knob("animation_load");
  }
  const bool any = !animations_.empty();
  if (menu) menu->visible(any);
  if (load) load->visible(any);
  if (!any || !menu) return;
  // The old selection may lie beyond the end of the new list, so it goes back to the first item.
  menu->set_value(0);
  if (auto* e = menu->enumerationKnob()) {
    std::vector<std::string> items;
    for (const auto& a : animations_) items.push_back(a.name);
    e->menu(items);
  }
}

void BaseSceneHolderKnob::clear() { onSceneReloaded(rg::SceneHolder(), {}); }

// Copies the table and the global knobs at `frame` into scene_. Rows are read up to the smaller of
// row count and bone count: with 5 rows and 3 bones, rows 0 to 2. A row whose bone index is out of
// range is skipped, and a bone without a row keeps the pose scene_ already had.
void BaseSceneHolderKnob::loadTransformsToSceneHolder(double frame) {
  const DD::Image::Table_KnobI* t = bonesTransformationsTable();
  const std::size_t bones = scene_.getBonesCount();
  const int rows = t ? std::min<int>(t->rowCount(), static_cast<int>(bones)) : 0;
  for (int r = 0; r < rows; ++r) {
    const auto [bone, matrix] = getBoneTransform(frame, r);
    if (bone < bones) scene_.setBoneTransformation(bone, matrix);
  }
  scene_.setGlobalTransform(math::toMat4(getGlobalRotRadAndTrAt(frame)));
}

void BaseSceneHolderKnob::createGeometry(DD::Image::GeometryList& list, double frame) {
  loadTransformsToSceneHolder(frame);
  rg::writeRiggedGeo(list, scene_.riggedGeo(), scene_.transformedGeo());
}

// Tries to change only the pose in the existing objects; when rewriteRiggedPose() reports false,
// the whole geometry is written instead.
void BaseSceneHolderKnob::updateGeometry(DD::Image::GeometryList& list, double frame) {
  loadTransformsToSceneHolder(frame);
  if (!rg::rewriteRiggedPose(list, scene_.riggedGeo(), scene_.transformedGeo()))
    rg::writeRiggedGeo(list, scene_.riggedGeo(), scene_.transformedGeo());
}

// Returns rotation first, in radians, while the knob holds degrees: 90 becomes about 1.5708. A
// missing knob counts as zero.
std::pair<glm::vec3, glm::vec3> BaseSceneHolderKnob::getGlobalRotRadAndTrAt(double frame) const {
  glm::vec3 r(0.0f), t(0.0f);
  for (int i = 0; i < 3; ++i) {
    if (rotateKnob_) r[i] = glm::radians(static_cast<float>(rotateKnob_->get_value_at(frame, i)));
    if (translateKnob_) t[i] = static_cast<float>(translateKnob_->get_value_at(frame, i));
  }
  return {r, t};
}

// The inverse of getGlobalRotRadAndTrAt(): takes radians and stores degrees.
void BaseSceneHolderKnob::setGlobalRotAndTrAt(const glm::vec3& rotation,
                                              const glm::vec3& translation, double frame) {
  for (int i = 0; i < 3; ++i)
    if (rotateKnob_) rotateKnob_->set_value_at(glm::degrees(rotation[i]), frame, i);
  for (int i = 0; i < 3; ++i)
    if (translateKnob_) translateKnob_->set_value_at(translation[i], frame, i);
}

void BaseSceneHolderKnob::setGlobalTransformationKeyAt(double frame) {
  if (rotateKnob_) rotateKnob_->set_key(frame, -1);
  if (translateKnob_) translateKnob_->set_key(frame, -1);
}

void BaseSceneHolderKnob::removeAllKeysAt(double frame) {
  if (rotateKnob_) rotateKnob_->remove_key_at(frame, -1);
  if (translateKnob_) translateKnob_->remove_key_at(frame, -1);
  removeTableKeyAt(frame);
}

// True only when all six channels have a key at `frame`; a missing knob makes it false.
bool BaseSceneHolderKnob::isGlobalTransformationKeyAt(double frame) const {
  auto all = [frame](const Knob* k) {
    if (!k) return false;
    for (int ch = 0; ch < 3; ++ch)
      if (!k->is_key_at(frame, ch)) return false;
    return true;
  };
  return all(rotateKnob_) && all(translateKnob_);
}

// The union of rotate, translate and table keys, in rising order without repeats, as the set sorts
// them. Keys at 1 and 10, at 10 and 20, and at 5 give 1, 5, 10, 20. Frames are whole numbers here.
std::vector<double> BaseSceneHolderKnob::getAllKnobKeyFrames() const {
  std::set<int> keys;
  std::set<int> part;
  if (rotateKnob_) {
    rotateKnob_->get_key_list(part);
    keys.insert(part.begin(), part.end());
  }
  if (translateKnob_) {
    translateKnob_->get_key_list(part);
    keys.insert(part.begin(), part.end());
  }
  part = getTableKeyFrames();
  keys.insert(part.begin(), part.end());
  return std::vector<double>(keys.begin(), keys.end());
}

// The six global flags come first, rotation before translation, followed by each bone's in index
// order. A bone without a row counts as free in its first three and fixed in its last three, so
// two such bones give 6 + 2 * 6 = 18 flags.
std::vector<bool> BaseSceneHolderKnob::getTransformationsFixedFlags() const {
  std::vector<bool> flags(globalFixed_, globalFixed_ + 6);
  for (std::size_t b = 0; b < scene_.getBonesCount(); ++b) {
    const auto row = rowOfBone(b);
    const std::vector<bool> f = row ? getTransformationFixedFlags(*row)
                                    : std::vector<bool>{false, false, false, true, true, true};
    flags.insert(flags.end(), f.begin(), f.end());
  }
  return flags;
}

std::pair<glm::vec3, glm::vec3> BaseSceneHolderKnob::getBoneRotRadAndTrAt(std::size_t bone,
                                                                          double frame) const {
  const auto row = rowOfBone(bone);
  if (!row) return {glm::vec3(0.0f), glm::vec3(0.0f)};
  return getTransformAt(frame, *row);
}

void BaseSceneHolderKnob::setBoneRotAndTrAt(std::size_t bone, const glm::vec3& rotation,
                                            const glm::vec3& translation, double frame) {
  if (const auto row = rowOfBone(bone)) writeBoneTransformAt(frame, *row, rotation, translation);
}

glm::mat4 BaseSceneHolderKnob::getBoneGlobalTransform(std::size_t bone) const {
  if (bone >= scene_.getBonesCount()) return glm::mat4(1.0f);
  return scene_.getBoneGlobalTransform(bone);
}

// scene_ works out the local transform that brings the bone to `target`, and that local transform
// is what the table stores, at the viewer's frame. scene_ must therefore be moved before the row
// is written.
void BaseSceneHolderKnob::moveBoneTo(std::size_t bone, const glm::mat4& target) {
  if (bone >= scene_.getBonesCount()) return;
  scene_.moveBoneTo(target, bone);
  if (const auto row = rowOfBone(bone))
    writeBoneTransform(*row, uiFrame(), scene_.getBoneLocalTransform(bone));
}

void BaseSceneHolderKnob::selectTableRowByBoneIdx(std::size_t bone) {
  if (const auto row = rowOfBone(bone)) selectTableRow(*row);
}

// Replaces table keys with those of the chosen animation. Bones with no keys in it, or beyond the
// end of its lists, keep what the table holds.
void BaseSceneHolderKnob::loadAnimation() {
  if (selectedAnimation_ < 0 || static_cast<std::size_t>(selectedAnimation_) >= animations_.size())
    return;
  const rg::Animation& a = animations_[static_cast<std::size_t>(selectedAnimation_)];
  DD::Image::KnobChangeGroup group;
  for (std::size_t b = 0; b < scene_.getBonesCount(); ++b) {
    const auto row = rowOfBone(b);
    if (!row) continue;
    static const std::vector<std::pair<glm::vec3, double>> kNoPositions;
    static const std::vector<std::pair<glm::quat, double>> kNoRotations;
    const auto& P = b < a.positions.size() ? a.positions[b] : kNoPositions;
    const auto& R = b < a.rotations.size() ? a.rotations[b] : kNoRotations;
    if (P.empty() && R.empty()) continue;
    // Only the parts the animation has are cleared: a bone with rotation keys alone keeps its
    // translation keys.
    removeAnimation(*row, !R.empty(), !P.empty());
    setAnimated(*row);
    for (const auto& [v, frame] : P) writeBoneTranslationAt(frame, *row, v);
    // Rotation keys are quaternions in the file but Euler angles in radians for the table, so each
    // key is converted on its own.
    for (const auto& [q, frame] : R) writeBoneRotationAt(frame, *row, glm::eulerAngles(q));
  }
}

void BaseSceneHolderKnob::append(DD::Image::Hash& hash, double frame) {
  TransformationsTableKnob::append(hash, frame);
  const auto [r, t] = getGlobalRotRadAndTrAt(frame);
  const float values[6] = {r.x, r.y, r.z, t.x, t.y, t.z};
  hash.append(values, sizeof(values));
}

void BaseSceneHolderKnob::addToUndo(cn::Undo& undo) {
  TransformationsTableKnob::addToUndo(undo);
  if (rotateKnob_) undo.addKnob(*rotateKnob_);
  if (translateKnob_) undo.addKnob(*translateKnob_);
}

void BaseSceneHolderKnob::addToUndo() {
  TransformationsTableKnob::addToUndo();
  if (rotateKnob_) rotateKnob_->add_to_undo();
  if (translateKnob_) translateKnob_->add_to_undo();
}

// Ends what addToUndo() began, in the reverse order.
void BaseSceneHolderKnob::stopAddToUndo() {
  if (translateKnob_) translateKnob_->stop_add_to_undo();
  if (rotateKnob_) rotateKnob_->stop_add_to_undo();
  TransformationsTableKnob::stopAddToUndo();
}

// Brings a single edited row into scene_ at once, so the viewer shows it. Larger changes wait for
// loadTransformsToSceneHolder(), which reads the rows at the next geometry write.
void BaseSceneHolderKnob::onTableKnobModified(const std::set<int>& changedRows,
                                              const std::vector<int>& selectedRows) {
  (void)selectedRows;
  if (changedRows.size() != 1) return;
  const auto [bone, matrix] = getBoneTransform(uiFrame(), *changedRows.begin());
  if (bone < scene_.getBonesCount()) scene_.setBoneTransformation(bone, matrix);
}

bool BaseSceneHolderKnob::knob_changed(Knob* knob) {
  if (knob && knob->name() == "animation_load") {
    if (scene_.empty()) return true;
    cn::Undo undo;
    // Recorded before the load, so that undo returns to the keys it replaces.
    addToUndo(undo);
    loadAnimation();
    return true;
  }
  return TransformationsTableKnob::knob_changed(knob);
}

// ---------------------------------------------------------------------------
// Viewer part

SceneHolderKnob::SceneHolderKnob(DD::Image::Knob_Closure* closure, const char* name)
    : BaseSceneHolderKnob(closure, name) {
  if (!closure) return;
  axisKnob_ = DD::Image::AxisKnob(*closure, "current_transform_");
  if (closure->makeKnobs() && axisKnob_) {
    // NO_UNDO from the start (not only from its first change on), so that
    // not even the first drag of the axis enters the undo history.
    axisKnob_->set_flag(Knob::NO_HANDLES | Knob::DO_NOT_WRITE | Knob::NO_UNDO);
    if (auto* axis = axisKnob_->axisKnob()) {
      // Rotation order x, then y, then z (R = Rz Ry Rx) and translation
      // after rotation after scale: the order math::toMat4 composes in.
      axis->setup();
    }
  }
}

SceneHolderKnob::~SceneHolderKnob() = default;

void SceneHolderKnob::processColorSetupKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::AColorKnob(f, bonePivotsColor_, "bone_pivots_color", "bone pivots");
  DD::Image::Tooltip(f,
                     "Specify bone's pivots color. Set alpha to 0 if you don't want bone's pivots "
                     "to be drawn in a viewer.");
  DD::Image::AColorKnob(f, boneJoiningColor_, "bone_joining_color", "skeleton");
  DD::Image::Tooltip(f,
                     "Specify a color of model's skeleton. Set alpha to 0 if you don't want "
                     "model's skeleton to be drawn in a viewer.");
  DD::Image::AColorKnob(f, boneNamesColor_, "bone_names_color", "bone names");
  DD::Image::Tooltip(f,
                     "Specify bone's names color. Set alpha to 0 if you don't want bone's names "
                     "to be drawn in a viewer.");
}

bool SceneHolderKnob::build_handle(DD::Image::ViewerContext* ctx) {
  // The axis belongs to the frame its transform began on. Once the viewer shows another frame it
  // is stopped, or its next change would mix the old frame's pose with the new frame.
  if (axisTransform_.active() && axisTransform_.frame() != uiContext().frame()) stopAxisTransform();
  const DD::Image::Op* o = op();
  return ctx && ctx->viewer_mode() != DD::Image::VIEWER_2D && o && o->node_selected() &&
         !o->node_disabled();
}

void SceneHolderKnob::draw_handle(DD::Image::ViewerContext* ctx) {
  const glm::vec3 global = getGlobalRotRadAndTrAt(uiContext().frame()).second;
  glPointSize(6.0f);
  glColor4fv(bonePivotsColor_);
  // The handle's index is an int, and axisControlsCallback() turns it back into a size_t.
  // TRANSFORM_GLOBAL must survive that round trip and differ from every bone index, since bones
  // use the same callback.
  make_handle(Knob::POSITION, ctx, axisControlsCallback, static_cast<int>(TRANSFORM_GLOBAL),
              global.x, global.y, global.z);
  for (const auto& root : scene_.getBonesForest()) drawBonesTree(root, ctx, nullptr);
  // Present only while the axis is shown; its events go to fieldCallback(), which puts the axis
  // away.
  if (axisTransform_.active())
    make_handle(Knob::ANYWHERE_MOUSEMOVES, ctx, fieldCallback, 0, 0.0f, 0.0f, 0.0f);
}

void SceneHolderKnob::drawBonesTree(const rg::BonesTree& tree, DD::Image::ViewerContext* ctx,
                                    const glm::vec3* parentPosition) {
  const std::size_t bone = tree.boneIdx();
  const glm::vec3 position(getBoneGlobalTransform(bone)[3]);
  if (parentPosition) {
    glColor4fv(boneJoiningColor_);
    glLineWidth(2.0f);
    glBegin(GL_LINES);
    glVertex3f(parentPosition->x, parentPosition->y, parentPosition->z);
    glVertex3f(position.x, position.y, position.z);
    glEnd();
  }
  // The bone being moved has the axis in its place, so its pivot and name are left out; the line
  // to its parent is still drawn.
  if (!(axisTransform_.active() && axisTransform_.idx() == bone)) {
    glPointSize(6.0f);
    glColor4fv(bonePivotsColor_);
    make_handle(Knob::POSITION, ctx, axisControlsCallback, static_cast<int>(bone), position.x,
                position.y, position.z);
    glColor4fv(boneNamesColor_);
    DD::Image::gl_text((" " + scene_.getBoneName(bone)).c_str(), position.x, position.y,
                       position.z);
  }
  for (std::size_t c = 0; c < tree.childrenCount(); ++c) drawBonesTree(tree.child(c), ctx, &position);
}

bool SceneHolderKnob::axisControlsCallback(DD::Image::ViewerContext* ctx, Knob* knob, int index) {
  auto* self = dynamic_cast<SceneHolderKnob*>(knob);
  if (!ctx || !self) return false;
  switch (ctx->event()) {
    case DD::Image::PUSH:
      self->startAxisTransform(static_cast<std::size_t>(index));
      // Claiming the press lets the viewer send the drag and release that follow; those need no
      // work here, as the axis knob does the moving.
      return true;
    case DD::Image::DRAG:
    case DD::Image::RELEASE:
      return true;
    default:
      return false;
  }
}

bool SceneHolderKnob::fieldCallback(DD::Image::ViewerContext* ctx, Knob* knob, int) {
  auto* self = dynamic_cast<SceneHolderKnob*>(knob);
  if (!ctx || !self) return false;
  // With any of the top seven bits of the state set, the event is declined and the axis stays.
  if (static_cast<unsigned>(ctx->state_) & 0xFE000000u) return false;
  self->stopAxisTransform();
  return true;
}

// Puts the axis on the global transform or on a bone and shows it. For a bone the scale is carried
// over too, so the matrix later read back from the axis still contains it.
void SceneHolderKnob::startAxisTransform(std::size_t idx) {
  const double frame = uiContext().frame();
  // Marked active before the row is selected below: if that selection reports to
  // onTableKnobModified(), an inactive transform would be started again from there.
  axisTransform_.start(frame, idx);
  glm::vec3 rotation(0.0f), translation(0.0f), scale(1.0f);
  if (idx == TRANSFORM_GLOBAL) {
    std::tie(rotation, translation) = getGlobalRotRadAndTrAt(frame);
  } else {
    selectTableRowByBoneIdx(idx);
    glm::quat orientation;
    glm::vec3 skew;
    glm::vec4 perspective;
    glm::decompose(getBoneGlobalTransform(idx), scale, orientation, translation, skew, perspective);
    rotation = glm::eulerAngles(orientation);
  }
  if (axisKnob_) {
    if (auto* axis = axisKnob_->axisKnob()) {
      axis->setRotation(glm::degrees(rotation));
      axis->setTranslation(translation);
      axis->setScale(scale);
    }
    axisKnob_->clear_flag(Knob::NO_HANDLES);
  }
}

void SceneHolderKnob::stopAxisTransform() {
  if (axisKnob_) axisKnob_->set_flag(Knob::NO_HANDLES);
  axisTransform_.stop();
}

bool SceneHolderKnob::knob_changed(Knob* knob) {
  if (!knob) return false;
  // Undo and redo change the table and the knobs under the axis, which would be left at the old
  // pose, so it is put away.
  if (Knob::doingUndoRedo()) {
    stopAxisTransform();
    return true;
  }
  if (knob->startsWith("current_transform_")) {
    knob->set_flag(Knob::NO_UNDO);
    // With no transform running there is no target for the axis values, so the change is
    // swallowed.
    if (!axisTransform_.active()) return true;
    auto* axis = knob->axisKnob();
    if (!axis) return true;
    const glm::mat4 M = axis->matrixAt(uiContext()).toGlm();
    // One undo step per drag change over the bone table, rotate and
    // translate; the axis knob itself never enters the history.
    cn::Undo undo;
    addToUndo(undo);
    if (axisTransform_.idx() == TRANSFORM_GLOBAL) {
      const auto [rotation, translation] = math::toEulerAnglesAndTranslation(M);
      setGlobalRotAndTrAt(rotation, translation, axisTransform_.frame());
    } else {
      moveBoneTo(axisTransform_.idx(), M);
    }
    return true;
  }
  return BaseSceneHolderKnob::knob_changed(knob);
}

// The base call comes first, so that scene_ has the edited pose before the axis reads it. With the
// axis shown, editing its own bone's row places it anew, while editing another single row puts it
// away. With no axis shown, selecting exactly one row brings it up on that bone.
void SceneHolderKnob::onTableKnobModified(const std::set<int>& changedRows,
                                          const std::vector<int>& selectedRows) {
  BaseSceneHolderKnob::onTableKnobModified(changedRows, selectedRows);
  if (axisTransform_.active()) {
    if (changedRows.size() == 1) {
      const std::size_t bone = getBoneIdx(*changedRows.begin());
      if (bone != axisTransform_.idx()) stopAxisTransform();
      else startAxisTransform(bone);
    }
  } else if (selectedRows.size() == 1) {
    startAxisTransform(getBoneIdx(selectedRows.front()));
  }
}

}  // namespace rrg
