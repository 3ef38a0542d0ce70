#include "tools/track/lock/detail/mask_pieces.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace ot::track::lock::detail {
namespace {

// Union-find root of label a, halving the path on the way.
int rootOf(std::vector<int>& parent, int a) {
  while (parent[std::size_t(a)] != a) {
    parent[std::size_t(a)] = parent[std::size_t(parent[std::size_t(a)])];
    a = parent[std::size_t(a)];
  }
  return a;
}

}  // namespace

void labelPieces(const cv::Mat& mask, cv::Mat& labels, std::vector<cv::Vec4i>& boxes) {
  labels.create(mask.size(), CV_32S);
  std::vector<int> parent(1, 0);
  for (int y = 0; y < mask.rows; ++y) {
    const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
    int* l = labels.ptr<int>(y);
    const int* above = y > 0 ? labels.ptr<int>(y - 1) : nullptr;
    for (int x = 0; x < mask.cols; ++x) {
      l[x] = 0;
      if (m[x] == 0) continue;
      int label = 0;
      const auto join = [&](int other) {
        if (other == 0) return;
        if (label == 0) {
          label = other;
          return;
        }
        const int a = rootOf(parent, label), b = rootOf(parent, other);
        if (a != b) parent[std::size_t(std::max(a, b))] = std::min(a, b);
      };
      // A pixel above joins all the others already (each of them touches
      // it); otherwise the one to the left or above-left (the two touch),
      // and the one above-right.
      if (above && above[x] != 0) {
        label = above[x];
      } else {
        if (x > 0) join(l[x - 1]);
        if (above && x > 0) join(above[x - 1]);
        if (above && x + 1 < mask.cols) join(above[x + 1]);
      }
      if (label == 0) {
        label = int(parent.size());
        parent.push_back(label);
      }
      l[x] = label;
    }
  }
  // Each provisional label's root, numbered 1, 2, ... in the order met.
  std::vector<int> number(parent.size(), 0);
  boxes.assign(1, cv::Vec4i(0, 0, 0, 0));
  for (std::size_t i = 1; i < parent.size(); ++i) {
    const int root = rootOf(parent, int(i));
    if (number[std::size_t(root)] == 0) {
      number[std::size_t(root)] = int(boxes.size());
      boxes.emplace_back(INT_MAX, INT_MAX, INT_MIN, INT_MIN);
    }
    number[i] = number[std::size_t(root)];
  }
  for (int y = 0; y < mask.rows; ++y) {
    int* l = labels.ptr<int>(y);
    for (int x = 0; x < mask.cols; ++x) {
      if (l[x] == 0) continue;
      l[x] = number[std::size_t(l[x])];
      cv::Vec4i& b = boxes[std::size_t(l[x])];
      b[0] = std::min(b[0], x);
      b[1] = std::min(b[1], y);
      b[2] = std::max(b[2], x);
      b[3] = std::max(b[3], y);
    }
  }
}

}  // namespace ot::track::lock::detail
