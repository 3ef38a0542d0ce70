#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "core/geo/geo.h"
#include "core/scene/mvp.h"
#include "core/utils/progress_callback.h"

// Baking several views of one geometry into one texture of its UV layout,
// without the host.
//
// A frame is an RGBA float image (pixel in column c, row r at image position
// (c, r)), its view (model, view and projection of cn::scene::Mvp; the
// projection maps camera space to homogeneous image positions, x / w along
// the columns and y / w along the rows, with an OpenGL depth row) and the
// posed geometry. A texture is rows x cols RGBA floats; UV (u, v) stands at
// texel position (u * cols, v * rows), texel (column x, row y) at (x, y),
// no half-texel offset and no flip.
//
// Each frame is reprojected into a layer: the UV polygon of every face that
// the frame's id render shows is filled with bilinear samples of the image
// where the face is seen, alpha = sampled alpha x the face's confidence
// |cos(angle between the viewing ray and the face normal)|^faceAnglesAffection.
// Visibility is per face: the whole UV polygon of a visible face is painted,
// also where another face hides it in the frame; where UV polygons overlap,
// the larger face id wins. The layers are blended by confidence
// (math::ConfidenceBlendingMerger).
namespace texture_reproject {

// Fills image, view and geometry of frame `frameIndex` (called with 0, 1,
// ... in order; before each call the image and geometry are empty and the
// view holds identities). False ends the bake.
using FrameLoader =
    std::function<bool(std::uint64_t frameIndex, cv::Mat_<cv::Vec4f>& image, cn::scene::Mvp& mvp,
                       rg::Geo& geo)>;

// The whole bake of framesCount frames into a rows x cols texture:
// every frame is reprojected; from the second frame on, the layer is first
// matched to the blend so far in brightness and then in colour when asked;
// the blend is finalised and its islands grown by rows * uvExpandPercents /
// 100 texels (math::expandEdges). Progress: frame i covers [i, i + 1) /
// framesCount, its reprojection 0.4 .. 0.9 of that slice; an answer true
// stops the bake at the next report after a load or a layer. Returns true
// with the texture in `result`; false when the loader failed or progress
// asked to stop, `result` then untouched. Throws utils::BaseException for a
// negative size. No frames: true with a zero texture.
bool buildTexture(std::uint64_t framesCount, int rows, int cols, float faceAnglesAffection,
                  float uvExpandPercents, bool backFaceCulling, bool equalizeBrightness,
                  bool equalizeColour, const FrameLoader& loader, cv::Mat_<cv::Vec4f>& result,
                  utils::ProgressCallback& progress);

// The layer of one frame (rows x cols, (0, 0, 0, 0) where nothing was
// painted). Progress reports the fraction of visible faces done; a stop
// request ends the layer early, keeping what was painted.
cv::Mat_<cv::Vec4f> reprojectTexture(const cv::Mat_<cv::Vec4f>& image, const cn::scene::Mvp& mvp,
                                     const rg::Geo& geo, int rows, int cols,
                                     float faceAnglesAffection, bool backFaceCulling,
                                     utils::ProgressCallback& progress);

namespace detail {

// Confidence of a clipped face: 1 when faceAnglesAffection is 0, else
// |cos|^faceAnglesAffection of the angle between the face's Newell normal
// (eye space) and the viewing ray through the mean of its image points.
// A face without a finite normal (no area) has confidence 0.
float getPixelConfidence(const std::vector<glm::vec3>& eyePoints,
                         const std::vector<glm::vec2>& imagePoints, const glm::mat4& projection,
                         float faceAnglesAffection);

// One face: its vertices moved to eye space by modelView, clipped to the
// projection's depth slab with their texel-space UVs, projected, weighed
// and filled into the layer. Faces of fewer than three corners and faces
// of meshes without UVs are skipped.
void useBresenhamForFace(const cv::Mat_<cv::Vec4f>& image, const glm::mat4& modelView,
                         const glm::mat4& projection, const rg::Geo& geo, std::size_t faceId,
                         float faceAnglesAffection, cv::Mat_<cv::Vec4f>& layer);

// The polygon fill: the fan triangles (0, k - 1, k) scan-converted in texel
// space between rounded corners (the top row of each triangle excluded),
// each texel sampled perspective-correctly from the image and written as
// (R, G, B, A * confidence).
void useBresenhamForFace(const std::vector<float>& w, const std::vector<glm::vec2>& uvs,
                         const std::vector<glm::vec2>& imagePoints, float confidence,
                         const cv::Mat_<cv::Vec4f>& image, cv::Mat_<cv::Vec4f>& layer);

}  // namespace detail
}  // namespace texture_reproject
