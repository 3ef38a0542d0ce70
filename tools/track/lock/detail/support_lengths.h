#pragma once

namespace ot::track::lock::detail {

// The support's lengths at 640 x 480 (see edgeSupport).
constexpr double kStepPx = 4.0;
constexpr double kEndGapPx = 4.0;
constexpr double kFarPx = 10.0;
constexpr double kAgreePx = 1.0, kLeastAgreePx = 0.75;
constexpr double kReachPx = 2.0;
// Levels per pixel, and degrees: no scaling.
constexpr float kMinContrast = 4.0f;
constexpr double kMaxAngleDeg = 25.0;
// The direction of a drawn line at a point: the chord over kWindowPx
// either side of it.
constexpr double kWindowPx = 4.0;

// The support's lengths at a frame's size (see edgeSupport), in pixels.
struct SupportLengths {
  double step = 0.0;    // between samples
  double endGap = 0.0;  // no sample this near a piece's ends
  double reach = 0.0;   // a line this near the drawn edge at both ends is where it is drawn
  double far = 0.0;     // image edges looked for this far either side
  double agree = 0.0;   // a line holds an image edge this near it
  double window = 0.0;  // a piece's direction: the chord over this much either side
  float maxSlope = 0.0f;  // an image edge's gradient within kMaxAngleDeg of the normal
  double maxSine = 0.0;   // another drawn edge of the same orientation, within kMaxAngleDeg
  // The normal is visited every half pixel, `visits` of them either side
  // (a step beyond `far`, so that a maximum at `far` is seen as one); the
  // derivatives reach kAcross half pixels further.
  int visits = 0;
  int levelsAcross = 0;  // half pixels of grey levels either side: visits + kAcross
  double margin = 0.0;   // samples stay this far inside the frame
};

constexpr double kHalf = 0.5;  // px between the visits along a normal
constexpr int kAcross = 2;     // half pixels in a pixel

SupportLengths supportLengths(int cols, int rows);

}  // namespace ot::track::lock::detail
