/*
 * Converts one frame's keypoints, descriptors and histograms to a flat byte blob and back. Both
 * directions walk a cursor through the same sections, so a change to the order or size of a field
 * has to be made in both functions and in the blob size constants. Writing checks the matrix
 * shapes before it builds any bytes, while reading checks magic, version and size before it
 * allocates anything. The matrix copy helper in utils rebuilds the two matrices on reading.
 */
#include "adjust/features/detection_blob.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "adjust/features/feature_calculator.h"

namespace features::details {
namespace {

// Copied once at load, so that the blob layout names its own constants.
const std::size_t DESCRIPTOR_ROW_SIZE = FeatureCalculator::descriptorRowSize();
// The row sizes feed BLOB_BYTES_PER_KEYPOINT, which has to equal 28 + 61 + 256 * 4 = 1113;
// changing one without the other breaks the layout.
const std::size_t HIST_DESCRIPTOR_ROW_SIZE = FeatureCalculator::histDescriptorRowSize();

constexpr char MAGIC[8] = {'Z', 'R', 'D', 'C', 0, 0, 0, 0};
constexpr std::uint64_t VERSION = 1;

static_assert(sizeof(float) == 4 && sizeof(std::int32_t) == 4, "blob layout");

// Shifting makes the bytes little-endian whatever the machine's own order: 258 is stored as 2, 1
// and six zeros.
void putU64(char* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xffu);
}
std::uint64_t getU64(const char* at) {
  std::uint64_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte of 0xff would otherwise widen
  // to all ones and spoil the higher bytes.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(at[i])) << (8 * i);
  return v;
}
void putU32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xffu);
}
std::uint32_t getU32(const char* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(at[i])) << (8 * i);
  return v;
}
void putF32(char* at, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  putU32(at, u);
}
float getF32(const char* at) {
  const std::uint32_t u = getU32(at);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

bool hasShape(const cv::Mat& m, std::size_t rows, std::size_t cols) {
  // Without keypoints the column count is ignored, so a default-constructed 0 x 0 matrix passes as
  // well as a 0 x 61 one.
  if (rows == 0) return m.rows == 0;
  return static_cast<std::size_t>(m.rows) == rows && static_cast<std::size_t>(m.cols) == cols;
}

}  // namespace

void serialize(const FrameDetectionData& data, std::vector<char>& blob) {
  const std::size_t n = data.keyPoints.size();
  if (!hasShape(data.descriptors, n, DESCRIPTOR_ROW_SIZE))
    throw DetectionDataError("detection data: descriptors are " +
                             std::to_string(data.descriptors.rows) + " x " +
                             std::to_string(data.descriptors.cols) + ", expected " +
                             std::to_string(n) + " x " + std::to_string(DESCRIPTOR_ROW_SIZE));
  if (!hasShape(data.histDescriptors, n, HIST_DESCRIPTOR_ROW_SIZE))
    throw DetectionDataError("detection data: histograms are " +
                             std::to_string(data.histDescriptors.rows) + " x " +
                             std::to_string(data.histDescriptors.cols) + ", expected " +
                             std::to_string(n) + " x " + std::to_string(HIST_DESCRIPTOR_ROW_SIZE));
  // The bytes are built aside and swapped in at the end, so a failed allocation leaves the
  // caller's vector alone. Two keypoints need 24 + 2 * 1113 = 2250 bytes.
  std::vector<char> out(BLOB_HEADER_SIZE + BLOB_BYTES_PER_KEYPOINT * n, 0);
  std::memcpy(out.data(), MAGIC, 8);
  putU64(out.data() + 8, VERSION);
  putU64(out.data() + 16, n);
  char* at = out.data() + BLOB_HEADER_SIZE;
  for (const cv::KeyPoint& kp : data.keyPoints) {
    putF32(at + 0, kp.pt.x);
    putF32(at + 4, kp.pt.y);
    putF32(at + 8, kp.size);
    putF32(at + 12, kp.angle);
    putF32(at + 16, kp.response);
    putU32(at + 20, static_cast<std::uint32_t>(kp.octave));
    putU32(at + 24, static_cast<std::uint32_t>(kp.class_id));
    at += BLOB_KEYPOINT_SIZE;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Rows are fetched one at a time because a matrix cut out of a larger one has gaps between its
    // rows.
    std::memcpy(at, data.descriptors.ptr(static_cast<int>(i)), DESCRIPTOR_ROW_SIZE);
    at += DESCRIPTOR_ROW_SIZE;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = data.histDescriptors[static_cast<int>(i)];
    for (std::size_t b = 0; b < HIST_DESCRIPTOR_ROW_SIZE; ++b, at += 4) putF32(at, row[b]);
  }
  blob.swap(out);
}

