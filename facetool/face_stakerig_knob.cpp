/*
 * Fits the face model to the pins and writes the result back to the node. Handled knob changes and
 * pin drags reach runSolver, which records the outcome of solve; solve takes the participating
 * frames and their pins from the variant's loadMatchings, then goes to rigidFit when the current
 * frame has too few pins or to the face solver otherwise. Results are written through the node
 * interface into the cn::Undo handed down by the caller, so one edit stays one undo step. The
 * rigidity value, its knob and the automatic switch are shared by the knob handlers and the solve.
 * The two variants at the end differ in pin storage and in the frames they offer.
 */
#include "facetool/face_stakerig_knob.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <glm/mat4x4.hpp>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "core/utils/logging.h"
#include "face/model/face_model_version.h"
#include "face/solver/rigidity.h"
#include "face/solver/solver.h"
#include "facetool/face_stakerig.h"
#include "facetool/face_stakerig_i.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/OutputContext.h"
#include "solvers/pnp/rigid_stakerig_solver.h"

namespace mn::sr {

namespace {

constexpr DD::Image::Knob::FlagMask kLogSlider = 0x4;
constexpr DD::Image::Knob::FlagMask kForceRange = 0x10;
constexpr DD::Image::Knob::FlagMask kNoAnimation = 0x100;
constexpr DD::Image::Knob::FlagMask kNoRerender = 0x4000;
constexpr int kCustomKnobType = 21;
// These bounds limit the slider and also clamp the automatically found value in solve, so both
// sources give the same range. The lower bound stays above zero because the slider is logarithmic.
constexpr double kMinRigidity = 0.001;
constexpr double kMaxRigidity = 1000.0;

// The six global pose flags of a fixed-parameter vector (missing ones free).
std::vector<bool> globalFixedMask(const std::vector<bool>& fixed) {
  // The result has exactly six flags whatever the input length: {true, false, true} gives true,
  // false, true, false, false, false, and entries past the sixth are ignored.
  std::vector<bool> mask(6, false);
  for (std::size_t i = 0; i < 6 && i < fixed.size(); ++i) mask[i] = fixed[i];
  return mask;
}

template <typename KnobT>
KnobT* createKnob(DD::Image::Knob_Closure& f, FaceStakerigBase* tool, const char* name) {
  if (!tool) return nullptr;
  // The object is allocated only in the make pass. In other passes CustomKnob gets null, and the
  // cast below yields null if what it returns is not a KnobT, so callers have to test the result.
  DD::Image::Knob* made = f.makeKnobs() ? new KnobT(&f, tool, name) : nullptr;
  return dynamic_cast<KnobT*>(DD::Image::CustomKnob(f, made, name, tool, kCustomKnobType));
}

}  // namespace

// ---- FaceStakerigKnobBase ----

FaceStakerigKnobBase::FaceStakerigKnobBase(DD::Image::Knob_Closure* f, FaceStakerigBase* tool,
                                           const char* name, bool withPinUnpin)
    : ::sr::StakerigKnobBase(f, tool->interface(), name, withPinUnpin), face_(&tool->interface()) {}

FaceStakerigKnobBase::~FaceStakerigKnobBase() = default;

// Each fixed pose parameter beyond the third lowers the demand by one pin: 0 to 3 fixed need 4
// pins, 4 need 3, 5 need 2 and 6 need 1. The cap at 6 keeps the unsigned subtraction from wrapping
// and the minimum at 1 or more, so a frame without pins can't reach the face solve.
std::size_t FaceStakerigKnobBase::minimumPinCount(std::size_t fixedGlobal) {
  return fixedGlobal <= 2 ? 4 : 7 - std::min<std::size_t>(fixedGlobal, 6);
}

void FaceStakerigKnobBase::knobs(DD::Image::Knob_Closure& f) {
  DD::Image::ButtonKnob(f, "unmorph");
  DD::Image::Tooltip(f, "Reset all face settings.");
  DD::Image::SpacerKnob(f, 5);
  ::sr::StakerigKnobBase::knobs(f);
  pointTable().processKnobs(f);
}

void FaceStakerigKnobBase::processModelKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::BoolKnob(f, &autoRigidity_, "auto_rigidity", "auto rigidity");
  DD::Image::SetFlags(f, kNoRerender);
  DD::Image::TextKnob(f, "", nullptr, " ");
  DD::Image::Knob* k = DD::Image::DoubleKnob(f, &rigidity_, "model_rigidity", "rigidity");
  DD::Image::SetRange(f, kMinRigidity, kMaxRigidity);
  DD::Image::SetFlags(f, kForceRange | kLogSlider | kNoRerender);
  // A pass that returns no knob leaves the earlier pointer alone. The switch handler and solve
  // both use it, and both test it for null first.
  if (k) {
    rigidityKnob_ = k;
    rigidityKnob_->enable(!autoRigidity_);
  }
}

