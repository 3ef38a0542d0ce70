#pragma once

#include <cstddef>
#include <limits>
#include <set>

namespace rg {

// A set of flat face indices of a Geo: painted masks, ignored faces, the
// faces an id render saw. Each index at most once, iterated in increasing
// order. kNoFace (all bits set) is the id renders' "no face" value; a set
// may hold it, and findMax() skips it.
class FaceIdSet {
 public:
  using Container = std::set<std::size_t>;
  using iterator = Container::iterator;
  using const_iterator = Container::const_iterator;

  static constexpr std::size_t kNoFace = std::numeric_limits<std::size_t>::max();

  FaceIdSet() = default;

  void add(std::size_t faceIdx) { ids_.insert(faceIdx); }
  void remove(std::size_t faceIdx) { ids_.erase(faceIdx); }
  // Erases the element at it (a valid, dereferenceable position).
  void remove(const_iterator it) { ids_.erase(it); }
  bool contains(std::size_t faceIdx) const { return ids_.find(faceIdx) != ids_.end(); }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  void clear() { ids_.clear(); }

  iterator begin() { return ids_.begin(); }
  iterator end() { return ids_.end(); }
  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }

  // The largest index other than kNoFace; 0 when there is none.
  std::size_t findMax() const;

  bool operator==(const FaceIdSet& other) const { return ids_ == other.ids_; }
  bool operator!=(const FaceIdSet& other) const { return !(*this == other); }

 private:
  Container ids_;
};

}  // namespace rg
