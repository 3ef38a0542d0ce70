#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

#include <glm/mat4x4.hpp>

#include "tracking/merging/detail/element_ops.h"

namespace ot::merging {

// Blends two tracking passes over one closed frame range into one series of
// per-frame values. `first` ran forward from the keyframe at index 0 and is
// trusted from there on; `second` ran backward from the keyframe at index
// n - 1 and is trusted from the end back. Qualities (see pass_measures.h)
// say how far each pass is trusted: the result follows `first` at the
// start, `second` at the end, and passes from one to the other inside a
// transition window placed where the passes stop being trusted. Inside the
// window each pass is first bent (a correction growing from nothing to the
// full gap, concentrated where the pass loses quality) so that both meet at
// the window's ends instead of jumping.
//
// T is float (focal lengths, face-model arguments) or glm::mat4 (rigid
// transforms: rotation and translation, no scale). For float every fraction
// is computed in double and narrowed to float before it scales a
// difference, so results carry float precision.
//
// The merger owns copies of its inputs and never touches the caller's
// vectors; merge() rewrites its quality copies into their running minima
// (a non-finite quality counts as 0) and bends copies of the passes' window
// frames. All four vectors must have one length n >= 2; merge() throws
// MergingException otherwise.
template <typename T>
struct Merger {
  std::vector<T> first;
  std::vector<double> firstMeasures;
  std::vector<T> second;
  std::vector<double> secondMeasures;
  // Quality subtracted from both qualities when the blend weights are
  // formed; every caller passes 0.
  double floor = 0.0;
  double threshold = 0.0;

  // Returns n merged values; runs once per merger.
  std::vector<T> merge();

  // Bends the stretch [begin, end) towards `target`. The stretch's first
  // element (nearest the keyframe its pass started from) keeps its value,
  // its last element lands on `target`, and the element at step s of c gets
  // the fraction r s / (c - 1) of the difference of `target` relative to
  // the last element, where r = (q0 - q) / (q0 - qz) is the share of the
  // stretch's quality drop (first measure q0, last qz) reached at the
  // element's own measure q, or 1 when the drop is at most 1e-7. `measures`
  // walks along with the stretch. A one-element stretch becomes `target`;
  // an empty one is left alone. With reverse iterators it bends the second
  // pass from its end.
  template <typename It, typename MeasureIt>
  static void tightenUp(const T& target, It begin, It end, MeasureIt measures);
};

namespace detail {

// The bend fraction at step s of `steps` (the stretch's element count minus
// one) for an element of measure q, in a stretch whose first element has
// measure q0 and last qz: the share of the quality drop reached, times the
// share of the way.
inline double bendFraction(double q0, double qz, double q, std::size_t s, double steps) {
  const double drop = q0 - qz;
  const double r = drop > 1e-7 ? (q0 - q) / drop : 1.0;
  return r * static_cast<double>(s) / steps;
}

}  // namespace detail

template <typename T>
template <typename It, typename MeasureIt>
void Merger<T>::tightenUp(const T& target, It begin, It end, MeasureIt measures) {
  using Ops = detail::ElementOps<T>;
  const auto count = std::distance(begin, end);
  if (count <= 0) return;
  const It last = std::prev(end);
  if (count == 1) {
    *last = target;
    return;
  }
  const typename Ops::Difference d = Ops::difference(*last, target);
  const double q0 = *measures;
  const double qz = *std::next(measures, count - 1);
  const double steps = static_cast<double>(count - 1);
  It it = begin;
  MeasureIt q = measures;
  for (std::size_t s = 0; s + 1 < static_cast<std::size_t>(count); ++s, ++it, ++q)
    *it = Ops::apply(*it, detail::bendFraction(q0, qz, *q, s, steps), d);
  *last = target;  // the full difference, without rounding
}

extern template struct Merger<float>;
extern template struct Merger<glm::mat4>;

}  // namespace ot::merging
