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
#include "texture/confidence_blending_merger.h"
#include "texture/skinloom.h"
#include "texture/texture_reproject.h"

namespace texturetest {
namespace {

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

// Large enough that the frames resolve most of the texture: the duck's
// eye, where the map is squeezed most, gets 0.4 - 0.75 pixels a texel (at
// 1600 x 1200 it got 0.25 - 0.5, and the per-texel reference bake below
// lost 2.3 dB).
const DuckScene& scene() {
  static const DuckScene s = makeDuckScene(2400, 1800);
  return s;
}

const float kAffection = hx::Skinloom::defaultFaceAnglesAffection();

// Per texel, over all frames: whether some frame sees it (its sample
// position in the id render shows its own face or one touching it) at under
// 60 degrees, and whether some frame that paints it samples a face that
// hides it there (the per-face visibility rule lets that happen).
struct Visibility {
  cv::Mat1b seenUnder60;
  cv::Mat1b hiddenSample;
  cv::Mat1b painted;
  // Pixels a texel spans in the frames that see it under 60 degrees (the
  // largest over them; 0 where unknown).
  cv::Mat1f footprint;
  // The bake's weights (|cos|^kAffection) summed over the frames that sample
  // the texel where its own face shows, and where a face hiding it shows.
  cv::Mat1f ownWeight;
  cv::Mat1f hiddenWeight;
};

// Which faces share a corner position (welded by position: the duck's
// meshes repeat points along UV seams). Faces sharing a corner do not hide
// each other: at a shared edge the id render may round either way.
class Neighbours {
 public:
  explicit Neighbours(const rg::Geo& geo) : corners_(geo.facesCount()) {
    std::map<std::tuple<long, long, long>, int> welded;
    for (std::size_t f = 0; f < geo.facesCount(); ++f)
      for (const auto& fv : geo.faceVertices(f)) {
        const auto key = std::make_tuple(std::lround(fv.point->x * 1e4), std::lround(fv.point->y * 1e4),
                                         std::lround(fv.point->z * 1e4));
        corners_[f].insert(welded.emplace(key, static_cast<int>(welded.size())).first->second);
      }
  }
  bool touching(std::size_t a, std::size_t b) const {
    for (int c : corners_[a])
      if (corners_[b].count(c)) return true;
    return false;
  }

