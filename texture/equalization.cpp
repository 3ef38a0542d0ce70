#include "texture/equalization.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/utils/base_exception.h"

namespace math {
namespace {

void checkSameSize(const cv::Mat_<cv::Vec4f>& reference, const cv::Mat_<cv::Vec4f>& layer) {
  if (reference.rows != layer.rows || reference.cols != layer.cols)
    throw utils::BaseException("equalisation of a " + std::to_string(layer.cols) + " x " +
                               std::to_string(layer.rows) + " layer against a " +
                               std::to_string(reference.cols) + " x " +
                               std::to_string(reference.rows) + " reference");
}

// Solves the n x n system a x = b in place (x into b, nb right-hand sides
// stored column after column: b[k * n + i]) by Gaussian elimination with
// partial pivoting, the way OpenCV's LU does it: the first largest pivot
// of the column, singular when its magnitude is below 100 * DBL_EPSILON.
template <int n>
bool solveLu(double (&a)[n][n], double* b, int nb) {
  const double eps = DBL_EPSILON * 100;
  for (int i = 0; i < n; ++i) {
    int k = i;
    for (int j = i + 1; j < n; ++j)
      if (std::abs(a[j][i]) > std::abs(a[k][i])) k = j;
    if (!(std::abs(a[k][i]) >= eps)) return false;  // also NaN
    if (k != i) {
      for (int c = i; c < n; ++c) std::swap(a[i][c], a[k][c]);
      for (int r = 0; r < nb; ++r) std::swap(b[r * n + i], b[r * n + k]);
    }
    const double d = -1.0 / a[i][i];
    for (int j = i + 1; j < n; ++j) {
      const double alpha = a[j][i] * d;
      for (int c = i + 1; c < n; ++c) a[j][c] += alpha * a[i][c];
      for (int r = 0; r < nb; ++r) b[r * n + j] += alpha * b[r * n + i];
    }
  }
  for (int r = 0; r < nb; ++r) {
    double* x = b + r * n;
    for (int i = n - 1; i >= 0; --i) {
      double s = x[i];
      for (int c = i + 1; c < n; ++c) s -= a[i][c] * x[c];
      x[i] = s / a[i][i];
    }
  }
  return true;
}

// Sums of a fixed-size record over the texels, by blocks of rows summed in
// parallel and then added in block order: the result does not depend on
// how the blocks were scheduled.
template <class Sums, class RowFn>
Sums accumulateRows(int rows, RowFn rowFn) {
  constexpr int kBlockRows = 32;
  const int blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::vector<Sums> partial(static_cast<std::size_t>(blocks));
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
    for (int blk = range.start; blk < range.end; ++blk) {
      Sums s{};
      const int end = std::min(rows, (blk + 1) * kBlockRows);
      for (int r = blk * kBlockRows; r < end; ++r) rowFn(r, s);
      partial[static_cast<std::size_t>(blk)] = s;
    }
  });
  Sums total{};
  for (const Sums& s : partial) total += s;
  return total;
}

inline float grey(const cv::Vec4f& p) { return 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]; }

struct BrightnessSums {
  // Upper triangle of A^T A for rows (Y v, v), then A^T b.
  double yy = 0, y1 = 0, oneone = 0, by = 0, b1 = 0;
  BrightnessSums& operator+=(const BrightnessSums& o) {
    yy += o.yy;
    y1 += o.y1;
    oneone += o.oneone;
    by += o.by;
    b1 += o.b1;
    return *this;
  }
};

struct ColourSums {
  // Upper triangle of the 3 x 3 A^T A shared by the three channel fits
  // (rows (R v, G v, B v)), then A^T b of each output channel.
  double m[6] = {0, 0, 0, 0, 0, 0};
  double rhs[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  ColourSums& operator+=(const ColourSums& o) {
    for (int i = 0; i < 6; ++i) m[i] += o.m[i];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rhs[i][j] += o.rhs[i][j];
    return *this;
  }
};

}  // namespace

bool equalizeBrightness(const cv::Mat_<cv::Vec4f>& reference, cv::Mat_<cv::Vec4f>& layer) {
  checkSameSize(reference, layer);
  const int cols = reference.cols;
  const BrightnessSums s = accumulateRows<BrightnessSums>(reference.rows, [&](int r, BrightnessSums& acc) {
    const cv::Vec4f* ref = reference[r];
    const cv::Vec4f* lay = layer[r];
    for (int c = 0; c < cols; ++c) {
      const float v = lay[c][3] * ref[c][3];
      if (v == 0.0f) continue;
      const double a0 = static_cast<double>(grey(lay[c])) * v;
      const double a1 = v;
      const double b = static_cast<double>(grey(ref[c])) * v;
      acc.yy += a0 * a0;
      acc.y1 += a0 * a1;
      acc.oneone += a1 * a1;
      acc.by += a0 * b;
      acc.b1 += a1 * b;
    }
  });
  double a[2][2] = {{s.yy, s.y1}, {s.y1, s.oneone}};
  double x[2] = {s.by, s.b1};
  if (!solveLu<2>(a, x, 1)) return false;
  const float gain = static_cast<float>(x[0]);
  const float offset = static_cast<float>(x[1]);
  for (int r = 0; r < layer.rows; ++r) {
    cv::Vec4f* row = layer[r];
    for (int c = 0; c < layer.cols; ++c)
      for (int k = 0; k < 3; ++k) {
        const float scaled = row[c][k] * gain;
        row[c][k] = scaled + offset;
      }
  }
  return true;
}

