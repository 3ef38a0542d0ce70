#pragma once

#include <cstddef>

namespace sr {

class GeneralPinsStorageI;
class Projector;
class StakerigI;

// Pins plus model sample points used per frame when re-solving a pose for a
// new focal length.
constexpr std::size_t kFocalRecalcPoints = 50;

// Re-solves the global pose at keyed frames after the focal length changed
// from `previous` to `next`, so that the enabled pins and up to 50 points in
// all (pins first, then random model points) appear where they appeared
// with the previous focal length. Frames: the node's keyframes when
// useNodeKeyframes, else the frames keyed on the transformation knobs; the
// UI frame only when keepUiFrame. The projector must read the tool's
// current focal length. One undo step and one change group for the whole
// loop; bones are not touched. Nothing happens when previous == next.
// Returns the number of frames re-solved.
std::size_t recalcTransformationsWithPrevImagePoints(StakerigI& tool, GeneralPinsStorageI& storage,
                                                     const Projector& projector, float previous,
                                                     float next, bool keepUiFrame,
                                                     bool useNodeKeyframes);

}  // namespace sr