 private:
  std::vector<std::set<int>> corners_;
};

// The image of its own pixel positions: baked, each texel holds where it
// sampled the frame.
cv::Mat_<cv::Vec4f> positionImage(cv::Size size) {
  cv::Mat_<cv::Vec4f> positions(size);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) positions(y, x) = cv::Vec4f(float(x), float(y), 0, 1);
  return positions;
}

Visibility analyse(const DuckScene& s, int rows, int cols) {
  std::vector<std::vector<cv::Point>> uvPolygons(s.geo.facesCount());
  for (std::size_t f = 0; f < s.geo.facesCount(); ++f)
    for (const auto& fv : s.geo.faceVertices(f))
      if (fv.uv) uvPolygons[f].emplace_back(cvRound(fv.uv->x * cols), cvRound(fv.uv->y * rows));
  const Neighbours neighbours(s.geo);
  Visibility v{cv::Mat1b(rows, cols, uchar(0)), cv::Mat1b(rows, cols, uchar(0)), cv::Mat1b(rows, cols, uchar(0)),
               cv::Mat1f(rows, cols, 0.0f),        cv::Mat1f(rows, cols, 0.0f),        cv::Mat1f(rows, cols, 0.0f)};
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
    NoProgress progress;
    const auto layer = texture_reproject::reprojectTexture(positionImage(size), mvp, s.geo, rows, cols, 1.0f, true, progress);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const float cosine = layer(y, x)[3];
        if (cosine <= 0) continue;
        v.painted(y, x) = 255;
        const int f = owner(y, x);
        const std::size_t seen = ids.ids.at(static_cast<std::size_t>(std::lround(layer(y, x)[0])),
                                            static_cast<std::size_t>(std::lround(layer(y, x)[1])));
        if (f < 0 || seen == cn::render::IdsRenderer::kNoFace) continue;
        const bool own = static_cast<int>(seen) == f || neighbours.touching(static_cast<std::size_t>(f), seen);
        if (!own) v.hiddenSample(y, x) = 255;
        (own ? v.ownWeight : v.hiddenWeight)(y, x) += static_cast<float>(std::pow(double(cosine), kAffection));
        if (own && cosine > 0.5f) {
          v.seenUnder60(y, x) = 255;
          // Where the neighbouring texels sample the frame: the texel's
          // sides in pixels (a jump of many pixels is a UV seam).
          if (x + 1 < cols && y + 1 < rows && layer(y, x + 1)[3] > 0 && layer(y + 1, x)[3] > 0) {
            const float side = std::max(std::hypot(layer(y, x + 1)[0] - layer(y, x)[0], layer(y, x + 1)[1] - layer(y, x)[1]),
                                        std::hypot(layer(y + 1, x)[0] - layer(y, x)[0], layer(y + 1, x)[1] - layer(y, x)[1]));
            if (side < 20.0f) v.footprint(y, x) = std::max(v.footprint(y, x), side);
          }
        }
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

// The share of the squared error over `mask` that lies in `part`.
double squaredErrorShare(const cv::Mat_<cv::Vec4f>& baked, const cv::Mat3f& truth, const cv::Mat1b& mask,
                         const cv::Mat1b& part) {
  double all = 0, inPart = 0;
  for (int y = 0; y < baked.rows; ++y)
    for (int x = 0; x < baked.cols; ++x) {
      if (!mask(y, x)) continue;
      double e = 0;
      for (int k = 0; k < 3; ++k) e += (baked(y, x)[k] - truth(y, x)[k]) * (baked(y, x)[k] - truth(y, x)[k]);
      all += e;
      inPart += part(y, x) ? e : 0;
    }
  return all > 0 ? inPart / all : 0.0;
}

TEST(DuckTruth, BakingTheFramesGivesTheTextureBack) {
  const DuckScene& s = scene();
  if (!s.ok) GTEST_SKIP() << s.why;
  hx::Skinloom loom;
  const int rows = s.texture.rows, cols = s.texture.cols;
  loom.setOutputTextureSize({static_cast<std::uint64_t>(cols), static_cast<std::uint64_t>(rows)});
  ASSERT_EQ(loom.uvExpandPercents(), 0.0f);
  ASSERT_TRUE(loom.backFaceCulling());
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
  // Where the frames resolve the texture (a texel spans a pixel or more).
  const cv::Mat1b resolved = mask & (visibility().footprint >= 1.0f);
  // Texels whose weight in the bake comes mostly from frames that sample
  // them where a face hiding them shows.
  const cv::Mat1b outweighed = mask & (visibility().hiddenWeight > visibility().ownWeight);
  int resolvedCount = 0;
  const double resolvedDb = psnr(baked, textureAtBakeTexels(s.texture), resolved, &resolvedCount);
  const double share = squaredErrorShare(baked, textureAtBakeTexels(s.texture), mask, outweighed);
  std::printf("duck bake: %.2f dB over the %d seen texels that span a pixel or more; %d seen texels (%.1f%%) take "
              "most of their weight from hidden samples and hold %.0f%% of the squared error\n",
              resolvedDb, resolvedCount, cv::countNonZero(outweighed), 100.0 * cv::countNonZero(outweighed) / count,
              100.0 * share);
  EXPECT_GT(count, rows * cols / 10);
  EXPECT_GT(cleanCount, count / 2);
  EXPECT_GT(resolvedCount, count / 3);
  // The texture does not come back at 30 dB over all seen texels, and no
  // setting brings it there. Most of the squared error lies in the few seen
  // texels whose weight comes mostly from frames that sample them where a
  // face hides them, about 40 % of those on the rim of the eye's UV disc
  // (both eyes share it). A texel there (column 388, row 295) takes
  // weights 0.0001 - 0.04 from the three frames that see it, at 44 - 67
  // degrees off head-on, while two frames that turn its face about 25
  // degrees from head-on see only a sliver of that face (7 - 8 pixels at
  // 1600 x 1200) past the yellow surface in front of it: per-face
  // visibility paints the face's whole UV polygon there, at weights 0.37 -
  // 0.39, with that yellow. Stretching suppression
  // 0, 1, 3, 10 and 20 give 26.8, 27.1, 25.8, 23.9 and 23.5 dB (from 50 on,
  // weights fall under the blend's floor of 1e-7 and seen texels go
  // black). Drawing the frames at 1600 x 1200, 3200 x 2400 or supersampled
  // fourfold moves this figure by 0.6 dB at most.
  EXPECT_GE(db, 23.4);
  EXPECT_GE(cleanDb, 34.5);
  EXPECT_GE(resolvedDb, 45.0);
  EXPECT_GE(share, 0.7);
}

// Where the bake's loss on the duck comes from. Under the per-face rule a
// face that shows at all in a frame paints its whole UV polygon, also where
// it is hidden, with the colour of what hides it; and the duck's two halves
// are mirrored in UV (nearly every texel belongs to two faces, one per
// side), so where both twins show, the larger id paints even where it is
// the hidden one. This reference bake differs from the real one only
// there: the same faces in the same order, filled and sampled by the
// bake's own per-face step and blended by the same merger, but a texel is
// kept only where the id render shows its own face (or a neighbour) at its
// sample. Its figure bounds what sampling, texel and pixel conventions and
// colour handling lose together: a half-texel or half-pixel slip, a
// flipped v or a colour transform drops it well below the bound. It
// reaches the 30 dB a user would ask of the bake (32.3 dB measured; 30.0 on
// frames of 1600 x 1200, where the eye's texels are minified two- to
// fourfold). Measured on the real bake: twins overwritten 27 % of the
// squared error, hidden parts of faces no other face shows there 67 %.
TEST(DuckTruth, APerTexelReferenceBakeShowsTheLossIsVisibilityAlone) {
  const DuckScene& s = scene();
  if (!s.ok) GTEST_SKIP() << s.why;
  const int rows = s.texture.rows, cols = s.texture.cols;
  const float affection = hx::Skinloom::defaultFaceAnglesAffection();
  const Neighbours neighbours(s.geo);
  cv::Mat1i facesPerTexel(rows, cols, 0);
  std::vector<cv::Rect> uvBoxes(s.geo.facesCount());
  for (std::size_t f = 0; f < s.geo.facesCount(); ++f) {
    std::vector<cv::Point> polygon;
    for (const auto& fv : s.geo.faceVertices(f))
      if (fv.uv) polygon.emplace_back(cvRound(fv.uv->x * cols), cvRound(fv.uv->y * rows));
    if (polygon.size() < 3) continue;
    uvBoxes[f] = (cv::boundingRect(polygon) + cv::Size(2, 2) - cv::Point(1, 1)) & cv::Rect(0, 0, cols, rows);
    if (uvBoxes[f].empty()) continue;
    cv::Mat1i one(uvBoxes[f].size(), 0);
    for (cv::Point& p : polygon) p -= uvBoxes[f].tl();
    cv::fillConvexPoly(one, polygon, cv::Scalar(1));
    facesPerTexel(uvBoxes[f]) += one;
  }
  math::ConfidenceBlendingMerger merger(rows, cols);
  // Seen texels that the bake paints from a hidden face in some frame:
  // while another face (the mirrored twin) shows them there, or while no
  // face shows them there at all.
  cv::Mat1b twinOverwritten(rows, cols, uchar(0)), hiddenEverywhere(rows, cols, uchar(0));
  const cv::Mat1b& seenMask = visibility().seenUnder60;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const glm::mat4 modelView = s.views[i];
    const glm::mat4& projection = s.projections[i];
    const cv::Size size = s.frames[i].size();
    cn::render::IdsRenderer ids(size.width, size.height);
    ids.render(s.geo, modelView, projection, true);
    const cv::Mat_<cv::Vec4f> positions = positionImage(size);
    cv::Mat_<cv::Vec4f> layer(rows, cols, cv::Vec4f(0, 0, 0, 0));
    cv::Mat_<cv::Vec4f> colours = layer.clone(), samples = layer.clone(), keptSamples = layer.clone();
    for (const std::size_t f : ids.faceIdSet()) {
      texture_reproject::detail::useBresenhamForFace(s.frames[i], modelView, projection, s.geo, f, affection, colours);
      texture_reproject::detail::useBresenhamForFace(positions, modelView, projection, s.geo, f, affection, samples);
      const cv::Rect box = uvBoxes[f];
      for (int y = box.y; y < box.y + box.height; ++y)
        for (int x = box.x; x < box.x + box.width; ++x) {
          if (samples(y, x)[3] > 0) {
            const std::size_t seen = ids.ids.at(static_cast<std::size_t>(std::lround(samples(y, x)[0])),
                                                static_cast<std::size_t>(std::lround(samples(y, x)[1])));
            if (seen == f || (seen != cn::render::IdsRenderer::kNoFace && neighbours.touching(f, seen))) {
              layer(y, x) = colours(y, x);
              keptSamples(y, x) = samples(y, x);
            }
          }
          colours(y, x) = samples(y, x) = cv::Vec4f(0, 0, 0, 0);
        }
    }
    merger.addImg(layer);
    cn::scene::Mvp mvp;
    mvp.view = modelView;
    mvp.projection = projection;
    NoProgress progress;
    const cv::Mat_<cv::Vec4f> bakeSamples =
        texture_reproject::reprojectTexture(positions, mvp, s.geo, rows, cols, affection, true, progress);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        if (!seenMask(y, x) || bakeSamples(y, x)[3] <= 0) continue;
        const cv::Vec4f& kept = keptSamples(y, x);
        if (kept[3] <= 0) {
          hiddenEverywhere(y, x) = 255;
        } else if (std::abs(kept[0] - bakeSamples(y, x)[0]) + std::abs(kept[1] - bakeSamples(y, x)[1]) > 1.0f) {
          twinOverwritten(y, x) = 255;
        }
      }
  }
  const cv::Mat_<cv::Vec4f> reference = merger.finalize(false);
  {
    // Each kind's share of the bake's squared error over the seen texels.
    hx::Skinloom loom;
    loom.setOutputTextureSize({static_cast<std::uint64_t>(cols), static_cast<std::uint64_t>(rows)});
    const std::vector<hx::Geo> geos(s.frames.size(), hx::detail::convert(s.geo));
    const cv::Mat_<cv::Vec4f> baked = loom.buildTexture(geos, s.frames, s.views, s.projections);
    const cv::Mat3f truth = textureAtBakeTexels(s.texture);
    const cv::Mat1b others = hiddenEverywhere & ~twinOverwritten;
    double all = 0, twin = 0, other = 0;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        if (!seenMask(y, x)) continue;
        double e = 0;
        for (int k = 0; k < 3; ++k) e += (baked(y, x)[k] - truth(y, x)[k]) * (baked(y, x)[k] - truth(y, x)[k]);
        all += e;
        twin += twinOverwritten(y, x) ? e : 0;
        other += others(y, x) ? e : 0;
      }
    std::printf("duck: of the seen texels, %d (%.0f%% of the bake's squared error) take a hidden face's sample in "
                "some frame where their mirrored twin shows them; %d others (%.0f%%) where no face shows them\n",
                cv::countNonZero(twinOverwritten), 100.0 * twin / all, cv::countNonZero(others), 100.0 * other / all);
  }
  int count = 0;
  const double db = psnr(reference, textureAtBakeTexels(s.texture), visibility().seenUnder60, &count);
  const int shared = cv::countNonZero(facesPerTexel >= 2);
  std::printf("duck: %d of %d UV-covered texels (%.1f%%) belong to two or more faces; the per-texel reference "
              "bake gives %.2f dB over the %d texels seen under 60 degrees\n",
              shared, cv::countNonZero(facesPerTexel), 100.0 * shared / std::max(1, cv::countNonZero(facesPerTexel)),
              db, count);
  EXPECT_GT(shared, cv::countNonZero(facesPerTexel) * 9 / 10);
  EXPECT_GE(db, 31.5);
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
