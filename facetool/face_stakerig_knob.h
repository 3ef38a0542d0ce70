#pragma once

// The face pin knobs. FaceStakerigKnobBase puts the face solve on top of the
// pin knob: after every pin drag step and every deletion it fits the face
// model's arguments, the head pose of every frame that takes part and, when
// asked, the focal length, to the pins; below the minimum pin count it only
// re-poses the current frame. It owns the rigidity settings and "unmorph".
// The variants decide which pins take part and where they are stored:
// MienmoldKnob (face-model node) keeps static pins per keyframe and solves
// all keyframes with enough pins together; FaceEmotionsKnob (tracker) keeps
// animated pins and solves the current frame alone.
//
// Frames: the current frame is the frame of the node's UI context, taken as
// a whole frame (truncated toward zero) wherever pins are read.
//
// Host UI thread only.

#include <cstddef>
#include <string>
#include <vector>

#include "facetool/face_pins_storage.h"
#include "face/solver/matching.h"
#include "pins/pins_storage.h"
#include "pins/stakerig_knob.h"

namespace cn {
class Undo;
}  // namespace cn

namespace mn::sr {

class FaceStakerigBase;
class FaceStakerigI;

// What one call of runSolver did.
struct FaceSolveOutcome {
  enum class Kind {
    Rigid,  // fewer pins than the minimum: the current frame's pose alone
    Face,   // the face solve: poses, arguments and maybe the focal length
    Failed, // the solve failed (see `message`); nothing was written
  };
  Kind kind = Kind::Failed;
  // Enabled pins of the current frame, and the minimum for the face solve.
  std::size_t currentPins = 0;
  std::size_t minimumPins = 0;
  // Frames whose pose was written, in the order written.
  std::vector<double> frames;
  bool focalLengthWritten = false;
  // The rigidity the face solve used.
  double rigidity = 0.0;
  std::string message;
};

class FaceStakerigKnobBase : public ::sr::StakerigKnobBase {
 public:
  // rigidity = 0.001 / residual scale; the default matches a face 600
  // pixels across.
  static constexpr double kDefaultRigidity = 0.6;

  FaceStakerigKnobBase(DD::Image::Knob_Closure* f, FaceStakerigBase* tool, const char* name,
                       bool withPinUnpin);
  ~FaceStakerigKnobBase() override;

  const char* Class() const override { return "MienmoldKnobBase"; }
  // "unmorph", a spacer, the pin knob's buttons, then the pin storage's knobs.
  void knobs(DD::Image::Knob_Closure& f) override;
  // The pin knob's buttons, then "unmorph", "auto_rigidity", "model_rigidity".
  bool knob_changed(DD::Image::Knob* k) override;
  // The face knobs have no focal-length switch of their own.
  void onCameraFocalLengthModeChanged() override {}
  // Every deletion re-solves.
  bool doTransformationRecalculationOnRemovePin() override { return true; }
  // Face solve (or rigid fit) in the interaction's undo step, then a key at
  // `frame`; every call solves.
  void updateKnobs(double frame, const ::sr::Projector& projector) override;

  // Fills `frames` and `matchings` with the frames that take part in the
  // solve, in the same order, each with its enabled pins, its view from the
  // projector and its head pose; the current frame is always among them and
  // `currentIndex` receives its position. Returns the current frame's
  // number of enabled pins.
  virtual std::size_t loadMatchings(const ::sr::Projector& projector, std::vector<double>& frames,
                                    std::vector<mn::solver::KeyFrameMatchings>& matchings,
                                    std::size_t& currentIndex) = 0;

  // "auto_rigidity", a blank row, "model_rigidity" (enabled exactly while
  // automatic rigidity is off).
  void processModelKnobs(DD::Image::Knob_Closure& f);

  // The solve at the current frame, every write joining `undo`. Sets no key.
  // Invalid input (a pin off the model, non-finite values) and a failed
  // optimisation write nothing and are reported in the outcome.
  FaceSolveOutcome runSolver(const ::sr::Projector& projector, cn::Undo& undo);
  // The residual scale of the tracker's per-frame solve: from the face's
  // projected size at the frame with automatic rigidity, else from the
  // rigidity.
  double residualsWeightScaleAt(double frame) const;
  // "unmorph": every argument 0 at the current frame and a key there, in one
  // undo step; the pose and the pins stay.
  void resetFace();

