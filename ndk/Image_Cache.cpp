/*
 * Keeps cached data on disk, one file per hash, and hands out heap-allocated readers and writers
 * that report back into their cache. Data goes through a temporary file that takes its final name
 * when the writer closes without an error, so lookups by hash do not find a file still being
 * written. Faults set with failNext() are used up by the operations they name. Readers share one
 * read status and writers one write status, and a successful open() or create() sets its own back
 * to true.
 */
#include "ndk/Image_Cache.h"

#include <cinttypes>
#include <filesystem>
#include <vector>

namespace DD::Image {

namespace fs = std::filesystem;

Image_Cache& Image_Cache::mainCache() {
  static Image_Cache cache;
  return cache;
}

// Clears the bit as it reports it, so one injected fault fails one operation and the next goes
// through.
bool Image_Cache::takeFault(int fault) {
  if (!(faults_ & fault)) return false;
  faults_ &= ~fault;
  return true;
}

std::string Image_Cache::pathOf(const Hash& hash) const {
  // Sixteen hex digits and the terminating null: a hash of 0x1a2b becomes 0000000000001a2b.
  char name[17];
  std::snprintf(name, sizeof(name), "%016" PRIx64, hash.value());
  return (fs::path(directory_) / name).string();
}

bool Image_Cache::is_active() const { return active_ && !directory_.empty(); }

bool Image_Cache::has_file(const Hash& hash) const {
  std::error_code ec;
  return is_active() && fs::is_regular_file(pathOf(hash), ec);
}

size_t Image_Cache::fileSize(const Hash& hash) const {
  std::error_code ec;
  if (!is_active()) return 0;
  const auto n = fs::file_size(pathOf(hash), ec);
  return ec ? 0 : static_cast<size_t>(n);
}

void Image_Cache::remove(const Hash& hash) {
  std::error_code ec;
  if (is_active()) fs::remove(pathOf(hash), ec);
}

Image_Cache::Reader* Image_Cache::open(const Hash& hash, bool) {
  // An inactive cache returns before takeFault(), so the fault stays pending.
  if (!is_active() || takeFault(FailOpen)) return nullptr;
  std::FILE* f = std::fopen(pathOf(hash).c_str(), "rb");
  if (!f) return nullptr;
  readStatus_ = true;
  return new Reader(*this, f);
}

Image_Cache::Writer* Image_Cache::create(const Hash& hash) {
  if (!is_active() || takeFault(FailCreate)) return nullptr;
  std::error_code ec;
  fs::create_directories(directory_, ec);
  const std::string path = pathOf(hash);
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return nullptr;
  writeStatus_ = true;
  return new Writer(*this, f, tmp, path);
}

bool Image_Cache::corrupt(const Hash& hash) {
  const std::string path = pathOf(hash);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  // The whole content is held in memory first, because opening with "wb" below truncates the file.
  std::vector<unsigned char> bytes;
  unsigned char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  for (auto& b : bytes) b = static_cast<unsigned char>(~b);
  f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  return ok;
}

void Image_Cache::resetForHost() {
  active_ = true;
  faults_ = 0;
  readStatus_ = writeStatus_ = true;
}

size_t Image_Cache::Reader::read(void* buffer, size_t size) {
  if (cache_.takeFault(FailRead)) {
    cache_.readStatus_ = false;
    return 0;
  }
  const size_t n = std::fread(buffer, 1, size, file_);
  // A short count at the end of the file is no error and leaves the status alone.
  if (std::ferror(file_)) cache_.readStatus_ = false;
  return n;
}

void Image_Cache::Reader::release() { delete this; }

Image_Cache::Reader::~Reader() { std::fclose(file_); }

void Image_Cache::Writer::write(const void* data, size_t size) {
  if (cache_.takeFault(FailWrite) || std::fwrite(data, 1, size, file_) != size) {
    cache_.writeStatus_ = false;
    failed_ = true;
  }
}

void Image_Cache::Writer::close() { delete this; }

Image_Cache::Writer::~Writer() {
  // fclose() flushes what stdio still buffers, so a full disk may show only here, and the result
  // must be known before the rename.
  const bool flushed = std::fclose(file_) == 0;
  std::error_code ec;
  if (failed_ || !flushed) {
    if (!flushed) cache_.writeStatus_ = false;
    fs::remove(tmpPath_, ec);  // a failed write leaves no partial file
    return;
  }
  fs::rename(tmpPath_, path_, ec);
  if (ec) cache_.writeStatus_ = false;
}

}  // namespace DD::Image
