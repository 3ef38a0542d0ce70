/*
 * Writes and reads the clip-analysis archive. Saver turns the header and each frame's features
 * into byte buffers at fixed offsets and passes them to a ZipWriter as named entries; Loader
 * fetches an entry by the same name, validates it and rebuilds the values. makeFrameEntryName is
 * shared by both sides, so a change to it makes existing entries unfindable. The writer reports
 * failure by returning false, whereas the reader throws LoadingException. A Saver needs finalize()
 * after its last entry for the file to appear at its path.
 */
#include "tracking/precalc/analysis_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>
#include <type_traits>

#include "tracking/precalc/zip_utils.h"

// readAt and writeAt copy bytes without swapping them, so a big-endian build has to stop here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the analysis file is little-endian and is read and written natively");

namespace ot::precalc {

namespace {

const char* const kOpenFailed = "failed to open the file";
const char* const kCorrupted = "file is corrupted or has a wrong version";
const char* const kNoFrame = "there is no precalculated data for that frame";

// Entries larger than these are not analysis data: a frame entry holds its
// header and at most MAX_FRAME_RECORDS records (1.4 MB). The reader refuses
// them before allocating anything.
constexpr std::size_t kMaxHeaderEntry = 4096;
// 32 + 28 * 50000 = 1,400,032 bytes.
constexpr std::size_t kMaxFrameEntry =
    details::FRAME_HEADER_SIZE + details::RECORD_SIZE * details::MAX_FRAME_RECORDS;

// The file's record as FeatureInfo lays it out in memory (little-endian
// hosts read records by one copy).
static_assert(std::is_trivially_copyable_v<FeatureInfo>);
// FlowQuality's own offsets add to its start at 16: flowError lies at 16 + 4 = 20 and tracked at
// 16 + 8 = 24, the offsets doSave writes.
static_assert(offsetof(FeatureInfo, id) == 0 && offsetof(FeatureInfo, x) == 4 &&
              offsetof(FeatureInfo, y) == 8 && offsetof(FeatureInfo, quality) == 12 &&
              offsetof(FeatureInfo, flowQuality) == 16 &&
              offsetof(FlowQuality, forwardBackwardDistance) == 0 &&
              offsetof(FlowQuality, flowError) == 4 && offsetof(FlowQuality, tracked) == 8);

template <typename T>
T readAt(const unsigned char* bytes, std::size_t offset) {
  // memcpy rather than a pointer cast, because a record may start at an address not aligned for T.
  // Nothing checks the offset here; callers verify the entry's size first.
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

template <typename T>
void writeAt(unsigned char* bytes, std::size_t offset, T value) {
  std::memcpy(bytes + offset, &value, sizeof(T));
}

// Magic, then version, of a header at the start of `bytes`.
void checkMagicAndVersion(const unsigned char* bytes) {
  // Reads 16 bytes, which both callers have made sure exist. The magic comes first so that a
  // foreign entry is reported as corrupted instead of with a meaningless version number.
  if (readAt<std::uint64_t>(bytes, 0) != details::PRECALC_MAGIC)
    throw LoadingException(kCorrupted);
  const auto version = readAt<std::uint64_t>(bytes, 8);
  if (version != details::PRECALC_VERSION)
    throw LoadingException(ui_strings::precalcWrongVersionError(
        static_cast<unsigned long>(version),
        static_cast<unsigned long>(details::PRECALC_VERSION)));
}

// Equal ids and an empty list count as ascending.
bool idsAscending(const std::vector<FeatureInfo>& features) {
  return std::is_sorted(features.begin(), features.end(),
                        [](const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; });
}

}  // namespace

bool operator==(const Info& a, const Info& b) {
  return a.width == b.width && a.height == b.height && a.firstFrame == b.firstFrame &&
         a.lastFrame == b.lastFrame;
}

std::string makeString(const Info& info) {
  return "Image format: " + std::to_string(info.width) + "x" + std::to_string(info.height) +
         "\nFrame range: [" + std::to_string(info.firstFrame) + ", " +
         std::to_string(info.lastFrame) + "]";
}

LoadingException::~LoadingException() = default;
CalculationException::~CalculationException() = default;

namespace details {

const char* const PRECALC_HEADER_NAME = "HEADER";

MainHeader::MainHeader(const Info& info)
    : magic(PRECALC_MAGIC),
      version(PRECALC_VERSION),
      width(info.width),
      height(info.height),
      firstFrame(info.firstFrame),
      lastFrame(info.lastFrame) {}

// In each initializer the name outside the parentheses is the member and the one inside is the
// parameter.
FrameHeader::FrameHeader(std::uint64_t dataOffset, std::uint64_t dataSize)
    : magic(PRECALC_MAGIC), version(PRECALC_VERSION), dataOffset(dataOffset), dataSize(dataSize) {}

std::string makeFrameEntryName(double frame, bool forward) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  // 17 significant digits already tell any two doubles apart, so different frames get different
  // names. The classic locale keeps out digit grouping and decimal commas: 1000 stays "1000",
  // never "1,000".
  stream << std::setprecision(19) << frame;
  if (!forward) stream << "_backward";
  return stream.str();
}

Saver::Saver(const std::string& path) : writer_(std::make_unique<zip_utils::ZipWriter>(path)) {}

// Defined here because destroying the unique_ptr needs the complete ZipWriter, which the header
// only declares.
Saver::~Saver() = default;

bool Saver::saveInfo(const Info& info) {
  if (!*writer_) return false;
  const MainHeader header(info);
  unsigned char bytes[MAIN_HEADER_SIZE];
  // Four 8-byte and two 4-byte fields fill all 40 bytes, so nothing in the uninitialised array is
  // left unset.
  writeAt(bytes, 0, header.magic);
  writeAt(bytes, 8, header.version);
  writeAt(bytes, 16, header.width);
  writeAt(bytes, 24, header.height);
  writeAt(bytes, 32, header.firstFrame);
  writeAt(bytes, 36, header.lastFrame);
  return writer_->writeEntry(PRECALC_HEADER_NAME, bytes, sizeof(bytes));
}

bool Saver::save(double frame, const std::vector<FeatureInfo>& features, bool forward) {
  if (!*writer_) return false;
  const std::string name = makeFrameEntryName(frame, forward);
  // Lists already in order are written without a copy.
  if (idsAscending(features)) return doSave(name, features);
  std::vector<FeatureInfo> sorted(features);
  std::sort(sorted.begin(), sorted.end(),
            [](const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; });
  return doSave(name, sorted);
}

// Expects ascending ids and a usable writer; save() ensures both. Two features make 32 + 56 = 88
// bytes, with the second record at 60.
bool Saver::doSave(const std::string& name, const std::vector<FeatureInfo>& features) {
  const std::size_t dataSize = RECORD_SIZE * features.size();
  try {
    // assign() zeroes the reused buffer, which clears bytes of the previous entry and gives each
    // record its zero padding.
    buffer_.assign(FRAME_HEADER_SIZE + dataSize, 0);
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported like a failed write.
    return false;
  }
  unsigned char* bytes = buffer_.data();
  const FrameHeader header(FRAME_HEADER_SIZE, dataSize);
  writeAt(bytes, 0, header.magic);
  writeAt(bytes, 8, header.version);
  writeAt(bytes, 16, header.dataOffset);
  writeAt(bytes, 24, header.dataSize);
  unsigned char* record = bytes + FRAME_HEADER_SIZE;
  for (const FeatureInfo& feature : features) {
    writeAt(record, 0, feature.id);
    writeAt(record, 4, feature.x);
    writeAt(record, 8, feature.y);
    writeAt(record, 12, feature.quality);
    writeAt(record, 16, feature.flowQuality.forwardBackwardDistance);
    writeAt(record, 20, feature.flowQuality.flowError);
    record[24] = feature.flowQuality.tracked ? 1 : 0;  // 25..27 stay zero
    record += RECORD_SIZE;
  }
  return writer_->writeEntry(name, bytes, buffer_.size());
}

bool Saver::finalize() { return writer_->finalize(); }

void Saver::discard() { writer_->discard(); }

}  // namespace details

Loader::Loader(const std::string& path) : reader_(std::make_unique<zip_utils::ZipReader>(path)) {}

Loader::~Loader() = default;

Info Loader::loadInfo() const {
  if (!*reader_) throw LoadingException(kOpenFailed);
  const auto entry = reader_->readEntry(details::PRECALC_HEADER_NAME, kMaxHeaderEntry);
  // The exact size also guarantees that the fixed-offset reads below stay inside the entry.
  if (entry.bufferSize() != details::MAIN_HEADER_SIZE) throw LoadingException(kCorrupted);
  const auto* bytes = static_cast<const unsigned char*>(entry.buffer());
  checkMagicAndVersion(bytes);
  Info info(readAt<std::uint64_t>(bytes, 16), readAt<std::uint64_t>(bytes, 24),
            readAt<std::int32_t>(bytes, 32), readAt<std::int32_t>(bytes, 36));
  // No analysis has an empty range; callers loop over it.
  if (info.firstFrame > info.lastFrame) throw LoadingException(kCorrupted);
  return info;
}

std::vector<FeatureInfo> Loader::load(double frame, bool forward) const {
  if (!*reader_) throw LoadingException(kOpenFailed);
  const auto entry =
      reader_->readEntry(details::makeFrameEntryName(frame, forward), kMaxFrameEntry);
  if (!entry.buffer()) throw LoadingException(kNoFrame);
  const std::size_t size = entry.bufferSize();
  // Must precede the header reads, which reach up to byte 32.
  if (size < details::FRAME_HEADER_SIZE) throw LoadingException(kCorrupted);
  const auto* bytes = static_cast<const unsigned char*>(entry.buffer());
  checkMagicAndVersion(bytes);
  const auto dataOffset = readAt<std::uint64_t>(bytes, 16);
  const auto dataSize = readAt<std::uint64_t>(bytes, 24);
  // The order matters: once dataOffset <= size holds, size - dataOffset cannot wrap, whereas
  // dataOffset + dataSize could overflow. For size 88 and offset 32, a dataSize of 56 fits and 84
  // is refused.
  if (dataSize % details::RECORD_SIZE != 0 || dataOffset > size || dataSize > size - dataOffset)
    throw LoadingException(kCorrupted);

  // The checks above limit count to what the entry really contains, so a damaged dataSize cannot
  // cause a huge allocation.
  const std::size_t count = static_cast<std::size_t>(dataSize / details::RECORD_SIZE);
  std::vector<FeatureInfo> features(count);
  // Follows the stored offset, not the 32 that Saver writes.
  const unsigned char* record = bytes + dataOffset;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  {
    // The record in memory is the file's: one copy, then the flag made a
    // bool and the padding cleared, as the field-wise read below leaves them.
    if (count > 0)
      std::memcpy(static_cast<void*>(features.data()), record, count * details::RECORD_SIZE);
    for (std::size_t i = 0; i < count; ++i) {
      FlowQuality& quality = features[i].flowQuality;
      // Tests the raw byte, not the copied bool: a bool holding a byte other than 0 or 1 must not
      // be read. Any nonzero byte becomes true.
      quality.tracked = record[i * details::RECORD_SIZE + 24] != 0;
      quality.padding[0] = quality.padding[1] = quality.padding[2] = 0;
    }
    return features;
  }
#endif
  for (FeatureInfo& feature : features) {
    feature.id = readAt<std::uint32_t>(record, 0);
    feature.x = readAt<float>(record, 4);
    feature.y = readAt<float>(record, 8);
    feature.quality = readAt<float>(record, 12);
    feature.flowQuality.forwardBackwardDistance = readAt<float>(record, 16);
    feature.flowQuality.flowError = readAt<float>(record, 20);
    feature.flowQuality.tracked = record[24] != 0;
    record += details::RECORD_SIZE;
  }
  return features;
}

}  // namespace ot::precalc

namespace ui_strings {

std::string precalcWrongVersionError(unsigned long fileVersion, unsigned long expectedVersion) {
  return "the analysis version (" + std::to_string(fileVersion) +
         ") doesn't match the expected version (" + std::to_string(expectedVersion) + ")";
}

}  // namespace ui_strings