// Returning true means the change was handled. The pin knob's own buttons go first, and the names
// below are looked at only when it declines.
bool FaceStakerigKnobBase::knob_changed(DD::Image::Knob* k) {
  if (::sr::StakerigKnobBase::knob_changed(k)) return true;
  if (!k) return false;
  const std::string& name = k->name();
  if (name == "unmorph") {
    resetFace();
    return true;
  }
  if (name == "auto_rigidity") {
    // The value is read from the knob and stored by hand, so that the solve started below already
    // runs with the new switch position.
    autoRigidity_ = k->get_value() != 0.0;
    if (rigidityKnob_) rigidityKnob_->enable(!autoRigidity_);
    // Undo and redo bring the solve's results back with the switch.
    if (DD::Image::Knob::doingUndoRedo()) return true;
    cn::Undo undo;
    // A solve started from a knob change sets no keyframe; only updateKnobs and resetFace add one.
    runSolver(::sr::detail::SRProjector(*this, nullptr), undo);
    return true;
  }
  if (name == "model_rigidity") {
    // Undo and redo restore the solve's results with the value; a drag
    // solves with it on its next step.
    if (DD::Image::Knob::doingUndoRedo() || interaction().active()) return true;
    rigidity_ = k->get_value();
    cn::Undo undo;
    runSolver(::sr::detail::SRProjector(*this, nullptr), undo);
    return true;
  }
  return false;
}

void FaceStakerigKnobBase::updateKnobs(double frame, const ::sr::Projector& projector) {
  // Truncates toward zero, so 12.7 keys frame 12. This argument only decides where the key goes:
  // solve takes its own frame from uiFrameInt.
  const double whole = static_cast<int>(frame);
  // The solve's writes and the key are one change for the host.
  DD::Image::KnobChangeGroup group;
  auto apply = [&](cn::Undo& undo) {
    // A rigid fit earns a key just as a face solve does. A failed solve adds none, so the frame
    // isn't turned into a keyframe by a fit that didn't work.
    const FaceSolveOutcome outcome = runSolver(projector, undo);
    if (outcome.kind != FaceSolveOutcome::Kind::Failed) face_->setKeyAt(whole, undo);
  };
  // During a drag each step joins the interaction's undo, which makes the whole drag one undo
  // step. Outside an interaction the call brings its own.
  if (cn::Undo* undo = interaction().undo()) {
    apply(*undo);
  } else {
    cn::Undo own;
    apply(own);
  }
}

mn::solver::KeyFrameMatchings FaceStakerigKnobBase::frameMatchings(int frame, const ::sr::Projector& projector) {
  std::vector<hx::Pin> pins;
  // Disabled pins are left out here, so the size of the matchings is the enabled-pin count that
  // solve compares with the minimum.
  pointTable().fillWithEnabledPointVectors(frame, projector, pins);
  mn::solver::KeyFrameMatchings out;
  out.matchings.reserve(pins.size());
  for (const hx::Pin& pin : pins) {
    mn::solver::Matching m;
    m.imgPos = pin.imgPos();
    m.surfacePoint = hx::detail::convert(pin.surfacePoint());
    out.matchings.push_back(m);
  }
  out.mvp = projector.getMvp(frame);
  // The pose has the layout the solver hands back in its transforms, rotation in radians and then
  // translation, so no conversion is needed in either direction.
  out.initialTransform = face_->globalTransformationAt(frame);
  return out;
}

