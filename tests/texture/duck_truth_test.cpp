// Truth on real data: the duck drawn by GL with its own texture from eight
// known cameras over a photograph; baking the frames gives the texture back.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/hx/conversions.h"
#include "core/render/ids_renderer.h"
#include "tests/texture/duck_scene.h"
#include "texture/skinloom.h"
#include "texture/texture_reproject.h"

namespace texturetest {
namespace {

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

const DuckScene& scene() {
  static const DuckScene s = makeDuckScene(1600, 1200);
  return s;
}

// Per texel, over all frames: whether some frame sees it (its sample
// position in the id render shows its own face or one touching it) at under
// 60 degrees, and whether some frame that paints it samples a face that
// hides it there (the per-face visibility rule lets that happen).
struct Visibility {
  cv::Mat1b seenUnder60;
  cv::Mat1b hiddenSample;
  cv::Mat1b painted;
};

Visibility analyse(const DuckScene& s, int rows, int cols) {
  std::vector<std::set<int>> corners(s.geo.facesCount());
  std::map<std::tuple<long, long, long>, int> welded;
  std::vector<std::vector<cv::Point>> uvPolygons(s.geo.facesCount());
  for (std::size_t f = 0; f < s.geo.facesCount(); ++f)
    for (const auto& fv : s.geo.faceVertices(f)) {
      if (fv.uv) uvPolygons[f].emplace_back(cvRound(fv.uv->x * cols), cvRound(fv.uv->y * rows));
      const auto key = std::make_tuple(std::lround(fv.point->x * 1e4), std::lround(fv.point->y * 1e4),
                                       std::lround(fv.point->z * 1e4));
      corners[f].insert(welded.emplace(key, static_cast<int>(welded.size())).first->second);
    }
  // Faces sharing a corner position do not hide each other: at a shared
  // edge the id render may round either way.
  auto touching = [&](int a, int b) {
    for (int c : corners[static_cast<std::size_t>(a)])
      if (corners[static_cast<std::size_t>(b)].count(c)) return true;
    return false;
  };
  Visibility v{cv::Mat1b(rows, cols, uchar(0)), cv::Mat1b(rows, cols, uchar(0)), cv::Mat1b(rows, cols, uchar(0))};
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    cn::scene::Mvp mvp;
    mvp.view = s.views[i];
    mvp.projection = s.projections[i];
    const cv::Size size = s.frames[i].size();
    cn::render::IdsRenderer ids(size.width, size.height);
    ids.render(s.geo, mvp.view, mvp.projection, true);
    // The face that paints each texel in this frame: the largest visible
    // face id whose UV polygon holds it (mirrored parts share UVs).
    cv::Mat1i owner(rows, cols, -1);
    for (const std::size_t f : ids.faceIdSet())
      if (uvPolygons[f].size() >= 3) cv::fillConvexPoly(owner, uvPolygons[f], cv::Scalar(static_cast<int>(f)));
    // Where each texel samples the frame (an image of its own pixel
    // positions, baked), and at which angle (|cos| as the confidence with
    // exponent 1).
    cv::Mat_<cv::Vec4f> positions(size);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) positions(y, x) = cv::Vec4f(float(x), float(y), 0, 1);
    NoProgress progress;
    const auto layer = texture_reproject::reprojectTexture(positions, mvp, s.geo, rows, cols, 1.0f, true, progress);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const float cosine = layer(y, x)[3];
        if (cosine <= 0) continue;
        v.painted(y, x) = 255;
        const int f = owner(y, x);
        const std::size_t seen = ids.ids.at(static_cast<std::size_t>(std::lround(layer(y, x)[0])),
                                            static_cast<std::size_t>(std::lround(layer(y, x)[1])));
        if (f < 0 || seen == cn::render::IdsRenderer::kNoFace) continue;
        const bool own = static_cast<int>(seen) == f || touching(f, static_cast<int>(seen));
        if (!own) v.hiddenSample(y, x) = 255;
        if (own && cosine > 0.5f) v.seenUnder60(y, x) = 255;
      }
  }
  return v;
}

const Visibility& visibility() {
  static const Visibility v = analyse(scene(), scene().texture.rows, scene().texture.cols);
  return v;
}

double psnr(const cv::Mat_<cv::Vec4f>& baked, const cv::Mat3f& truth, const cv::Mat1b& mask, int* count) {
  double sum = 0;
  int n = 0;
  for (int y = 0; y < baked.rows; ++y)
    for (int x = 0; x < baked.cols; ++x) {
      if (!mask(y, x)) continue;
      for (int k = 0; k < 3; ++k) {
        const double d = baked(y, x)[k] - truth(y, x)[k];
        sum += d * d;
      }
      ++n;
    }
  *count = n;
  return n == 0 ? 0.0 : 10.0 * std::log10(1.0 / (sum / (3.0 * n)));
}

