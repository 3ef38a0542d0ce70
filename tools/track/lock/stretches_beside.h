#pragma once

#include <utility>
#include <vector>

#include <glm/vec2.hpp>

#include "tools/track/lock/detail/silhouette.h"

namespace cv {
class Mat;
}  // namespace cv

namespace ot::track::lock {

// Per stretch of the outline (kPiecePoints points), whether the image
// shows its line clearly beside where it is drawn, which the outline moved
// as a whole cannot tell where the rest of it agrees (a thin figure's leg
// drawn a few pixels off while its body is where it is drawn). Strips
// kStretchDepthPx deep either side of the stretch, shallower than the
// outline test's so that a limb a few pixels wide fills one; the stretch
// moved along its normal up to kBesideToPx. It lies beside when its
// contrast, greatest at least kBesideFromPx off, is more than
// (1 + kStretchMargin) times the most within kNearPx. A stretch whose
// contrast stays under kStretchSeenLevels wherever it is moved shows the
// image nothing (an outline against a background of its own grey) and is
// not judged. A stretch whose line beside lies along a crease the pose
// draws there (within kNearPx; between two faces both turned to the
// camera, facingCreases) is not beside: the object's own fold shows that
// line wherever the pose is about right, and a weak outline next to a
// strongly shaded fold says nothing of where the outline lies.
//
// Nor is a line beside that lies inside a print whose border is faint
// (printLineBeside).
//
// Two stretches beside, apart on the outline (not neighbours on it), whose
// lines lie shifted the same way in the image (directions within
// kSameShiftDeg, lengths within a factor kSameShiftRatio) show one piece of
// the figure drawn beside it: a limb's outline shifted as a whole. A band
// of shading along one side of the figure instead shows in neighbouring
// stretches, or round the outline where the normal turns with it.
constexpr double kStretchDepthPx = 2.0;
constexpr double kNearPx = 2.0, kBesideFromPx = 4.0, kBesideToPx = 12.0;
constexpr double kStretchMargin = 1.0;
constexpr double kStretchSeenLevels = 12.0;
constexpr double kSameShiftDeg = 20.0, kSameShiftRatio = 2.0;

// The silhouette as the stretch test draws it: in pixels of 640 x 480's
// scale at least (`scale` pixels of it per pixel of the frame), so that on
// a smaller frame its outline's points, their steps and the strips keep
// the fractions of a pixel they have at 640 x 480, not whole pixels of the
// frame (at 320 x 240 a whole pixel is two of 640 x 480's, and the truth's
// stretches would show their line "beside" them by the rounding alone).
double stretchScale(int cols, int rows);

// `polygons`: the silhouette in the frame's pixels, drawn into
// `frameMask` (silhouetteMask, its first pixel the frame's (`frameLeft`,
// `frameTop`)), which serves when the scale is 1; `creases`: facingCreases
// of the pose. Lengths in the mask's pixels (stretchScale), set at
// 640 x 480 and scaled with the frame's diagonal as the outline test's are.
void stretchesBeside(const detail::Polygons& polygons, const cv::Mat& frameMask, int frameLeft,
                     int frameTop, const cv::Mat& grey,
                     const std::vector<std::pair<glm::dvec2, glm::dvec2>>& creases, int& judged,
                     int& beside, bool& alike);

}  // namespace ot::track::lock