// Re-poses one frame with the face shape held as it is: arguments, focal length and the other
// frames are not written. The pins are taken as points on the current geometry and matched to
// their image positions under the fixed-parameter mask.
FaceSolveOutcome FaceStakerigKnobBase::rigidFit(const ::sr::Projector& projector, double frame,
                                                const mn::solver::KeyFrameMatchings& current, cn::Undo& undo) {
  FaceSolveOutcome outcome;
  outcome.kind = FaceSolveOutcome::Kind::Rigid;
  const rg::Geo& geo = transformedGeoAt(frame);
  // Image and object points stay in pairs: a pin whose surface point is off
  // the geometry leaves both lists.
  std::vector<glm::vec2> imagePoints;
  std::vector<glm::vec3> objectPoints;
  for (const mn::solver::Matching& m : current.matchings) {
    glm::vec3 p;
    if (!rg::getSurfacePoint(geo, m.surfacePoint, p)) continue;
    imagePoints.push_back(m.imgPos);
    objectPoints.push_back(p);
  }
  const cn::pnp::RigidStakerigSolver solver(projector.getMvp(frame), globalFixedMask(face_->fixedDoF()));
  cn::pnp::SolveStatus status = cn::pnp::SolveStatus::Solved;
  const glm::mat4 model = solver.findTransformation(imagePoints, objectPoints, &status);
  // An empty point list does not count as a failure. The matrix the solver returns for it is
  // written and the outcome stays Rigid, so updateKnobs still sets its key after the last pin is
  // deleted.
  if (!imagePoints.empty() && status != cn::pnp::SolveStatus::Solved) {
    outcome.kind = FaceSolveOutcome::Kind::Failed;
    outcome.message = "the pose fit to the pins failed";
    CN_LOG_WARN << "face pins: " << outcome.message << " at frame " << frame;
    return outcome;
  }
  face_->setGlobalTransformationMatAt(frame, model, undo);
  outcome.frames.push_back(frame);
  return outcome;
}

FaceSolveOutcome FaceStakerigKnobBase::runSolver(const ::sr::Projector& projector, cn::Undo& undo) {
  ++solveCount_;
  // The stored outcome is replaced on every call, failures included, so lastOutcome always belongs
  // to the solve counted last.
  lastOutcome_ = solve(projector, undo);
  return lastOutcome_;
}

