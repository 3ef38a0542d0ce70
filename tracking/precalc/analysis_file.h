#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/utils/base_exception.h"

namespace zip_utils {
class ZipWriter;
class ZipReader;
}  // namespace zip_utils

// The clip-analysis file: for every frame of an analysed range and for each
// of the two passes (forward, backward), the features found there. It is a
// zip archive (entries deflated at level 1) with one entry "HEADER" and one
// entry per frame and pass; all numbers little-endian, floats IEEE-754
// single precision.
//
//   "HEADER", 40 bytes: u64 magic "ZRPC\0\0\0\0", u64 version 7, u64 width,
//     u64 height, i32 first frame, i32 last frame.
//   "<frame>" and "<frame>_backward", 32 + 28 n bytes (n <= 50000): u64 magic,
//     u64 version, u64 dataOffset (32 when we write), u64 dataSize (28 n),
//     then n records in ascending id order at dataOffset:
//     u32 id, f32 x, f32 y, f32 quality, f32 forwardBackwardDistance,
//     f32 flowError, u8 tracked (1/0), 3 zero bytes.
//
// A complete file holds the forward entries first to last, the backward
// entries last to first, then "HEADER"; an analysis that was stopped has no
// "HEADER".
namespace ot::precalc {

// What one analysis covers: the image size in pixels and the inclusive
// frame range.
struct Info {
  Info() = default;
  Info(std::uint64_t width, std::uint64_t height, std::int32_t firstFrame, std::int32_t lastFrame)
      : width(width), height(height), firstFrame(firstFrame), lastFrame(lastFrame) {}

  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::int32_t firstFrame = 0;
  std::int32_t lastFrame = 0;
};

bool operator==(const Info& a, const Info& b);
inline bool operator!=(const Info& a, const Info& b) { return !(a == b); }

// "Image format: <w>x<h>\nFrame range: [<first>, <last>]".
std::string makeString(const Info& info);

// How well the optical flow carried a feature into this frame of its pass.
struct FlowQuality {
  // Pixels between the feature's position in the previous frame and the
  // point that the flow returned there after moving it forward and back.
  // 0 for a feature detected in this frame.
  float forwardBackwardDistance = 0.0f;
  // The Lucas-Kanade error of the forward move (mean absolute difference of
  // the two patches). 0 for a feature detected in this frame.
  float flowError = 0.0f;
  // Both moves were reported found; true for a feature detected here.
  // Untracked features stay in the lists; readers judge them.
  bool tracked = true;
  std::uint8_t padding[3] = {0, 0, 0};
};

// One feature in one frame. The in-memory layout is the file's record.
struct FeatureInfo {
  // Given out once, in increasing order, over both passes of an analysis;
  // kept while the feature is carried from frame to frame.
  std::uint32_t id = 0;
  // Position in pixels, x along the columns, y along the rows, pixel
  // centres at whole numbers.
  float x = 0.0f;
  float y = 0.0f;
  // Minimum eigenvalue of the gradient covariance (6 x 6 block, aperture 3)
  // at the rounded position in this frame.
  float quality = 0.0f;
  FlowQuality flowQuality;
};

static_assert(sizeof(FlowQuality) == 12, "FlowQuality is 12 bytes in the file");
static_assert(sizeof(FeatureInfo) == 28, "FeatureInfo is 28 bytes in the file");

// Reading errors; what() is shown to the user.
class LoadingException : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
  ~LoadingException() override;
};

// Errors of an analysis run; what() is shown to the user.
class CalculationException : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
  ~CalculationException() override;
};

