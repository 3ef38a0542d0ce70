#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace utils {

// A half-open pair of iterators [begin, end) that range-for and the standard
// algorithms can walk. It owns nothing: it stays valid only while the
// container it points into is alive and keeps its size. Two words; pass by
// value.
template <class It>
class Range {
 public:
  using iterator = It;
  using const_iterator = It;
  using difference_type = typename std::iterator_traits<It>::difference_type;
  using value_type = typename std::iterator_traits<It>::value_type;
  using reference = typename std::iterator_traits<It>::reference;

  Range() = default;
  Range(It first, It last) : begin_(std::move(first)), end_(std::move(last)) {}

  // A range of mutable iterators converts to one of const iterators.
  template <class Other,
            std::enable_if_t<!std::is_same_v<Other, It> && std::is_convertible_v<const Other&, It>,
                             int> = 0>
  Range(const Range<Other>& other) : begin_(other.begin()), end_(other.end()) {}

  It begin() const { return begin_; }
  It end() const { return end_; }

  bool empty() const { return begin_ == end_; }

  // Number of elements; linear for iterators that are not random access.
  std::size_t size() const { return static_cast<std::size_t>(std::distance(begin_, end_)); }

  // Element n from the beginning (random-access iterators only; n < size()).
  reference operator[](std::size_t n) const { return begin_[static_cast<difference_type>(n)]; }

 private:
  It begin_{};
  It end_{};
};

template <class It>
Range<It> makeRange(It first, It last) {
  return Range<It>(std::move(first), std::move(last));
}

}  // namespace utils
