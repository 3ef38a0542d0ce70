#pragma once

#include <cstddef>
#include <vector>

namespace utils {

// An entry of an ActiveWatcher: what it identifies (entries with equal
// identifiers stand for one object, such as the op copies of one node) and
// whether it may be the active one now.
template <typename Id>
class Active {
 public:
  virtual Id activeIdentifier() const = 0;
  virtual bool mayBeActiveNow() const = 0;
  virtual ~Active() = default;
};

// Decides which of several registered objects is the active one: the most
// recently registered entry that may be active now; when none may, the one
// found last stays active; when none was ever found, the first to ask.
// Entries are not owned. One thread only; no lock.
template <typename Id>
class ActiveWatcher {
 public:
  void addObject(Active<Id>* obj) { entries_.push_back(obj); }

  // Position of `obj` (linear search); the entry count when absent.
  std::size_t getObjIdx(const Active<Id>* obj) const {
    std::size_t i = 0;
    while (i < entries_.size() && entries_[i] != obj) ++i;
    return i;
  }

  // Whether `obj` shares the active entry's identifier. Updates the active
  // index. An entry that is not registered is never active.
  bool isObjActive(const Active<Id>* obj) {
    const std::size_t own = getObjIdx(obj);
    if (own == entries_.size()) return false;
    for (std::size_t i = entries_.size(); i-- > 0;)
      if (entries_[i]->mayBeActiveNow()) {
        active_ = static_cast<int>(i);
        break;
      }
    if (active_ < 0) active_ = static_cast<int>(own);
    return obj->activeIdentifier() == entries_[static_cast<std::size_t>(active_)]->activeIdentifier();
  }

  // Removes `obj`; returns the new active index (-1: none).
  int onObjectDeleted(const Active<Id>* obj) {
    const std::size_t i = getObjIdx(obj);
    if (i == entries_.size()) return active_;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    if (active_ == static_cast<int>(i))
      active_ = -1;
    else if (active_ > static_cast<int>(i))
      --active_;
    return active_;
  }

  int activeIndex() const { return active_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Active<Id>*> entries_;
  int active_ = -1;
};

}  // namespace utils
