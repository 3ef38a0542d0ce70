#include "core/utils/mat_recycling.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace cn::utils {
namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

cv::Mat matOf(RecyclingMatAllocator& pool, int rows, int cols, int type) {
  cv::Mat m;
  m.allocator = pool.matAllocator();
  m.create(rows, cols, type);
  return m;
}

// A frame-sized buffer freed and asked for again comes back; one a little
// smaller (within an eighth) takes it too; one far smaller or larger does not.
TEST(RecyclingMatAllocator, AFreedBufferServesTheNextRequestOfItsSize) {
  RecyclingMatAllocator pool(64 * kMiB);
  const struct {
    int rows, cols;
    bool reused;
  } cases[] = {{480, 640, true}, {470, 640, true}, {240, 640, false}, {960, 640, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    pool.release();
    const uchar* first = nullptr;
    {
      cv::Mat a = matOf(pool, 480, 640, CV_32F);
      first = a.data;
    }
    EXPECT_EQ(pool.stats().heldBytes, 480u * 640u * 4u);
    cv::Mat b = matOf(pool, c.rows, c.cols, CV_32F);
    EXPECT_EQ(b.data == first, c.reused);
    EXPECT_TRUE(b.isContinuous());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % 64, 0u);  // OpenCV aligns its buffers to 64 bytes
    EXPECT_EQ(pool.stats().heldBytes, c.reused ? 0u : 480u * 640u * 4u);
  }
}

// Buffers under kMinRecycled go straight back; the kept ones never exceed
// the capacity, the oldest going back first.
TEST(RecyclingMatAllocator, KeepsLargeBuffersOnlyAndWithinItsCapacity) {
  RecyclingMatAllocator pool(3 * kMiB);
  { cv::Mat small = matOf(pool, 100, 100, CV_8U); }
  EXPECT_EQ(pool.stats().heldBytes, 0u);

  std::vector<const uchar*> order;
  {
    std::vector<cv::Mat> mats;
    for (int i = 0; i < 4; ++i) mats.push_back(matOf(pool, 1024, 1024, CV_8U));
    for (const cv::Mat& m : mats) order.push_back(m.data);
  }  // freed in order: the first one freed is the oldest kept
  const RecyclingMatAllocator::Stats s = pool.stats();
  EXPECT_EQ(s.heldBytes, 3 * kMiB);
  EXPECT_EQ(s.released, 1u);
  std::vector<cv::Mat> again;
  for (int i = 0; i < 3; ++i) again.push_back(matOf(pool, 1024, 1024, CV_8U));
  for (const cv::Mat& m : again) EXPECT_NE(m.data, order[0]);
  EXPECT_EQ(pool.stats().reused, 3u);

  // One buffer larger than the whole capacity is never kept.
  { cv::Mat huge = matOf(pool, 2048, 2048, CV_8U); }
  EXPECT_EQ(pool.stats().heldBytes, 0u);
}

// A reused buffer larger than the request keeps its own size: handed out
// again, it serves no request larger than itself.
TEST(RecyclingMatAllocator, AReusedBufferKeepsItsTrueSize) {
  RecyclingMatAllocator pool(64 * kMiB);
  { cv::Mat a = matOf(pool, 1024, 1024, CV_8U); }
  { cv::Mat b = matOf(pool, 1000, 1024, CV_8U); }  // takes a's buffer
  EXPECT_EQ(pool.stats().heldBytes, 1024u * 1024u);
  cv::Mat c = matOf(pool, 1100, 1024, CV_8U);  // more than a's buffer holds
  EXPECT_EQ(pool.stats().reused, 1u);
  c.setTo(7);  // writes every byte: ASan and the heap see an overrun
  EXPECT_EQ(cv::countNonZero(c), 1100 * 1024);
}

// The matrices behave as OpenCV's own: n-dimensional steps, a caller's own
// data (neither copied nor freed), clones and regions.
TEST(RecyclingMatAllocator, MatricesKeepOpenCvsLayoutAndOwnership) {
  RecyclingMatAllocator pool(64 * kMiB);
  const int sizes[] = {8, 200, 300};
  cv::Mat ours, theirs(3, sizes, CV_32FC3);
  ours.allocator = pool.matAllocator();
  ours.create(3, sizes, CV_32FC3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ours.step[i], theirs.step[i]);

  std::vector<float> own(320 * 400, 1.5f);
  cv::Mat wrapped(320, 400, CV_32F, own.data());
  cv::Mat copy;
  copy.allocator = pool.matAllocator();
  wrapped.copyTo(copy);
  cv::Mat region = copy(cv::Rect(10, 20, 30, 40));
  region.setTo(2.0f);
  EXPECT_EQ(own[20 * 400 + 10], 1.5f);
  EXPECT_EQ(copy.at<float>(20, 10), 2.0f);
  copy.release();
  EXPECT_EQ(pool.stats().heldBytes, 0u);  // the region holds the buffer
  region.release();
  EXPECT_EQ(pool.stats().heldBytes, 320u * 400u * 4u);

  // A caller's own data given to the allocator stays the caller's.
  size_t step[2] = {cv::Mat::AUTO_STEP, cv::Mat::AUTO_STEP};
  const int dims[] = {320, 400};
  cv::UMatData* u = pool.matAllocator()->allocate(2, dims, CV_32F, own.data(), step,
                                                  cv::ACCESS_RW, cv::USAGE_DEFAULT);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->data, reinterpret_cast<uchar*>(own.data()));
  pool.matAllocator()->deallocate(u);
  EXPECT_EQ(own[0], 1.5f);
  EXPECT_EQ(pool.stats().heldBytes, 320u * 400u * 4u);
}

// Threads making and freeing matrices of a few sizes at once each see
// only what they wrote.
TEST(RecyclingMatAllocator, ThreadsShareItWithoutSharingBuffers) {
  RecyclingMatAllocator pool(16 * kMiB);
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int rows = 256 + 64 * ((i + t) % 5);
        cv::Mat m = matOf(pool, rows, 1024, CV_8U);
        m.setTo(t + 1);
        std::this_thread::yield();
        wrong[t] += rows * 1024 - cv::countNonZero(m == t + 1);
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  const RecyclingMatAllocator::Stats s = pool.stats();
  EXPECT_GT(s.reused, 0u);
  EXPECT_EQ(s.fresh + s.reused, 1600u);
  EXPECT_LE(s.heldBytes, 16 * kMiB);
}

// Installed once, it is OpenCV's default for every matrix made after;
// builds with AddressSanitizer keep OpenCV's own.
TEST(RecyclingMatAllocator, InstalledOnceAsOpenCvsDefault) {
  RecyclingMatAllocator* installed = installRecyclingMatAllocator();
  EXPECT_EQ(installRecyclingMatAllocator(), installed);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(installed, nullptr);
  EXPECT_EQ(cv::Mat::getDefaultAllocator(), cv::Mat::getStdAllocator());
#else
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(cv::Mat::getDefaultAllocator(), installed->matAllocator());
  const std::size_t before = installed->stats().fresh + installed->stats().reused;
  { cv::Mat m(1024, 1024, CV_8U); }
  { cv::Mat m(1024, 1024, CV_8U); }
  EXPECT_EQ(installed->stats().fresh + installed->stats().reused, before + 2);
  EXPECT_GE(installed->stats().reused, 1u);
#endif
}

}  // namespace
}  // namespace cn::utils