TEST(DuckTruth, BakingTheFramesGivesTheTextureBack) {
  const DuckScene& s = scene();
  if (!s.ok) GTEST_SKIP() << s.why;
  hx::Skinloom loom;
  const int rows = s.texture.rows, cols = s.texture.cols;
  loom.setOutputTextureSize({static_cast<std::uint64_t>(cols), static_cast<std::uint64_t>(rows)});
  ASSERT_EQ(loom.uvExpandPercents(), 0.0f);
  std::vector<hx::Geo> geos(s.frames.size(), hx::detail::convert(s.geo));
  const cv::Mat_<cv::Vec4f> baked = loom.buildTexture(geos, s.frames, s.views, s.projections);
  ASSERT_EQ(baked.rows, rows);
  ASSERT_EQ(baked.cols, cols);
  const cv::Mat1b& mask = visibility().seenUnder60;
  const cv::Mat1b clean = mask & ~visibility().hiddenSample;
  int count = 0, cleanCount = 0;
  const double db = psnr(baked, textureAtBakeTexels(s.texture), mask, &count);
  const double cleanDb = psnr(baked, textureAtBakeTexels(s.texture), clean, &cleanCount);
  std::printf("duck bake: %.2f dB over the %d texels seen under 60 degrees; %.2f dB over the %d of them "
              "that no frame sampled from a face hiding them\n",
              db, count, cleanDb, cleanCount);
  if (const char* dump = std::getenv("TEXTURE_TRUTH_DUMP")) {
    cv::Mat out;
    cv::Mat3f rgb;
    cv::cvtColor(baked, rgb, cv::COLOR_RGBA2BGR);
    rgb.convertTo(out, CV_8UC3, 255.0);
    cv::imwrite(std::string(dump) + "baked.png", out);
    cv::cvtColor(textureAtBakeTexels(s.texture), rgb, cv::COLOR_RGB2BGR);
    rgb.convertTo(out, CV_8UC3, 255.0);
    cv::imwrite(std::string(dump) + "truth.png", out);
    cv::imwrite(std::string(dump) + "mask.png", mask);
    cv::Mat3f diff;
    cv::Mat3f bakedRgb;
    cv::cvtColor(baked, bakedRgb, cv::COLOR_RGBA2RGB);
    cv::absdiff(bakedRgb, textureAtBakeTexels(s.texture), diff);
    diff.setTo(cv::Scalar::all(0), ~mask);
    diff.convertTo(out, CV_8UC3, 4 * 255.0);
    cv::imwrite(std::string(dump) + "diff.png", out);
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
      cv::cvtColor(s.frames[i], rgb, cv::COLOR_RGBA2BGR);
      rgb.convertTo(out, CV_8UC3, 255.0);
      cv::imwrite(std::string(dump) + "frame" + std::to_string(i) + ".png", out);
    }
  }
  EXPECT_GT(count, rows * cols / 10);
  EXPECT_GT(cleanCount, count / 2);
  // Visibility per face lets a face that shows a sliver paint its whole UV
  // polygon with what hides the rest; where the duck's mirrored halves
  // share UVs, the far half's faces (larger ids) overwrite the near half's.
  // The texture comes back where no frame did that; over all texels seen
  // the per-face rule costs about 7 dB on this duck.
  EXPECT_GE(cleanDb, 30.0);
  EXPECT_GE(db, 20.0);
}

// Visibility is decided per face: the hidden part of a visible face takes
// the colour of what hides it. Counts the texels of the bake whose value a
// per-texel test against the id render would change (some frame sampled
// them where the id render shows a face that is neither theirs nor one
// touching theirs).
TEST(DuckTruth, CountsTexelsAPerTexelVisibilityTestWouldChange) {
  const DuckScene& s = scene();
  if (!s.ok) GTEST_SKIP() << s.why;
  const int changed = cv::countNonZero(visibility().hiddenSample);
  const int painted = cv::countNonZero(visibility().painted);
  std::printf("duck: %d of %d baked texels (%.2f%%) take a sample from a face that hides them in some frame\n",
              changed, painted, 100.0 * changed / std::max(1, painted));
  EXPECT_GT(painted, 0);
}

}  // namespace
}  // namespace texturetest