  // The last solve's outcome and the number of solves run, for the node's
  // diagnostics.
  const FaceSolveOutcome& lastOutcome() const { return lastOutcome_; }
  std::size_t solveCount() const { return solveCount_; }
  bool autoRigidity() const { return autoRigidity_; }
  double rigidity() const { return rigidity_; }
  FaceStakerigI& face() const { return *face_; }
  // Pins needed for the face solve with `fixedGlobal` fixed pose parameters.
  static std::size_t minimumPinCount(std::size_t fixedGlobal);

 protected:
  // One frame's matchings: its enabled pins, view and head pose.
  mn::solver::KeyFrameMatchings frameMatchings(int frame, const ::sr::Projector& projector);

 private:
  FaceSolveOutcome solve(const ::sr::Projector& projector, cn::Undo& undo);
  FaceSolveOutcome rigidFit(const ::sr::Projector& projector, double frame,
                            const mn::solver::KeyFrameMatchings& current, cn::Undo& undo);

  FaceStakerigI* face_;
  bool autoRigidity_ = true;
  double rigidity_ = kDefaultRigidity;
  DD::Image::Knob* rigidityKnob_ = nullptr;
  FaceSolveOutcome lastOutcome_;
  std::size_t solveCount_ = 0;
};

// The face-model node's pin knob: static pins per keyframe, no pin/unpin,
// never sprung back; "remove pins" clears the current frame only.
class MienmoldKnob : public FaceStakerigKnobBase {
 public:
  MienmoldKnob(DD::Image::Knob_Closure* f, FaceStakerigBase* tool, const char* name);

  // Declares the custom knob (made only in the closure's make pass) with the
  // tool as its data, then its own knobs; returns it.
  static MienmoldKnob* create(DD::Image::Knob_Closure& f, FaceStakerigBase* tool, const char* name);

  const char* Class() const override { return "MienmoldKnob"; }
  void removePins() override;
  bool doTransformationRecalculationOnFlChange() override { return false; }
  ::sr::GeneralPinsStorageI& pointTable() override { return storage_; }
  bool doSpringPinsBack() const override { return false; }
  // Every user keyframe with more than two enabled pins, in the node's
  // order, and the current frame (appended when it is not a keyframe).
  std::size_t loadMatchings(const ::sr::Projector& projector, std::vector<double>& frames,
                            std::vector<mn::solver::KeyFrameMatchings>& matchings,
                            std::size_t& currentIndex) override;

  PinsStorageKnobHolder& storage() { return storage_; }

 private:
  PinsStorageKnobHolder storage_;
};

// The tracker's pin knob: animated pins with pin/unpin and spring-back.
class FaceEmotionsKnob : public FaceStakerigKnobBase {
 public:
  FaceEmotionsKnob(DD::Image::Knob_Closure* f, FaceStakerigBase* tool, const char* name);

  // As MienmoldKnob::create, and the knob does not re-render.
  static FaceEmotionsKnob* create(DD::Image::Knob_Closure& f, FaceStakerigBase* tool, const char* name);

  const char* Class() const override { return "FaceEmotionsKnob"; }
  // The face knobs, then "spring_pins_back" and a spacer.
  void knobs(DD::Image::Knob_Closure& f) override;
  // "spring_pins_back" switched on springs the current frame's pins back
  // (one undo step); switched off changes nothing. Other knobs as the base.
  bool knob_changed(DD::Image::Knob* k) override;
  ::sr::GeneralPinsStorageI& pointTable() override { return storage_; }
  bool doSpringPinsBack() const override { return springPinsBack_; }
  // The current frame alone (index 0).
  std::size_t loadMatchings(const ::sr::Projector& projector, std::vector<double>& frames,
                            std::vector<mn::solver::KeyFrameMatchings>& matchings,
                            std::size_t& currentIndex) override;

  ::sr::AnimatedPinsStorageKnobHolder& storage() { return storage_; }

 private:
  ::sr::AnimatedPinsStorageKnobHolder storage_;
  bool springPinsBack_ = true;
};

}  // namespace mn::sr
