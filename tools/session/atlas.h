#pragma once

// A UV atlas for meshes of quads (ViSP's cube): face i fills cell
// (i % columns, i / columns) of a grid but a margin, so that no two faces
// touch in UV, and the measure of how well two bakes of it agree.

#include <vector>

#include <opencv2/core/mat.hpp>

#include "ndk/testing/Sources.h"
#include "tools/track/track_types.h"

namespace ot::session {

struct QuadAtlas {
  int columns = 3, rows = 2;  // cells
  int cell = 96;              // texels on a cell's side
  int margin = 6;             // texels between a face and its cell's border
  int width() const { return columns * cell; }
  int height() const { return rows * cell; }
  // The face (cell) of texel column x, row y of a bake (row = v x height),
  // and whether the texel lies inside that face's quad.
  int faceOfTexel(int x, int y, bool* inside) const;
};

// The geometry with UVs per face vertex: face i's corners, in face order,
// on its cell's corners inset by the margin. Throws ot::track::InputError
// when a face is not a quad or there are more faces than cells.
ndk::testing::TestGeometry withQuadAtlas(ndk::testing::TestGeometry geometry,
                                         const QuadAtlas& atlas);

// How far each face of the mesh is seen head-on at the pose: the cosine
// between the face's outward normal (away from the mesh's centre, which
// holds for convex meshes) and the ray to its centre; 0 or less when the
// face turns away.
std::vector<double> faceViewCosines(const ot::track::PolyMesh& mesh, const ot::track::Pose& pose);

// Normalised cross-correlation of two bakes' red channel over the texels
// both cover (alpha >= 0.5), `inset` texels in from the faces' borders
// (where a pose error of a pixel or two moves the silhouette), counting
// only the faces `use` allows (all when empty).
struct BakeAgreement {
  double ncc = 0.0;
  int texels = 0;
  int faces = 0;                // faces both bakes cover on a tenth of their cell or more
  std::vector<double> faceNcc;  // per face (cell); 0 where not covered
};
BakeAgreement bakeAgreement(const cv::Mat& a, const cv::Mat& b, const QuadAtlas& atlas,
                            int inset = 4, const std::vector<bool>& use = {});

// `bake` with each face's print moved onto `reference`'s by the homography
// that aligns them best (ECC on the red channel over the face's quad).
// `shift`, when given, receives per face (cell) the largest move of the
// quad's corners in texels, or -1 where the face was not aligned (too
// little of it covered in either bake, or no convergence) and stays as it
// was. What two bakes still disagree on after it is not misregistration.
cv::Mat alignFacesOnto(const cv::Mat& reference, const cv::Mat& bake, const QuadAtlas& atlas,
                       std::vector<double>* shift = nullptr);

// `bake` with each face's red channel brought to zero mean and unit
// variance over the texels it covers (alpha >= 0.5): two bakes so
// normalised agree whatever light falls on each face in each.
cv::Mat normalisedFaces(const cv::Mat& bake, const QuadAtlas& atlas);

}  // namespace ot::session
