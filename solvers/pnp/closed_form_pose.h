#pragma once

#include <array>
#include <utility>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>

#include "core/scene/mvp.h"
#include "solvers/pnp/point_pair.h"

// Rigid poses without an iteration of their own. Each takes the current
// view (model, view, inverseView, projection; the projection maps camera
// space to the image coordinates of the pairs) and returns a new model
// matrix; the camera is never changed. Re-entrant.
namespace cn::pnp {

// Pose from four or more pairs by EPnP, whatever the starting model matrix:
// the object points are moved into the current camera frame (OpenCV
// orientation, z reversed), EPnP finds the rigid correction D there, and
// the result is M' with view' M' = D view' M. Our own EPnP (the algorithm of
// OpenCV's, on Eigen) serves for sets with depth. Planar and near-planar
// sets (smallest spread under a tenth of the largest), where EPnP degrades
// and then refuses, also go to IPPE (our own, allocation-free; the
// algorithm and results of OpenCV's SOLVEPNP_IPPE) on the points' projection
// onto their best-fit plane, both of its poses competing (OpenCV's SQPnP when
// everything fails); the candidate with the smallest reprojection error wins. The pose is then
// refined on the reprojection error by a few Levenberg-Marquardt steps
// (kept only when they lower it). Image points may run either way (y up or down):
// the camera matrix carries the projection's signs. Fewer than four pairs,
// non-finite input or no solution return mvp.model unchanged with a status
// other than Solved.
glm::mat4 solveEPnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp,
                    SolveStatus* status = nullptr);

// One pin: translates the object in camera space, keeping the pinned point's
// depth, so that the point lands on its image point's viewing ray. A ray
// parallel to the image plane or non-finite input leave the pose unchanged.
glm::mat4 solveP1P(const PointPair& pair, const scene::Mvp& mvp);

// Two pins: the pair with the smaller current error is the anchor (the
// second on ties); the object turns about the line from the camera through
// the anchor and slides along it, so the anchor keeps its image position
// and the other point lands on its pin's viewing ray, by the full signed
// angle (beyond 90 degrees too). When the other point or its pin lies on
// the anchor's line of sight the rotation is undefined: the pose is left
// unchanged when the pin is on that line, and the other pair is corrected
// by solveP1P when only the object point is.
glm::mat4 solveP2P(PointPair a, PointPair b, const scene::Mvp& mvp);

namespace detail {

// The Mvp of the OpenCV camera frame (z reversed: points in front have
// positive z): view' = diag(1, 1, -1, 1) * view and its computed inverse.
scene::Mvp toCvMvp(const scene::Mvp& mvp);
// Row-major 3x3 camera matrix for an OpenCV-frame point: rows
// (P00, P01, -P02), (P10, P11, -P12), (P30, P31, -P32), P(r, c) = row r,
// column c of the projection.
std::array<double, 9> toCvCalibration(const glm::mat4& projection);
// Length of the pair's reprojection error under the Mvp, no guard on w.
float calcResidual(const PointPair& pair, const scene::Mvp& mvp);

// solveEPnP without its closing Levenberg-Marquardt steps: the pose of
// EPnP (or, on near-planar sets, of IPPE / SQPnP) as it comes. The sample
// consensus uses it on its minimal samples, whose poses only count inliers
// (the steps would cost about a fifth of each sample); the pose it keeps is
// fitted afterwards to all its inliers by the full solveEPnP.
glm::mat4 solveEPnPUnrefined(const std::vector<PointPair>& pairs, const scene::Mvp& mvp,
                             SolveStatus* status = nullptr);

// solveEPnPUnrefined of two pair sets under the same matrices, their EPnP
// solves interleaved (detail::epnpPair: the latencies of the two
// eigenvalue iterations and Gauss-Newton runs overlap); each model and
// status is bit for bit that of its own solveEPnPUnrefined call.
void solveEPnPUnrefinedPair(const std::vector<PointPair>& first,
                            const std::vector<PointPair>& second, const scene::Mvp& mvp,
                            std::array<glm::mat4, 2>& models, std::array<SolveStatus, 2>& status);

}  // namespace detail

}  // namespace cn::pnp
