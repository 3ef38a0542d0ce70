// The memo of edge refinements: which poses match, what a frame is made
// of, and how records are filed, replaced and evicted.

#include "adjust/features/refinement_memo.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "core/scene/mvp.h"
#include "core/utils/progress_callback.h"
#include "tests/adjust/features/support/planar_scenes.h"

namespace features {
namespace {

// Tests a memo that files refined poses under their start pose and an optional list of held point
// pairs, valid for one bound frame. One test probes the tolerance deciding when two poses match.
// The other two share the Frame fixture, whose mesh, matrices, image, mask and keyframes are
// handed over together by bind, which has to come before any store that should be kept. From there
// one test follows records through filing, replacement, scoring, eviction and clearing, while the
// other alters a single input, binds again and checks whether the record survived.
class Quiet : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

// Rotates about the y axis, then translates. For the angles and offsets used here the -8 in the
// last column stays the element of largest magnitude, which fixes the scale of the matching
// tolerance.
glm::mat4 pose(float degrees, float x) {
  return glm::translate(glm::mat4(1.0f), glm::vec3(x, 0.5f, -8.0f)) *
         glm::rotate(glm::mat4(1.0f), glm::radians(degrees), glm::vec3(0.0f, 1.0f, 0.0f));
}

// The tolerance scales with the whole matrix, not with each element: 8 * 1e-5 = 8e-5. So 4e-5
// passes even on a rotation element that is 0, and 2e-4 fails.
TEST(RefinementMemoPose, SamePoseWithinAHundredThousandthOfTheLargestElement) {
  const glm::mat4 a = pose(30.0f, 1.0f);  // largest element 8
  // Comparisons with NaN are false, so a check that only looks for differences above the tolerance
  // would wrongly accept this pose.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    int column, row;
    float delta;
    bool same;
  } cases[] = {
      {"identical", 0, 0, 0.0f, true},
      {"translation 4e-5 off", 3, 0, 4e-5f, true},
      {"rotation 4e-5 off", 1, 2, 4e-5f, true},
      {"translation 2e-4 off", 3, 0, 2e-4f, false},
      {"rotation 2e-4 off", 0, 1, -2e-4f, false},
      {"not a number", 2, 2, nan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glm::mat4 b = a;
    b[c.column][c.row] += c.delta;
    EXPECT_EQ(details::samePose(a, b), c.same);
    // Matching must not depend on which pose comes first.
    EXPECT_EQ(details::samePose(b, a), c.same);
  }
  // A turn of 0.01 degrees is about 1.75e-4 radians; at 30 degrees it moves the sine by about
  // 1.5e-4, beyond 8e-5.
  EXPECT_FALSE(details::samePose(pose(30.0f, 1.0f), pose(30.01f, 1.0f)));
}

struct Frame {
  std::shared_ptr<edges::details::Mesh> mesh;
  cn::scene::Mvp mvp;
  cv::Mat_<float> gray = cv::Mat_<float>(48, 64, 0.25f);
  cv::Mat_<unsigned char> mask;
  std::vector<edges::KeyFrameData> keyFrames;

  Frame() {
    // Built once and shared by every Frame, so a test that wants another mesh has to copy it
    // before editing.
    static const std::shared_ptr<edges::details::Mesh> cube = [] {
      Quiet quiet;
      return edges::createMesh(test::features::makeCube(1.0f), {}, quiet);
    }();
    mesh = cube;
    mvp.projection = glm::mat4(2.0f);
    mvp.view = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -1.0f));
    mvp.inverseView = glm::inverse(mvp.view);
    edges::KeyFrameData k;
    k.lvl0Energy = 1.0;
    // NaN never equals itself, so comparing energies with == would make an unchanged frame look
    // new at each bind.
    k.lvl1Energy = std::numeric_limits<double>::quiet_NaN();
    k.lvl2Energy = 3.0;
    k.edgePoints.push_back({glm::vec3(1, 2, 3), glm::vec3(0, 0, 1), glm::vec3(1, 0, 0)});
    keyFrames.push_back(k);
  }
  // Dereferences the mesh, which is why the tests assert that it is non-null first.
  void bind(RefinementMemo& memo) const { memo.bindFrame(*mesh, mvp, gray, mask, keyFrames); }
};