namespace details {

// "ZRPC" and four zero bytes, read as one little-endian uint64.
constexpr std::uint64_t PRECALC_MAGIC = 0x4350525AULL;
constexpr std::uint64_t PRECALC_VERSION = 7;
extern const char* const PRECALC_HEADER_NAME;  // "HEADER"

constexpr std::size_t MAIN_HEADER_SIZE = 40;
constexpr std::size_t FRAME_HEADER_SIZE = 32;
constexpr std::size_t RECORD_SIZE = 28;
// Most records a frame entry holds (the analysis keeps at most this many
// features a frame); larger entries are refused as damaged.
constexpr std::size_t MAX_FRAME_RECORDS = 50000;

struct MainHeader {
  explicit MainHeader(const Info& info);
  std::uint64_t magic;
  std::uint64_t version;
  std::uint64_t width;
  std::uint64_t height;
  std::int32_t firstFrame;
  std::int32_t lastFrame;
};
static_assert(sizeof(MainHeader) == 40, "MainHeader is the 40-byte HEADER entry");

struct FrameHeader {
  FrameHeader(std::uint64_t dataOffset, std::uint64_t dataSize);
  std::uint64_t magic;
  std::uint64_t version;
  std::uint64_t dataOffset;
  std::uint64_t dataSize;
};
static_assert(sizeof(FrameHeader) == 32, "FrameHeader is 32 bytes");

// The entry name of a frame: the number as a stream prints a double with
// precision 19 in the default notation ("0", "17", "-3", "12.5"), followed
// by "_backward" for the backward pass. Independent of the global locale.
std::string makeFrameEntryName(double frame, bool forward);

// Writes an analysis file. The file at the path is replaced only by a
// successful finalize(); until then (and for ever, when the Saver is
// destroyed without it) the previous file stays as it was. Not thread-safe.
class Saver {
 public:
  explicit Saver(const std::string& path);
  ~Saver();

  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Writes "HEADER". false when the file cannot be written.
  bool saveInfo(const Info& info);

  // Writes the entry of (frame, pass); the records go in ascending id order
  // (a sorted copy when `features` is not; the caller's list is untouched).
  // false when the file cannot be written.
  bool save(double frame, const std::vector<FeatureInfo>& features, bool forward);

  // Completes the archive and puts it at the path. false when that failed
  // (full disk, unwritable directory); the previous file is then intact.
  bool finalize();

  // Drops everything written; the path keeps its previous file.
  void discard();

 private:
  bool doSave(const std::string& name, const std::vector<FeatureInfo>& features);

  std::unique_ptr<zip_utils::ZipWriter> writer_;
  std::vector<unsigned char> buffer_;  // reused between entries
};

}  // namespace details

// Reads an analysis file: a regular file, opened without following a link
// at its name or blocking (zip_utils::ZipReader; "/proc/self/fd/N" reads
// the file open as descriptor N). Failure to open shows at the first read.
// Calls on one Loader must not overlap in time (the archive is shared); distinct
// Loaders are independent.
class Loader {
 public:
  explicit Loader(const std::string& path);
  ~Loader();

  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // The "HEADER". Throws LoadingException: "failed to open the file", "file
  // is corrupted or has a wrong version" (missing or not 40 bytes, wrong
  // magic, first frame after last frame), or the version message of
  // ui_strings::precalcWrongVersionError.
  Info loadInfo() const;

  // The records of (frame, pass) in file order. Throws LoadingException:
  // "failed to open the file", "there is no precalculated data for that
  // frame" (missing or unreadable entry, or one larger than its header and
  // MAX_FRAME_RECORDS records, refused before it is read), "file is
  // corrupted or has a wrong version" (under 32 bytes, wrong magic, dataSize
  // not a multiple of 28, records beyond the entry's end) or the version
  // message.
  std::vector<FeatureInfo> load(double frame, bool forward) const;

 private:
  std::unique_ptr<zip_utils::ZipReader> reader_;
};

}  // namespace ot::precalc

namespace ui_strings {

// "the analysis version (<file>) doesn't match the expected version
// (<expected>)".
std::string precalcWrongVersionError(unsigned long fileVersion, unsigned long expectedVersion);

}  // namespace ui_strings
