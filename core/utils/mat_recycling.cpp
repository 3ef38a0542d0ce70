#include "core/utils/mat_recycling.h"

#include <list>
#include <map>
#include <mutex>

#include <opencv2/core.hpp>

namespace cn::utils {
namespace {

constexpr std::size_t kPage = 4096;
// A kept buffer serves a request up to this fraction smaller than itself.
constexpr std::size_t kSlackDivisor = 8;

std::size_t roundToPages(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

}  // namespace

struct RecyclingMatAllocator::Impl : cv::MatAllocator {
  explicit Impl(std::size_t capacity) : capacity(capacity) {}
  ~Impl() override { release(); }

  // As OpenCV's standard allocator: the steps of a continuous matrix (or
  // the caller's for its own data), the buffer from the free lists.
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step,
                         cv::AccessFlag, cv::UMatUsageFlags) const override {
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step) {
        if (data0 && step[i] != cv::Mat::AUTO_STEP) {
          CV_Assert(total <= step[i]);
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<std::size_t>(sizes[i]);
    }
    auto* u = new cv::UMatData(this);
    try {
      u->data = u->origdata = data0 ? static_cast<uchar*>(data0) : take(total);
    } catch (...) {
      delete u;
      throw;
    }
    u->size = total;
    if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return u != nullptr;
  }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    CV_Assert(u->urefcount == 0);
    CV_Assert(u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
      give(u->origdata, u->size);
      u->origdata = nullptr;
    }
    delete u;
  }

  // A buffer of at least `bytes`: a kept one of its rounded size (or up to
  // an eighth larger), else a fresh one.
  uchar* take(std::size_t bytes) const {
    if (bytes < kMinRecycled) return static_cast<uchar*>(cv::fastMalloc(bytes));
    const std::size_t want = roundToPages(bytes);
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto it = bySize.lower_bound(want);
      if (it != bySize.end() && it->first <= want + want / kSlackDivisor) {
        uchar* data = it->second->data;
        held -= it->first;
        sizes[data] = it->first;
        byAge.erase(it->second);
        bySize.erase(it);
        ++counts.reused;
        return data;
      }
      ++counts.fresh;
    }
    uchar* data = static_cast<uchar*>(cv::fastMalloc(want));
    std::lock_guard<std::mutex> lock(mutex);
    sizes[data] = want;
    return data;
  }

  // Keeps a buffer take() handed out, giving the oldest kept ones back to
  // the system while more than the capacity would be held.
  void give(uchar* data, std::size_t bytes) const {
    if (!data) return;
    if (bytes < kMinRecycled) {
      cv::fastFree(data);
      return;
    }
    std::list<Kept> spill;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto s = sizes.find(data);
      const std::size_t size = s != sizes.end() ? s->second : roundToPages(bytes);
      if (s != sizes.end()) sizes.erase(s);
      if (size > capacity) {
        ++counts.released;
        spill.push_back({data, size});
      } else {
        while (held + size > capacity && !byAge.empty()) {
          const Kept oldest = byAge.front();
          eraseKept(byAge.begin());
          ++counts.released;
          spill.push_back(oldest);
        }
        byAge.push_back({data, size});
        bySize.emplace(size, std::prev(byAge.end()));
        held += size;
      }
    }
    for (const Kept& k : spill) cv::fastFree(k.data);
  }

  void release() {
    std::list<Kept> all;
    {
      std::lock_guard<std::mutex> lock(mutex);
      all.swap(byAge);
      bySize.clear();
      counts.released += all.size();
      held = 0;
    }
    for (const Kept& k : all) cv::fastFree(k.data);
  }

  struct Kept {
    uchar* data;
    std::size_t size;
  };

  // The caller holds the mutex.
  void eraseKept(std::list<Kept>::iterator it) const {
    const auto [first, last] = bySize.equal_range(it->size);
    for (auto s = first; s != last; ++s)
      if (s->second == it) {
        bySize.erase(s);
        break;
      }
    held -= it->size;
    byAge.erase(it);
  }

  const std::size_t capacity;
  mutable std::mutex mutex;
  mutable std::list<Kept> byAge;  // oldest first
  mutable std::multimap<std::size_t, std::list<Kept>::iterator> bySize;
  // The rounded size of each large buffer handed out.
  mutable std::map<uchar*, std::size_t> sizes;
  mutable std::size_t held = 0;
  mutable Stats counts;
};

RecyclingMatAllocator::RecyclingMatAllocator(std::size_t capacity)
    : impl_(std::make_unique<Impl>(capacity)) {}

RecyclingMatAllocator::~RecyclingMatAllocator() = default;

cv::MatAllocator* RecyclingMatAllocator::matAllocator() { return impl_.get(); }

RecyclingMatAllocator::Stats RecyclingMatAllocator::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Stats s = impl_->counts;
  s.heldBytes = impl_->held;
  return s;
}

void RecyclingMatAllocator::release() { impl_->release(); }

RecyclingMatAllocator* installRecyclingMatAllocator() {
#if defined(__SANITIZE_ADDRESS__)
  return nullptr;
#else
  // Never destroyed: matrices it allocated may be freed at the process's
  // exit, after static destructors ran.
  static RecyclingMatAllocator* const installed = [] {
    auto* allocator = new RecyclingMatAllocator(std::size_t(512) << 20);
    cv::Mat::setDefaultAllocator(allocator->matAllocator());
    return allocator;
  }();
  return installed;
#endif
}

}  // namespace cn::utils
