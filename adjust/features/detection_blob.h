#pragma once

#include <cstddef>
#include <vector>

#include <boost/optional.hpp>

#include "adjust/features/frame_detection_data.h"
#include "core/utils/base_exception.h"

// The "ZRDC" blob in which the host's disk cache keeps one frame's detection
// data. All integers are unsigned 64-bit little-endian, floats IEEE-754
// single little-endian; N is the keypoint count:
//
//   offset          size       content
//   0               8          "ZRDC" and four zero bytes
//   8               8          version, 1
//   16              8          N
//   24              28 N       keypoints: x, y, size, angle, response (f32),
//                              octave, class id (i32)
//   24 + 28 N       61 N       descriptor rows
//   24 + 89 N       1024 N     histogram rows (256 floats each)
//
// Total 24 + 1113 N bytes.
namespace features {

// A detection-data matrix that does not have the shape the blob stores.
class DetectionDataError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

namespace details {

inline constexpr std::size_t BLOB_HEADER_SIZE = 24;
inline constexpr std::size_t BLOB_KEYPOINT_SIZE = 28;
inline constexpr std::size_t BLOB_BYTES_PER_KEYPOINT = 1113;

// Writes data into blob (resized to exactly 24 + 1113 N bytes). Throws
// DetectionDataError, leaving blob as it was, unless the descriptors are N
// x 61 bytes and the histograms N x 256 floats (any N x 0 / 0 x 0 matrix
// passes for N = 0).
void serialize(const FrameDetectionData& data, std::vector<char>& blob);

// Reads a blob; a short blob, another magic, another version or a size
// other than 24 + 1113 N (N checked before any multiplication, so no value
// of N wraps around) give an empty optional. Never throws: a failed
// allocation is also an empty optional. The result owns its data.
boost::optional<FrameDetectionData> deserialize(const std::vector<char>& blob) noexcept;

}  // namespace details
}  // namespace features

namespace utils {

// Makes `out` an owned rows x cols copy of the continuous buffer; returns
// the bytes read, rows x cols x sizeof(T). Instantiated for unsigned char
// and float. Throws utils::BaseException when rows or cols do not fit the
// matrix's int dimensions.
template <typename T>
unsigned long copyBufferToMat(const char* buffer, cv::Mat_<T>& out, unsigned long rows,
                              unsigned long cols);

}  // namespace utils