bool equalizeColour(const cv::Mat_<cv::Vec4f>& reference, cv::Mat_<cv::Vec4f>& layer) {
  checkSameSize(reference, layer);
  const int cols = reference.cols;
  const ColourSums s = accumulateRows<ColourSums>(reference.rows, [&](int r, ColourSums& acc) {
    const cv::Vec4f* ref = reference[r];
    const cv::Vec4f* lay = layer[r];
    for (int c = 0; c < cols; ++c) {
      const float v = lay[c][3] * ref[c][3];
      if (v == 0.0f) continue;
      const double p0 = static_cast<double>(lay[c][0]) * v;
      const double p1 = static_cast<double>(lay[c][1]) * v;
      const double p2 = static_cast<double>(lay[c][2]) * v;
      acc.m[0] += p0 * p0;
      acc.m[1] += p0 * p1;
      acc.m[2] += p0 * p2;
      acc.m[3] += p1 * p1;
      acc.m[4] += p1 * p2;
      acc.m[5] += p2 * p2;
      for (int k = 0; k < 3; ++k) {
        const double b = static_cast<double>(ref[c][k]) * v;
        acc.rhs[k][0] += p0 * b;
        acc.rhs[k][1] += p1 * b;
        acc.rhs[k][2] += p2 * b;
      }
    }
  });
  // The dense system is block-diagonal with three equal blocks; the
  // elimination of each block meets the same pivots, so one factorisation
  // with three right-hand sides decides and solves all three.
  double a[3][3] = {{s.m[0], s.m[1], s.m[2]}, {s.m[1], s.m[3], s.m[4]}, {s.m[2], s.m[4], s.m[5]}};
  double x[9];
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j) x[k * 3 + j] = s.rhs[k][j];
  if (!solveLu<3>(a, x, 3)) return false;
  for (int r = 0; r < layer.rows; ++r) {
    cv::Vec4f* row = layer[r];
    for (int c = 0; c < layer.cols; ++c) {
      const double red = row[c][0], green = row[c][1], blue = row[c][2];
      for (int k = 0; k < 3; ++k)
        row[c][k] = static_cast<float>(x[k * 3] * red + x[k * 3 + 1] * green + x[k * 3 + 2] * blue);
    }
  }
  return true;
}

void expandEdges(cv::Mat_<cv::Vec4f>& texture, float distance) {
  if (texture.empty() || !(distance > 0.0f)) return;
  const int rows = texture.rows;
  const int cols = texture.cols;
  // Zero where covered: the distance transform measures from the zeros.
  cv::Mat1b uncovered(rows, cols);
  bool anyCovered = false;
  for (int r = 0; r < rows; ++r) {
    const cv::Vec4f* in = texture[r];
    uchar* out = uncovered[r];
    for (int c = 0; c < cols; ++c) {
      const bool covered = in[c][3] > 0.0f;
      out[c] = covered ? 0 : 255;
      anyCovered = anyCovered || covered;
    }
  }
  if (!anyCovered) return;
  cv::Mat1f dist;
  cv::Mat1i labels;
  cv::distanceTransform(uncovered, dist, labels, cv::DIST_L2, cv::DIST_MASK_PRECISE,
                        cv::DIST_LABEL_PIXEL);
  // Labels count the covered texels from 1 in row-major order; keep the
  // texel index of each label rather than a copy of its colour.
  std::vector<int> source(1, -1);
  for (int r = 0; r < rows; ++r) {
    const uchar* u = uncovered[r];
    const int* l = labels[r];
    for (int c = 0; c < cols; ++c) {
      if (u[c] != 0) continue;
      const std::size_t label = static_cast<std::size_t>(l[c]);
      if (label >= source.size()) source.resize(label + 1, -1);
      source[label] = r * cols + c;
    }
  }
  for (int r = 0; r < rows; ++r) {
    const uchar* u = uncovered[r];
    const float* d = dist[r];
    const int* l = labels[r];
    cv::Vec4f* out = texture[r];
    for (int c = 0; c < cols; ++c) {
      if (u[c] == 0 || !(d[c] <= distance)) continue;
      const std::size_t label = static_cast<std::size_t>(l[c]);
      const int from = label < source.size() ? source[label] : -1;
      out[c] = from < 0 ? cv::Vec4f(0.0f, 0.0f, 0.0f, 0.0f) : texture(from / cols, from % cols);
    }
  }
}

}  // namespace math
