// The outline contrast: an outline drawn beside the object shows more
// contrast moved onto it, and a floor that repeats itself confirms no pose
// beside the object.
#include "tools/track/lock_report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/track/lock/lock_test_support.h"

namespace ot::track {
namespace {

// The outline's contrast is greatest where the card is. Drawn 30 px to the
// right of it, the quad's top and bottom edges still lie along the card's
// (only their right ends run past it, unseen) and its left and right edges
// fall where the card's plain face and the plain floor show no line: the
// edge support alone locks that pose, while its outline shows more
// contrast moved back onto the card.
TEST(LockReportTest, OutlineDrawnBesideTheObjectShowsMoreContrastMovedOntoIt) {
  const Card c;
  const Intrinsics& k = c.k;
  const Pose& pose = c.pose;
  const cv::Mat& card = c.image;
  const PolyMesh& m = c.m;

  const OutlineContrast on = outlineContrast(card, m, k, pose);
  EXPECT_GE(on.pieces, 10);
  EXPECT_GT(on.drawn, 80.0);  // 170 on 60, softened by the blur
  EXPECT_FALSE(on.beside()) << on.moved << " at " << on.movedByPx << " px";
  const FrameVerdict locked = judgeFrame(card, m, k, pose);
  EXPECT_TRUE(locked.locked);
  EXPECT_EQ(locked.why(), "");

  Pose off = pose;
  off.translation.x += 30.0 * 5.0 / k.fx;
  EXPECT_TRUE(supportLocks(edgeSupport(card, m, k, off), 640, 480))
      << "the edge support no longer locks the pose beside the card: the case shows nothing";
  const FrameVerdict beside = judgeFrame(card, m, k, off);
  EXPECT_TRUE(beside.outline.beside());
  EXPECT_GT(beside.outline.moved, beside.outline.drawn);
  EXPECT_FALSE(beside.locked);
  EXPECT_NE(beside.why().find("outline"), std::string::npos) << beside.why();

  // A plain frame: no contrast anywhere, no verdict from the outline.
  const OutlineContrast plain = outlineContrast(cv::Mat(480, 640, CV_8U, cv::Scalar(90)), m, k, pose);
  EXPECT_DOUBLE_EQ(plain.drawn, 0.0);
  EXPECT_FALSE(plain.beside());
  // The model outside the frame: nothing judged.
  Pose away = pose;
  away.translation.x += 4.0;
  EXPECT_EQ(outlineContrast(card, m, k, away).pieces, 0);
  EXPECT_FALSE(judgeFrame(card, m, k, away).locked);
  EXPECT_NE(judgeFrame(card, m, k, away).why().find("too little"), std::string::npos);

  EXPECT_THROW(outlineContrast(cv::Mat(), m, k, pose), InputError);
  EXPECT_THROW(judgeFrame(cv::Mat(480, 640, CV_16U, cv::Scalar(5)), m, k, pose), InputError);
}

// On a floor of stripes (a fence, tiles) whose period the pose is moved
// by, a pose drawn beside the card finds its edges' lines on the stripes,
// as strong as the card's own, and along its outline as much contrast as
// at the card: with no peak of contrast where the outline is drawn, no
// pose locks there, whichever stripes it sits on.
TEST(LockReportTest, OnAStripedFloorAPoseBesideTheCardDoesNotLock) {
  const Card c;
  // Black and white stripes 10 px wide, a white one from the card's left
  // border (x 257).
  cv::Mat floor(480, 640, CV_8U);
  for (int x = 0; x < floor.cols; ++x) floor.col(x).setTo((x + 3) % 20 < 10 ? 255 : 0);
  for (const int level : {128, 40}) {
    const cv::Mat image = cardImage(c.k, c.pose, floor, level);
    for (const double px : {-10.0, -20.0, -30.0, 24.0}) {
      SCOPED_TRACE("card " + std::to_string(level) + ", " + std::to_string(px) + " px");
      Pose off = c.pose;
      off.translation.x += px * 5.0 / c.k.fx;
      const FrameVerdict v = judgeFrame(image, c.m, c.k, off);
      EXPECT_FALSE(v.locked) << v.support.percent() << "%, outline " << v.outline.drawn << " drawn, "
                             << v.outline.moved << " at " << v.outline.movedByPx << " px";
    }
  }
}

}  // namespace
}  // namespace ot::track
