#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <utility>

#include <boost/optional.hpp>

namespace cn::caching {

// A bounded map with least-recently-used eviction. Keys need operator<;
// values are copied in and out (hold a shared pointer to share a big value).
// A stored key's value is never replaced: a different value needs a
// different key. Lookups are logarithmic, recency moves constant-time.
// Not thread-safe.
template <typename Key, typename Value>
class LruCache {
 public:
  // capacity: the most entries kept; 0 keeps nothing.
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  // A copy of the value, which becomes the most recently used; empty on a
  // miss.
  boost::optional<Value> get(const Key& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
      ++misses_;
      return boost::none;
    }
    ++hits_;
    recency_.splice(recency_.begin(), recency_, it->second.second);
    return it->second.first;
  }

  // False when the key is present (value and recency unchanged); else
  // inserts it as the most recently used, evicting the least recently used
  // entry first when full, and answers true.
  bool store(const Key& key, const Value& value) {
    if (entries_.count(key) != 0) return false;
    if (capacity_ == 0) return true;
    while (entries_.size() >= capacity_) {
      entries_.erase(recency_.back());
      recency_.pop_back();
    }
    recency_.push_front(key);
    try {
      entries_.emplace(key, std::make_pair(value, recency_.begin()));
    } catch (...) {
      recency_.pop_front();
      throw;
    }
    return true;
  }

  bool contains(const Key& key) const { return entries_.count(key) != 0; }
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Lookups answered from memory and missed since construction.
  std::size_t hits() const { return hits_; }
  std::size_t misses() const { return misses_; }

 private:
  using Recency = std::list<Key>;  // most recently used first

  std::map<Key, std::pair<Value, typename Recency::iterator>> entries_;
  Recency recency_;
  std::size_t capacity_;
  std::size_t hits_ = 0;
  std::size_t misses_ = 0;
};

}  // namespace cn::caching
