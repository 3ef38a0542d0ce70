/*
 * Tests how an expression node deforms the face connected to it. Arguments are stored as keys
 * under a model version; a request for geometry at a frame takes the face, applies that version's
 * expression model and returns the result, or returns the face undeformed with an error on the
 * node when the two do not fit. Expected shapes are computed directly from the face model and
 * compared with the node's. The remaining tests pin down the geometry hash, the reuse of the
 * scaled face and the handling of scales that are not finite.
 */
#include "facetool/face_emotions_geo.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face/model/face_model.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "tests/facetool/face_fixture.h"

namespace facetest {
namespace {

// The version lookup is dereferenced unchecked, so callers must pass a version that exists. The
// model is returned by value, and the tests copy its mesh out of the temporary.
mn::FaceModel model(const std::string& dir, int version) {
  return mn::FaceModel::instance(*mn::getFaceModelVersion(version), dir);
}

// Values cycle through one to five times amount: with 0.1 they are 0.1, 0.2, 0.3, 0.4, 0.5 and
// then 0.1 again. Neighbours differ, so arguments applied in the wrong order would change the
// shape.
std::vector<double> expression(std::size_t count, double amount) {
  std::vector<double> args(count);
  for (std::size_t j = 0; j < count; ++j) args[j] = amount * static_cast<double>(j % 5 + 1);
  return args;
}

// Stands in for the identity of a connected face. The tests choose n themselves, so the hash can
// change while the points stay the same.
DD::Image::Hash faceHash(int n) {
  DD::Image::Hash h;
  h.append(n);
  return h;
}

class FaceEmotionsGeoTest : public FaceTest {
 protected:
  // A node with the face of `version` connected.
  ndk::testing::NodeRef nodeWithFace(int version) {
    const auto node = makeEmotionsNode();
    // The version number also serves as the hash seed, so faces of different versions count as
    // different inputs. The face's own scale is 1.
    emotions(node).setInputFace(model(faceDataDir(), version).mesh().geo, faceHash(version),
                                mn::getFaceModelVersion(version), 1.0f);
    return node;
  }
};

TEST_F(FaceEmotionsGeoTest, WithoutKeysTheInputFacesVersionIsUsed) {
  const auto node = nodeWithFace(2);
  FaceEmotionsProbe& probe = emotions(node);
  EXPECT_EQ(probe.faceVersionId(), 2);
  // The empty knob was switched to that model.
  EXPECT_EQ(probe.argsVersion(), 2);
  EXPECT_EQ(probe.argsCount(), probe.expressionArgsCount());
  EXPECT_EQ(probe.warnings().count("FACEGEOBASE_OLD_VERSION"), 1u);

  // Keyed arguments deform the face with version 2's expression model.
  const std::vector<double> args = expression(probe.argsCount(), 0.05);
  probe.setModelArgsAt(3.0, args);
  rg::Geo expected = model(faceDataDir(), 2).mesh().geo;
  model(faceDataDir(), 2).emotionsMods().model.apply(args, expected);
  EXPECT_EQ(probe.geometryAt(3.0), expected);
  // The same arguments applied with version 4 give another shape. Without this check the test
  // could not tell which version's model was used.
  rg::Geo otherVersion = model(faceDataDir(), 4).mesh().geo;
  model(faceDataDir(), 4).emotionsMods().model.apply(args, otherVersion);
  EXPECT_NE(probe.geometryAt(3.0), otherVersion);
  EXPECT_TRUE(host.error(node).empty());
}

TEST_F(FaceEmotionsGeoTest, KeysKeepTheirVersionAndMismatchesLeaveTheFaceUndeformed) {
  const auto node = nodeWithFace(4);
  FaceEmotionsProbe& probe = emotions(node);
  // The key must be set while version 4 is connected, since it ties the stored arguments to that
  // version before the face is exchanged.
  probe.setModelArgsAt(1.0, expression(probe.argsCount(), 0.1));

  // Another version's face of the same point count: the keys keep version 4.
  emotions(node).setInputFace(model(faceDataDir(), 1).mesh().geo, faceHash(1),
                              mn::getFaceModelVersion(1), 1.0f);
  EXPECT_EQ(probe.faceVersionId(), 4);
  EXPECT_EQ(probe.argsVersion(), 4);

  // A face of another point count, then stored arguments of another count.
  rg::Geo smaller;
  {
    rg::MeshBuilder b;
    b.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0});
    b.addFace({0, 1, 2});
    smaller.addMesh(b.mesh());
  }
  struct Case {
    const char* what;
    std::function<void()> setUp;
    // A function and not a value, so it is evaluated after setUp has run.
    std::function<rg::Geo()> undeformed;
  };
  const rg::Geo full = model(faceDataDir(), 4).mesh().geo;
  // The cases run in order on one node. The second reconnects the version 4 face first, so the
  // missing argument is the one remaining mismatch.
  const Case cases[] = {
      {"point count", [&] { probe.setInputFace(smaller, faceHash(9), std::nullopt, 1.0f); },
       [&] { return smaller; }},
      {"argument count",
       [&] {
         probe.setInputFace(full, faceHash(4), mn::getFaceModelVersion(4), 1.0f);
         // Writes the storage knob as text with one argument too few. ASSERT_TRUE leaves just this
         // lambda on failure; the checks in the loop still run.
         ASSERT_TRUE(knob(node, "ModelEmotionsStorageKnob")
                         ->from_script(
                             argsText(4, {expression(probe.argsCount() - 1, 0.1)}, {1.0}).c_str()));
       },
       [&] { return full; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp();
    // Clears the previous error, so the message checked below must come from this case's own
    // request.
    node->setError("");
    EXPECT_EQ(probe.geometryAt(1.0), c.undeformed());
    EXPECT_EQ(host.error(node), "input geometry version doesn't match emotions stored");
  }
}

// Stored arguments without a face are a normal state: the result has no points, and the node shows
// no error.
TEST_F(FaceEmotionsGeoTest, WithoutAFaceTheGeometryIsEmptyAndNoError) {
  const auto node = makeEmotionsNode();
  FaceEmotionsProbe& probe = emotions(node);
  probe.setModelArgsAt(1.0, expression(probe.argsCount(), 0.1));
  const rg::Geo geo = probe.geometryAt(1.0);
  EXPECT_EQ(geo.pointsCount(), 0u);
  EXPECT_TRUE(host.error(node).empty());
}

TEST_F(FaceEmotionsGeoTest, HashFollowsArgumentsScaleAndFaceButNotBlinking) {
  const auto node = nodeWithFace(4);
  FaceEmotionsProbe& probe = emotions(node);
  const std::vector<double> args = expression(probe.argsCount(), 0.1);
  probe.setModelArgsAt(5.0, args);
  // Rebuilds the hash by hand. Order and types matter: the face hash, the scale as float, the
  // argument count in 32 bits, then the values as doubles.
  DD::Image::Hash expected(4415);
  expected.append(faceHash(4));
  expected.append(1.0f);
  expected.append(static_cast<std::uint32_t>(args.size()));
  for (const double v : args) expected.append(v);
  EXPECT_EQ(probe.geometryHashAt(5.0), expected);

  const rg::Geo face = model(faceDataDir(), 4).mesh().geo;
  struct Case {
    const char* what;
    std::function<void()> change;
    bool changes;
  };
  // Changes accumulate, and each hash is compared with the one just before. The last case
  // therefore repeats the 0.5 scale, leaving the face hash as its sole change. The key at frame 50
  // does not count because frame 5 has its own key.
  const Case cases[] = {
      {"track_blinking", [&] { host.setValue(node, "track_blinking", 0.0); }, false},
      {"arguments at the frame", [&] { probe.setModelArgsAt(5.0, expression(args.size(), 0.2)); },
       true},
      {"a key elsewhere", [&] { probe.setModelArgsAt(50.0, expression(args.size(), 0.2)); }, false},
      {"scale", [&] { probe.setScale(2.0f); }, true},
      {"input face scale",
       [&] { probe.setInputFace(face, faceHash(4), mn::getFaceModelVersion(4), 0.5f); }, true},
      {"input face",
       [&] { probe.setInputFace(face, faceHash(7), mn::getFaceModelVersion(4), 0.5f); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DD::Image::Hash before = probe.geometryHashAt(5.0);
    c.change();
    EXPECT_EQ(probe.geometryHashAt(5.0) != before, c.changes);
  }
  // Confirms that the first case really switched blinking off, so the unchanged hash there means
  // something.
  EXPECT_FALSE(probe.blinkingEnabled());
}

TEST_F(FaceEmotionsGeoTest, ScaledFaceIsCopiedOncePerFaceAndScale) {
  const auto node = nodeWithFace(4);
  FaceEmotionsProbe& probe = emotions(node);
  probe.setScale(2.0f);
  // Reads are counted from here, so those made while setting up the node do not matter.
  const int reads = probe.inputFaceReads();
  const rg::Geo first = probe.geometryAt(1.0);
  const rg::Geo second = probe.geometryAt(1.0);
  EXPECT_EQ(probe.inputFaceReads(), reads + 1);
  EXPECT_EQ(first, second);
  const rg::Geo neutral = model(faceDataDir(), 4).mesh().geo;
  EXPECT_FLOAT_EQ(first.point(5).x, 2.0f * neutral.point(5).x);

  probe.setScale(3.0f);
  const rg::Geo third = probe.geometryAt(1.0);
  // A new scale costs exactly one more read. The factor applies to the original face: the x
  // coordinate is 3 times the neutral one, not 3 times the copy already scaled by 2.
  EXPECT_EQ(probe.inputFaceReads(), reads + 2);
  EXPECT_FLOAT_EQ(third.point(5).x, 3.0f * neutral.point(5).x);
}

// The tracked face's scale is the node's times the connected face's, which
// overflows for a face of huge coordinates. The face model refuses a scale
// that is not finite (its points would be too): the model stays at the last
// finite scale rather than every request for the face throwing.
TEST_F(FaceEmotionsGeoTest, AScaleThatIsNotFiniteKeepsTheModelAtTheLastFiniteOne) {
  const auto node = nodeWithFace(4);
  FaceEmotionsProbe& probe = emotions(node);
  probe.setModelArgsAt(1.0, expression(probe.argsCount(), 0.1));
  // Gives the model a finite scale of 2 to fall back on, different from the scale of 1 it would
  // have without this call.
  probe.setScale(2.0f);
  ASSERT_EQ(probe.faceModelScale(), 2.0f);
  const rg::Geo face = model(faceDataDir(), 4).mesh().geo;
  // In the first case both factors are finite, but 100 * 3e38 = 3e40 exceeds the float range of
  // about 3.4e38 and becomes infinite. The other two are not finite from the start.
  const struct {
    const char* what;
    float scale;
    float inputScale;
  } cases[] = {
      {"overflow", 100.0f, 3e38f},
      {"infinite", std::numeric_limits<float>::infinity(), 1.0f},
      {"NaN", std::nanf(""), 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    probe.setScale(c.scale);
    // Between the two setters the first case has a finite product of 100 * 1. The model must still
    // be at 2 afterwards, so that passing value must not reach it.
    probe.setInputFace(face, faceHash(4), mn::getFaceModelVersion(4), c.inputScale);
    EXPECT_NO_THROW(probe.geometryAt(1.0));
    EXPECT_EQ(probe.faceModelScale(), 2.0f);
    EXPECT_TRUE(host.error(node).empty());
  }
  // The earlier refusals leave nothing behind: once the product is finite again, here 3 * 1, the
  // model follows it.
  probe.setScale(3.0f);
  probe.setInputFace(face, faceHash(4), mn::getFaceModelVersion(4), 1.0f);
  EXPECT_EQ(probe.faceModelScale(), 3.0f);
}

}  // namespace
}  // namespace facetest