boost::optional<FrameDetectionData> deserialize(const std::vector<char>& blob) noexcept {
  try {
    const std::size_t size = blob.size();
    if (size < BLOB_HEADER_SIZE) return boost::none;
    if (std::memcmp(blob.data(), MAGIC, 8) != 0) return boost::none;
    if (getU64(blob.data() + 8) != VERSION) return boost::none;
    const std::uint64_t n = getU64(blob.data() + 16);
    // Dividing first bounds n, so the product in the next check cannot overflow. With 1140 bytes
    // the quotient is 1: n = 2 fails here, while n = 1 passes and then fails because 1137 is not
    // 1140.
    if (n > (size - BLOB_HEADER_SIZE) / BLOB_BYTES_PER_KEYPOINT) return boost::none;
    if (BLOB_HEADER_SIZE + BLOB_BYTES_PER_KEYPOINT * n != size) return boost::none;
    if (n > static_cast<std::uint64_t>(INT_MAX)) return boost::none;

    FrameDetectionData data;
    data.keyPoints.resize(n);
    const char* at = blob.data() + BLOB_HEADER_SIZE;
    for (cv::KeyPoint& kp : data.keyPoints) {
      kp.pt.x = getF32(at + 0);
      kp.pt.y = getF32(at + 4);
      kp.size = getF32(at + 8);
      kp.angle = getF32(at + 12);
      kp.response = getF32(at + 16);
      kp.octave = static_cast<std::int32_t>(getU32(at + 20));
      kp.class_id = static_cast<std::int32_t>(getU32(at + 24));
      at += BLOB_KEYPOINT_SIZE;
    }
    const unsigned long read = utils::copyBufferToMat<unsigned char>(at, data.descriptors, n,
                                                                     DESCRIPTOR_ROW_SIZE);
    at += read;
    // Floats are stored little-endian, as this machine keeps them.
    utils::copyBufferToMat<float>(at, data.histDescriptors, n, HIST_DESCRIPTOR_ROW_SIZE);
    return data;
  } catch (...) {
    // Allocation failures and OpenCV errors on an absurd blob: a cache miss.
    return boost::none;
  }
}

}  // namespace features::details

namespace utils {

template <typename T>
unsigned long copyBufferToMat(const char* buffer, cv::Mat_<T>& out, unsigned long rows,
                              unsigned long cols) {
  if (rows > static_cast<unsigned long>(INT_MAX) || cols > static_cast<unsigned long>(INT_MAX))
    throw BaseException("copyBufferToMat: " + std::to_string(rows) + " x " +
                        std::to_string(cols) + " does not fit a matrix");
  const int r = static_cast<int>(rows);
  const int c = static_cast<int>(cols);
  // A freshly allocated matrix has no gaps between rows, so one memcpy fills it. Assigning it to
  // out rebinds only the header, and matrices that shared out's old data stay unchanged.
  cv::Mat_<T> copy(r, c);
  if (rows > 0 && cols > 0) std::memcpy(copy.ptr(), buffer, rows * cols * sizeof(T));
  out = copy;
  return rows * cols * sizeof(T);
}

// The template body is visible only in this source file, so others can link against just these two
// element types.
template unsigned long copyBufferToMat<unsigned char>(const char*, cv::Mat_<unsigned char>&,
                                                      unsigned long, unsigned long);
template unsigned long copyBufferToMat<float>(const char*, cv::Mat_<float>&, unsigned long,
                                              unsigned long);

}  // namespace utils
