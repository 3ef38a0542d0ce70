#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "ndk/Hash.h"

namespace DD::Image {

// The host's disk cache: one file per hash (16 hex digits) in the cache
// directory the host sets. Inactive without a directory. Readers and
// writers are handed out by open()/create() and given back with
// release()/close(); a writer's file appears whole at close().
class Image_Cache {
 public:
  class Reader {
   public:
    // Reads up to `size` bytes; returns the count read. A failed read
    // clears the cache's read status.
    size_t read(void* buffer, size_t size);
    void release();

   private:
    friend class Image_Cache;
    Reader(Image_Cache& cache, std::FILE* file) : cache_(cache), file_(file) {}
    ~Reader();
    Image_Cache& cache_;
    std::FILE* file_;
  };

  class Writer {
   public:
    // Appends the bytes; a failed write clears the cache's write status.
    void write(const void* data, size_t size);
    void close();

   private:
    friend class Image_Cache;
    Writer(Image_Cache& cache, std::FILE* file, std::string tmpPath, std::string path)
        : cache_(cache), file_(file), tmpPath_(std::move(tmpPath)), path_(std::move(path)) {}
    ~Writer();
    Image_Cache& cache_;
    std::FILE* file_;
    std::string tmpPath_;
    std::string path_;
    bool failed_ = false;
  };

  // Faults the host side can inject, one operation each.
  enum Fault { FailRead = 1, FailWrite = 2, FailOpen = 4, FailCreate = 8 };

  static Image_Cache& mainCache();

  bool is_active() const;
  bool has_file(const Hash& hash) const;
  size_t fileSize(const Hash& hash) const;
  void remove(const Hash& hash);
  // Null when the cache is inactive, the file is missing or cannot open.
  Reader* open(const Hash& hash, bool unused = false);
  // Null when the cache is inactive or the file cannot be made.
  Writer* create(const Hash& hash);
  bool read_status() const { return readStatus_; }
  bool write_status() const { return writeStatus_; }

  // ---- Host side ----
  void setDirectory(const std::string& directory) { directory_ = directory; }
  const std::string& directory() const { return directory_; }
  void setActive(bool on) { active_ = on; }
  void failNext(int faults) { faults_ |= faults; }
  // Flips every byte of the hash's file (same size, wrong content).
  bool corrupt(const Hash& hash);
  std::string pathOf(const Hash& hash) const;
  void resetForHost();

 private:
  bool takeFault(int fault);

  std::string directory_;
  bool active_ = true;
  int faults_ = 0;
  bool readStatus_ = true;
  bool writeStatus_ = true;
};

}  // namespace DD::Image
