#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

// Whole-entry access to zip archives: entries are written from memory and
// read back into memory. These classes are the only users of the zip
// library's archive functions.
namespace zip_utils {

// Common base of the reader and the writer: the archive's file name and the
// archive state, which exists exactly while the object is open. Not copyable.
class ZipArchiver {
 public:
  // The library state behind one open archive (defined in the .cpp).
  struct State;

  explicit ZipArchiver(const std::string& filename);
  virtual ~ZipArchiver() = 0;

  ZipArchiver(const ZipArchiver&) = delete;
  ZipArchiver& operator=(const ZipArchiver&) = delete;

  explicit operator bool() const { return state_ != nullptr; }

  State* zip() { return state_.get(); }
  const State* zip() const { return state_.get(); }

  const std::string& filename() const { return filename_; }

  // Releases the archive state (closing whatever it holds); the object is
  // no longer open.
  void clear();

  // false releases the state, true does nothing: the derived constructors
  // pass the result of their open call.
  void setOk(bool ok);

 private:
  std::string filename_;
  std::unique_ptr<State> state_;
};

// Opens an existing archive for reading. Open exactly when the file exists,
// is a regular file (not reached through a symbolic link at its name, and
// opened without blocking: a FIFO there is refused at once) and holds a
// readable zip central directory. "/proc/self/fd/N" names the file open as
// this process's descriptor N (a handle a caller checked), and nothing else. Calls on one
// reader must not overlap in time (the archive and the reader's buffers are
// shared); distinct readers are independent.
class ZipReader : public ZipArchiver {
 public:
  // One extracted entry: a heap buffer (std::malloc) and its size, released
  // on destruction. Move-only; a moved-from owner is empty.
  class EntryBufferOwner {
   public:
    EntryBufferOwner() = default;
    // Takes ownership of a buffer from std::malloc.
    EntryBufferOwner(void* buffer, std::size_t size);
    EntryBufferOwner(EntryBufferOwner&& other) noexcept;
    EntryBufferOwner& operator=(EntryBufferOwner&& other) noexcept;
    EntryBufferOwner(const EntryBufferOwner&) = delete;
    EntryBufferOwner& operator=(const EntryBufferOwner&) = delete;
    ~EntryBufferOwner();

    const void* buffer() const { return buffer_; }
    std::size_t bufferSize() const { return size_; }

   private:
    void* buffer_ = nullptr;
    std::size_t size_ = 0;
  };

  explicit ZipReader(const std::string& filename);
  ~ZipReader() override;

  // The whole entry of that exact name. An empty owner (null, 0) when the
  // reader is not open, the entry is missing, it would be larger than
  // maxSize bytes, its declared compressed size exceeds the file's size or
  // its declared size is impossible for its compressed size (so a forged
  // header costs memory in proportion to the file, not to its claim: at
  // most about 1032 times the file's size), or extraction fails (damaged
  // data, checksum mismatch). Nothing is allocated before these checks. An
  // entry of 0 bytes gives a non-null buffer of size 0.
  EntryBufferOwner readEntry(const std::string& name,
                             std::size_t maxSize = std::numeric_limits<std::size_t>::max()) const;
};

// Creates an archive whose entries are deflated at compression level 1.
//
// Nothing at `filename` changes until finalize() succeeds: entries are
// compressed as they are written and kept in an unnamed scratch file in the
// target's directory (memory stays bounded by one entry, whatever the
// archive's size); finalize() writes the archive to a temporary file in the
// same directory and renames it over the target. A writer destroyed without
// a successful finalize() leaves the target as it was. The writer is open
// exactly when the scratch file could be created, so an unwritable
// directory shows at construction.
class ZipWriter : public ZipArchiver {
 public:
  explicit ZipWriter(const std::string& filename);
  ~ZipWriter() override;

  // Adds an entry named `name` (stored unchanged) holding `size` bytes from
  // `data`. false when the writer is not open or the data could not be
  // compressed or stored (a full disk); the writer stays open.
  bool writeEntry(const std::string& name, const void* data, std::size_t size);

  // Writes the archive (entries in the order written) and replaces the
  // target with it. true on success; false when the writer is not open or
  // writing, flushing or renaming failed, in which case the target is left
  // as it was. The writer is closed afterwards either way.
  bool finalize();

  // Closes the writer without touching the target.
  void discard();

  // Entries written so far.
  std::size_t entryCount() const;
};

}  // namespace zip_utils