FaceSolveOutcome FaceStakerigKnobBase::solve(const ::sr::Projector& projector, cn::Undo& undo) {
  // Pins live at whole frames: the whole current frame is solved and written.
  const double frame = uiFrameInt();
  const std::vector<bool> fixed = face_->fixedDoF();
  const std::vector<bool> globalMask = globalFixedMask(fixed);
  const auto fixedGlobal = static_cast<std::size_t>(std::count(globalMask.begin(), globalMask.end(), true));
  const std::size_t minimum = minimumPinCount(fixedGlobal);

  // frames and matchings run in parallel: entry i of one belongs to entry i of the other, and
  // current indexes both. The write loop at the end depends on that order.
  std::vector<double> frames;
  std::vector<mn::solver::KeyFrameMatchings> matchings;
  std::size_t current = 0;
  const std::size_t pins = loadMatchings(projector, frames, matchings, current);
  if (matchings.empty() || current >= matchings.size()) {
    // A new outcome starts as Failed, so setting the message is enough here.
    FaceSolveOutcome outcome;
    outcome.message = "the current frame has no pin data";
    return outcome;
  }

  // Only the current frame's pins count. With a free pose, 3 pins here give a rigid fit even if
  // another keyframe has 10; with 4 pose parameters fixed the minimum is 3 and the same pins run
  // the face solve.
  if (pins < minimum) {
    FaceSolveOutcome outcome = rigidFit(projector, frame, matchings[current], undo);
    outcome.currentPins = pins;
    outcome.minimumPins = minimum;
    return outcome;
  }

  FaceSolveOutcome outcome;
  outcome.currentPins = pins;
  outcome.minimumPins = minimum;

  // Every write of the solve, the rigidity's included, is one change for
  // the host.
  DD::Image::KnobChangeGroup group;
  // The rigidity of this solve: with automatic rigidity the value found now,
  // written to "model_rigidity" and used at once (the host stores knob
  // values into their fields only when the change group closes).
  double rigidity = rigidity_;
  // The lookup needs the matchings, so it has to come before they are moved into the solver
  // arguments. When it finds no scale, the solve goes on with the last rigidity.
  if (autoRigidity_) {
    double scale = 0.0;
    if (mn::reg::findRegularization(transformedGeoAt(frame), matchings, scale)) {
      rigidity = std::clamp(mn::reg::residualsScale2rigidityKnob(scale), kMinRigidity, kMaxRigidity);
      if (rigidityKnob_) {
        // The knob joins the undo step before its value changes, so that undo can bring back the
        // old rigidity.
        undo.addKnob(*rigidityKnob_);
        rigidityKnob_->set_value(rigidity);
      }
      rigidity_ = rigidity;
    }
  }
  outcome.rigidity = rigidity;

  const int mode = face_->cameraFocalLengthMode();
  // The focal length needs at least 4 pins on the current frame, which is stricter than the face
  // solve when pose parameters are fixed. With 4 of them fixed, 3 pins run the solve but leave the
  // focal length alone whatever the mode.
  const bool estimateFocal = mode != 0 && pins > 3;
  const bool currentFocalOnly = mode == 2;

  mn::solver::SolverResult result;
  try {
    const mn::ModsData& mods = face_->mods();
    mn::solver::Solver solver(mods.model, face_->modelGeometry(), face_->modelArgsAt(frame),
                              mn::reg::rigidityKnob2residualsScale(rigidity), mods.options, {}, {}, {},
                              mn::solver::SmoothingConfig());
    mn::solver::SolverArguments arguments;
    // matchings must not be read after this move. frames stays intact and is what the results are
    // checked against and written to.
    arguments.keyFrames = std::move(matchings);
    arguments.currentKeyFrame = current;
    arguments.fixedDoF = globalMask;
    arguments.estimateFocalLength = estimateFocal;
    arguments.currentFocalLengthOnly = currentFocalOnly;
    result = solver.solve(arguments);
  } catch (const std::exception& e) {
    // Reading the model and its stored arguments is inside the try as well, so an exception from
    // either also ends as a Failed outcome, before any pose is written.
    outcome.kind = FaceSolveOutcome::Kind::Failed;
    outcome.message = e.what();
    CN_LOG_WARN << "face pins: the face solve refused its input at frame " << frame << ": " << e.what();
    return outcome;
  }
  // There must be one transform per frame, because the loop below pairs them by index.
  if (!result.success || result.transforms.size() != frames.size()) {
    outcome.kind = FaceSolveOutcome::Kind::Failed;
    outcome.message = "the face solve did not converge";
    CN_LOG_WARN << "face pins: " << outcome.message << " at frame " << frame;
    return outcome;
  }

  outcome.kind = FaceSolveOutcome::Kind::Face;
  try {
    // Every participating frame gets its new pose, while the focal length and the arguments are
    // written once, at the current frame. A frame is listed only after its write returned: if the
    // third write throws, outcome.frames holds two entries.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      face_->setGlobalTransformationAt(frames[i], result.transforms[i].first, result.transforms[i].second, undo);
      outcome.frames.push_back(frames[i]);
    }
    if (estimateFocal) {
      face_->setCameraFocalLengthAt(frame, result.focalLength, undo);
      outcome.focalLengthWritten = true;
    }
    face_->setModelArgsAt(frame, result.modelArgs, undo);
  } catch (const std::exception& e) {
    // What was written is in `undo`; the call reports the failure.
    outcome.kind = FaceSolveOutcome::Kind::Failed;
    outcome.message = e.what();
    CN_LOG_WARN << "face pins: writing the face solve at frame " << frame << " failed: " << e.what();
  }
  return outcome;
}

// With automatic rigidity the scale comes from the geometry and view at the given frame, not from
// pins, and neither rigidity_ nor its knob changes. This differs from solve, which looks the scale
// up from the matchings.
double FaceStakerigKnobBase::residualsWeightScaleAt(double frame) const {
  if (!autoRigidity_) return mn::reg::rigidityKnob2residualsScale(rigidity_);
  const ::sr::detail::SRProjector projector(*this, nullptr);
  return mn::reg::calculateRegularization(transformedGeoAt(frame), projector.getMvp(frame));
}

void FaceStakerigKnobBase::resetFace() {
  const double frame = uiFrameInt();
  cn::Undo undo;
  try {
    // The zero vector takes its length from the model in use. If storing it throws, the key below
    // is skipped too.
    face_->setModelArgsAt(frame, std::vector<double>(face_->mods().model.argsCount(), 0.0), undo);
    face_->setKeyAt(frame, undo);
  } catch (const std::exception& e) {
    // Stored arguments of another model: nothing to reset them to.
    CN_LOG_WARN << "face pins: unmorph at frame " << frame << " failed: " << e.what();
  }
}

// ---- MienmoldKnob ----

MienmoldKnob::MienmoldKnob(DD::Image::Knob_Closure* f, FaceStakerigBase* tool, const char* name)
    : FaceStakerigKnobBase(f, tool, name, false) {}