TEST(RefinementMemo, FilesRefinementsByStartAndHold) {
  Frame f;
  ASSERT_TRUE(f.mesh);
  RefinementMemo memo(3);
  const std::vector<cn::pnp::PointPair> hold{{glm::vec2(1, 2), glm::vec3(3, 4, 5)}};
  std::vector<cn::pnp::PointPair> otherHold = hold;
  // Shares its first pair with hold, so a lookup comparing only the leading pairs would match by
  // mistake.
  otherHold.push_back({glm::vec2(0, 0), glm::vec3(0, 0, 1)});

  // Nothing is filed before a frame is bound.
  memo.store(pose(0, 0), nullptr, {pose(1, 0), true, {}});
  EXPECT_EQ(memo.size(), 0u);
  f.bind(memo);
  // Binding does not bring back the record offered earlier.
  EXPECT_FALSE(memo.find(pose(0, 0), nullptr));

  memo.store(pose(0, 0), nullptr, {pose(1, 0), true, {}});
  memo.store(pose(0, 0), &hold, {pose(2, 0), false, {}});
  ASSERT_TRUE(memo.find(pose(0, 0), nullptr));
  EXPECT_EQ(memo.find(pose(0, 0), nullptr)->model, pose(1, 0));
  ASSERT_TRUE(memo.find(pose(0, 0), &hold));
  EXPECT_EQ(memo.find(pose(0, 0), &hold)->model, pose(2, 0));
  // An unsuccessful refinement is filed too, and found again with its flag false.
  EXPECT_FALSE(memo.find(pose(0, 0), &hold)->refined);
  EXPECT_FALSE(memo.find(pose(0, 0), &otherHold));
  EXPECT_FALSE(memo.find(pose(5, 0), nullptr));

  // The same start and hold again replaces the record.
  memo.store(pose(0, 0), nullptr, {pose(3, 0), true, {}});
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_EQ(memo.find(pose(0, 0), nullptr)->model, pose(3, 0));

  // Scores go to every record answering the pose.
  memo.store(pose(9, 0), nullptr, {pose(3, 0), true, {}});
  // The score is matched against the resulting pose, not the start: the records from 0 and 9
  // degrees both ended at pose(3, 0), while the held one ended at pose(2, 0) and stays unscored.
  memo.storeScore(pose(3, 0), 42.0);
  EXPECT_EQ(memo.find(pose(0, 0), nullptr)->score, 42.0);
  EXPECT_EQ(memo.find(pose(9, 0), nullptr)->score, 42.0);
  EXPECT_FALSE(memo.find(pose(0, 0), &hold)->score);

  // Capacity 3: the oldest record (the held one) goes first.
  memo.store(pose(7, 0), nullptr, {pose(8, 0), true, {}});
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_FALSE(memo.find(pose(0, 0), &hold));
  // This start was filed first of all, yet it survives: storing it again also renewed its age,
  // leaving the held record as the oldest.
  EXPECT_TRUE(memo.find(pose(0, 0), nullptr));
  EXPECT_TRUE(memo.find(pose(7, 0), nullptr));

  memo.clear();
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_FALSE(memo.find(pose(7, 0), nullptr));
}

TEST(RefinementMemo, AnyChangedInputOfTheFrameForgetsTheRefinements) {
  const struct {
    const char* name;
    std::function<void(Frame&)> change;
    // True where the record must outlive the second bind. The model matrix is such a case, since
    // the start pose is already part of each lookup.
    bool kept;
  } cases[] = {
      {"nothing", [](Frame&) {}, true},
      {"the same pixels in another buffer", [](Frame& f) { f.gray = f.gray.clone(); }, true},
      {"the model matrix", [](Frame& f) { f.mvp.model = pose(10, 1); }, true},
      {"a NaN energy bit for bit", [](Frame& f) { f.keyFrames = std::vector(f.keyFrames); }, true},
      {"one grey pixel", [](Frame& f) { f.gray(3, 4) = 0.5f; }, false},
      {"the image size", [](Frame& f) { f.gray = cv::Mat_<float>(48, 63, 0.25f); }, false},
      {"a mask", [](Frame& f) { f.mask = cv::Mat_<unsigned char>(48, 64, (unsigned char)0); },
       false},
      {"the view", [](Frame& f) { f.mvp.view[3][0] = 0.01f; }, false},
      {"the projection", [](Frame& f) { f.mvp.projection[0][0] = 2.5f; }, false},
      {"a keyframe energy", [](Frame& f) { f.keyFrames[0].lvl2Energy = 3.5; }, false},
      {"a keyframe edge point",
       [](Frame& f) { f.keyFrames[0].edgePoints[0].normal = glm::vec3(0, 1, 0); }, false},
      {"another keyframe", [](Frame& f) { f.keyFrames.push_back(f.keyFrames[0]); }, false},
      {"a mesh vertex",
       [](Frame& f) {
         // Copies the mesh first, so that moving the vertex leaves the shared cube intact for
         // later frames.
         f.mesh = std::make_shared<edges::details::Mesh>(*f.mesh);
         f.mesh->vertices[0].x += 0.01f;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    ASSERT_TRUE(f.mesh);
    RefinementMemo memo;
    f.bind(memo);
    memo.store(pose(0, 0), nullptr, {pose(1, 0), true, 2.0});
    // The memo keeps its own copies: a caller changing its image in place
    // still changes the frame.
    c.change(f);
    f.bind(memo);
    EXPECT_EQ(memo.find(pose(0, 0), nullptr).has_value(), c.kept);
    // The size shows that stale records are really dropped, not just hidden from find.
    EXPECT_EQ(memo.size(), c.kept ? 1u : 0u);
  }
}

}  // namespace
}  // namespace features