MienmoldKnob* MienmoldKnob::create(DD::Image::Knob_Closure& f, FaceStakerigBase* tool, const char* name) {
  MienmoldKnob* knob = createKnob<MienmoldKnob>(f, tool, name);
  // Knobs are declared after construction because knobs reaches the virtual pointTable, which
  // returns a member of the derived class and can't be used from the base constructor.
  if (knob) knob->knobs(f);
  return knob;
}

void MienmoldKnob::removePins() {
  cn::Undo undo;
  // The storage has to join the undo step before the pins are cleared, otherwise undo would have
  // no earlier state to return to.
  pointTable().addToUndo(undo);
  pointTable().clearAt(uiFrameInt());
}

// Example: keyframes 1, 10, 10.4 and 20 with 5, 2, 2 and 3 pins, current frame 10. Frame 1 is
// taken, 10 is taken as the current frame despite its 2 pins, 10.4 truncates to 10 and is skipped,
// and 20 is taken. frames becomes {1, 10, 20}, currentIndex 1 and the return value 2.
std::size_t MienmoldKnob::loadMatchings(const ::sr::Projector& projector, std::vector<double>& frames,
                                        std::vector<mn::solver::KeyFrameMatchings>& matchings,
                                        std::size_t& currentIndex) {
  const int current = uiFrameInt();
  std::vector<int> candidates;
  for (double k : face().allKeyFrames()) candidates.push_back(static_cast<int>(k));
  if (std::find(candidates.begin(), candidates.end(), current) == candidates.end()) candidates.push_back(current);
  std::size_t result = 0;
  bool currentFound = false;
  std::vector<int> taken;
  for (int k : candidates) {
    // Keyframes that share a whole frame take part once.
    if (std::find(taken.begin(), taken.end(), k) != taken.end()) continue;
    mn::solver::KeyFrameMatchings m = frameMatchings(k, projector);
    // The current frame is exempt from the pin threshold because solve needs its index, and
    // rigidFit its matchings, even when it has no pins.
    if (m.matchings.size() <= 2 && k != current) continue;
    taken.push_back(k);
    if (k == current) {
      currentIndex = frames.size();
      result = m.matchings.size();
      currentFound = true;
    }
    frames.push_back(k);
    matchings.push_back(std::move(m));
  }
  if (!currentFound) currentIndex = frames.size();
  return result;
}

// ---- FaceEmotionsKnob ----

FaceEmotionsKnob::FaceEmotionsKnob(DD::Image::Knob_Closure* f, FaceStakerigBase* tool, const char* name)
    : FaceStakerigKnobBase(f, tool, name, true) {}

FaceEmotionsKnob* FaceEmotionsKnob::create(DD::Image::Knob_Closure& f, FaceStakerigBase* tool,
                                           const char* name) {
  FaceEmotionsKnob* knob = createKnob<FaceEmotionsKnob>(f, tool, name);
  if (!knob) return nullptr;
  knob->set_flag(kNoRerender);
  knob->knobs(f);
  return knob;
}

void FaceEmotionsKnob::knobs(DD::Image::Knob_Closure& f) {
  FaceStakerigKnobBase::knobs(f);
  DD::Image::BoolKnob(f, &springPinsBack_, "spring_pins_back", "spring pins back");
  DD::Image::SetFlags(f, kNoAnimation | kNoRerender);
  DD::Image::Tooltip(f, "Automatically spring the pins back relative to the current position of the object.");
  DD::Image::SpacerKnob(f, 5);
}

bool FaceEmotionsKnob::knob_changed(DD::Image::Knob* k) {
  // Handled before the base class sees it. The change touches pins only and starts no solve.
  if (k && k->name() == "spring_pins_back") {
    springPinsBack_ = k->get_value() != 0.0;
    // Switched on: the pins of the current frame follow the face again. The
    // pins themselves stay.
    if (springPinsBack_) {
      cn::Undo undo;
      pointTable().addToUndo(undo);
      pointTable().springPinsBack(uiFrameInt());
    }
    return true;
  }
  return FaceStakerigKnobBase::knob_changed(k);
}

std::size_t FaceEmotionsKnob::loadMatchings(const ::sr::Projector& projector, std::vector<double>& frames,
                                            std::vector<mn::solver::KeyFrameMatchings>& matchings,
                                            std::size_t& currentIndex) {
  const int current = uiFrameInt();
  // solve passes empty vectors, so this is index 0. The frame is added even without pins, and
  // solve then chooses the rigid fit.
  currentIndex = frames.size();
  frames.push_back(current);
  matchings.push_back(frameMatchings(current, projector));
  return matchings.back().matchings.size();
}

}  // namespace mn::sr
