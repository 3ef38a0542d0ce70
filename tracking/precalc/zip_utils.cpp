#include "tracking/precalc/zip_utils.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace zip_utils {

namespace {

// Upper bound of deflate's expansion ratio (a run of zeros): any entry whose
// declared size exceeds this many times its compressed size is forged.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint64_t kRatioSlack = 4096;

// Output chunk of the entry compressor.
constexpr std::size_t kDeflateChunk = 256 * 1024;

// One entry of the writer, compressed into the scratch file.
struct SpilledEntry {
  std::string name;
  std::uint64_t offset = 0;          // of the deflate stream in the scratch file
  std::uint64_t compressedSize = 0;  // bytes of raw deflate data
  std::uint64_t size = 0;            // uncompressed bytes
  std::uint32_t crc = 0;
};

bool writeAll(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

// A unique file next to `target` ("<target>.XXXXXX"), opened for reading and
// writing; -1 on failure. The name is written to `path`.
int makeSiblingFile(const std::string& target, std::string& path) {
  std::vector<char> name(target.begin(), target.end());
  static const char kSuffix[] = ".XXXXXX";
  name.insert(name.end(), kSuffix, kSuffix + sizeof(kSuffix));  // with the terminating 0
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) path.assign(name.data());
  return fd;
}

// Largest raw deflate stream of an entry of `size` bytes that the whole-buffer
// path takes on: stored blocks cost 5 bytes per 65535, and encoders add at most
// a few empty blocks. Anything larger (a forged compressed size among them)
// goes through the streamed path, which reads no more than the stream holds.
std::uint64_t maxDeflatedSize(std::uint64_t size) {
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / 2;
  return size < kLimit ? size + size / 8192 + 1024 : kLimit;
}

// Reads every byte of an opened entry into `out`; true when exactly `size`
// bytes came and the entry ended there.
bool readExactly(zip_file_t* file, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const zip_int64_t got = zip_fread(file, out + done, size - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  // Reading past the end makes the library compare the checksum of a
  // decompressed entry; either way the entry must end exactly here.
  unsigned char extra;
  return zip_fread(file, &extra, 1) == 0;
}

// The entry through the zip library's own decompression (stored entries,
// other methods, sizes the whole-buffer path does not take on).
bool readStreamed(zip_t* archive, zip_uint64_t index, std::size_t size, unsigned char* out) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return false;
  const bool ok = readExactly(file, out, size);
  zip_fclose(file);
  return ok;
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A deflated entry read as its raw stream and inflated in one call, which
// is several times quicker than zlib's streaming inflate on buffers of a
// few hundred kilobytes. The output must be exactly the declared size (the
// decompressor refuses to write past it and reports a short stream), and
// its CRC-32 must match the directory's.
bool inflateWhole(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat, unsigned char* out,
                  std::vector<unsigned char>& compressed,
                  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter>& decompressor) {
  const auto compressedSize = static_cast<std::size_t>(stat.comp_size);
  compressed.resize(std::max<std::size_t>(compressedSize, 1));
  zip_file_t* file = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
  if (!file) return false;
  const bool read = readExactly(file, compressed.data(), compressedSize);
  zip_fclose(file);
  if (!read) return false;

  if (!decompressor) decompressor.reset(libdeflate_alloc_decompressor());
  if (!decompressor) return false;
  const auto size = static_cast<std::size_t>(stat.size);
  if (libdeflate_deflate_decompress(decompressor.get(), compressed.data(), compressedSize, out,
                                    size, nullptr) != LIBDEFLATE_SUCCESS)
    return false;
  return libdeflate_crc32(0, out, size) == stat.crc;
}
}  // namespace

struct ZipArchiver::State {
  // Reader: the open archive and the size of the file it was opened from.
  zip_t* archive = nullptr;
  std::uint64_t fileSize = 0;
  // Reader: the raw stream of the last whole-buffer entry and the
  // decompressor, kept for the next entry (a reader serves one call at a
  // time, as its archive does).
  mutable std::vector<unsigned char> compressed;
  mutable std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor{nullptr};

  // Writer: the unnamed scratch file holding the compressed entries.
  int spillFd = -1;
  std::uint64_t spillSize = 0;
  std::vector<SpilledEntry> entries;
  std::time_t mtime = 0;
  std::vector<unsigned char> chunk;

  ~State() {
    if (archive) zip_discard(archive);
    if (spillFd >= 0) ::close(spillFd);
  }
};

ZipArchiver::ZipArchiver(const std::string& filename)
    : filename_(filename), state_(std::make_unique<State>()) {}

ZipArchiver::~ZipArchiver() = default;

void ZipArchiver::clear() { state_.reset(); }

void ZipArchiver::setOk(bool ok) {
  if (!ok) clear();
}

// ---------------------------------------------------------------------------

ZipReader::EntryBufferOwner::EntryBufferOwner(void* buffer, std::size_t size)
    : buffer_(buffer), size_(buffer ? size : 0) {}

ZipReader::EntryBufferOwner::EntryBufferOwner(EntryBufferOwner&& other) noexcept
    : buffer_(other.buffer_), size_(other.size_) {
  other.buffer_ = nullptr;
  other.size_ = 0;
}

ZipReader::EntryBufferOwner& ZipReader::EntryBufferOwner::operator=(
    EntryBufferOwner&& other) noexcept {
  if (this != &other) {
    std::free(buffer_);
    buffer_ = other.buffer_;
    size_ = other.size_;
    other.buffer_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

ZipReader::EntryBufferOwner::~EntryBufferOwner() { std::free(buffer_); }

namespace {

// The descriptor N of "/proc/self/fd/N", or -1 for any other path.
int ownDescriptorNamed(const std::string& path) {
  const std::string prefix = "/proc/self/fd/";
  if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size() || path.size() > prefix.size() + 9)
    return -1;
  int fd = 0;
  for (std::size_t i = prefix.size(); i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return -1;
    fd = fd * 10 + (path[i] - '0');
  }
  return fd;
}

// `filename` opened to be read as an archive: without following a link at
// its name and without blocking (a FIFO put there holds nothing up), and
// only a regular file; "/proc/self/fd/N" only while it is the file open as
// this process's descriptor N. The descriptor, blocking again, or -1.
int openArchive(const std::string& filename, struct stat& info) {
  const int own = ownDescriptorNamed(filename);
  const int fd = ::open(filename.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | (own >= 0 ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat held {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const bool theOwn = own < 0 || (::fstat(own, &held) == 0 && held.st_dev == info.st_dev &&
                                  held.st_ino == info.st_ino);
  const int flags = ::fcntl(fd, F_GETFL);
  if (!regular || !theOwn || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ZipReader::ZipReader(const std::string& filename) : ZipArchiver(filename) {
  // The archive is read from the descriptor whose size is taken, so that
  // the size belongs to the very file the entries come from.
  struct stat info {};
  const int fd = openArchive(filename, info);
  if (fd < 0) {
    setOk(false);
    return;
  }
  int error = 0;
  zip_t* archive = zip_fdopen(fd, 0, &error);  // read-only; owns fd from here on success
  if (!archive) {
    ::close(fd);
    setOk(false);
    return;
  }
  zip()->archive = archive;
  zip()->fileSize = static_cast<std::uint64_t>(info.st_size);
}

ZipReader::~ZipReader() = default;  // the state closes the archive

ZipReader::EntryBufferOwner ZipReader::readEntry(const std::string& name,
                                                 std::size_t maxSize) const {
  if (!*this) return {};
  zip_t* archive = zip()->archive;
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  if (index < 0) return {};
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return {};
  const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
  if ((stat.valid & needed) != needed) return {};
  if (stat.size > maxSize || stat.size > std::numeric_limits<std::size_t>::max() - 1) return {};
  // The zip library takes the directory's compressed size as it stands; a
  // stream longer than the whole file is forged, and the ratio test below
  // would otherwise trust it.
  if (stat.comp_size > zip()->fileSize) return {};
  if (stat.comp_method == ZIP_CM_STORE) {
    if (stat.size != stat.comp_size) return {};
  } else if (stat.comp_size < (std::numeric_limits<std::uint64_t>::max() - kRatioSlack) /
                                  kMaxDeflateRatio &&
             stat.size > stat.comp_size * kMaxDeflateRatio + kRatioSlack) {
    return {};
  }

  const auto size = static_cast<std::size_t>(stat.size);
  EntryBufferOwner owner(std::malloc(std::max<std::size_t>(size, 1)), size);
  if (!owner.buffer()) return {};
  auto* out = static_cast<unsigned char*>(const_cast<void*>(owner.buffer()));
  const zip_uint64_t uncompressed = ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
  const bool whole =
      stat.comp_method == ZIP_CM_DEFLATE && (stat.valid & uncompressed) == uncompressed &&
      stat.encryption_method == ZIP_EM_NONE && stat.comp_size <= maxDeflatedSize(stat.size);
  const bool ok = whole ? inflateWhole(archive, static_cast<zip_uint64_t>(index), stat, out,
                                       zip()->compressed, zip()->decompressor)
                        : readStreamed(archive, static_cast<zip_uint64_t>(index), size, out);
  if (!ok) return {};
  return owner;
}

// ---------------------------------------------------------------------------

namespace {

// The zip library's source over one compressed entry of the scratch file.
// It presents the data as already deflated, with its size and checksum, so
// the archive takes the bytes as they are instead of compressing again.
struct EntrySource {
  const SpilledEntry* entry;
  int fd;
  std::time_t mtime;
  std::uint64_t position = 0;
  zip_error_t error;
};

zip_int64_t entrySourceCallback(void* userdata, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
  auto* source = static_cast<EntrySource*>(userdata);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t left = source->entry->compressedSize - source->position;
      const std::uint64_t wanted = std::min<std::uint64_t>(length, left);
      std::uint64_t done = 0;
      while (done < wanted) {
        const ssize_t got =
            ::pread(source->fd, static_cast<unsigned char*>(data) + done, wanted - done,
                    static_cast<off_t>(source->entry->offset + source->position + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          zip_error_set(&source->error, ZIP_ER_READ, errno);
          return -1;
        }
        done += static_cast<std::uint64_t>(got);
      }
      source->position += done;
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
      if (!stat) return -1;
      zip_stat_init(stat);
      stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                    ZIP_STAT_MTIME;
      stat->size = source->entry->size;
      stat->comp_size = source->entry->compressedSize;
      stat->comp_method = ZIP_CM_DEFLATE;
      stat->crc = source->entry->crc;
      stat->mtime = source->mtime;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The zip library removes the file of an archive without entries instead of
// writing one; an empty archive is its end-of-central-directory record only.
bool writeEmptyArchive(const std::string& target) {
  static const unsigned char kEmpty[22] = {'P', 'K', 5, 6};
  std::string tempPath;
  const int fd = makeSiblingFile(target, tempPath);
  if (fd < 0) return false;
  bool ok = writeAll(fd, kEmpty, sizeof(kEmpty), 0);
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = std::rename(tempPath.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(tempPath.c_str());
  return ok;
}

}  // namespace

ZipWriter::ZipWriter(const std::string& filename) : ZipArchiver(filename) {
  // A directory at the target could never be replaced by the archive; say
  // so now rather than after every entry has been written.
  struct stat target;
  if (::stat(filename.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    setOk(false);
    return;
  }
  std::string spillPath;
  const int fd = makeSiblingFile(filename, spillPath);
  if (fd >= 0) {
    // Unnamed from now on: it disappears with the writer, even after a crash.
    ::unlink(spillPath.c_str());
    zip()->spillFd = fd;
    zip()->mtime = std::time(nullptr);
  }
  setOk(fd >= 0);
}

ZipWriter::~ZipWriter() = default;  // without finalize() the target stays as it was

std::size_t ZipWriter::entryCount() const { return *this ? zip()->entries.size() : 0; }

bool ZipWriter::writeEntry(const std::string& name, const void* data, std::size_t size) {
  if (!*this) return false;
  if (name.empty() || name.size() > 0xFFFF || (size > 0 && !data)) return false;
  State& state = *zip();
  try {
    state.chunk.resize(kDeflateChunk);
  } catch (const std::bad_alloc&) {
    return false;
  }

  z_stream stream{};
  // Raw deflate (no zlib header), level 1, the library's default window and
  // memory settings.
  if (deflateInit2(&stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  SpilledEntry entry;
  entry.name = name;
  entry.offset = state.spillSize;
  entry.size = size;
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t left = size;
  bool ok = true;
  int flush = Z_NO_FLUSH;
  do {
    // zlib counts in 32-bit units: feed at most 1 GiB at a time.
    if (stream.avail_in == 0 && left > 0) {
      const auto step = static_cast<uInt>(std::min<std::size_t>(left, std::size_t(1) << 30));
      crc = crc32(crc, in, step);
      stream.next_in = const_cast<Bytef*>(in);
      stream.avail_in = step;
      in += step;
      left -= step;
    }
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_out = state.chunk.data();
    stream.avail_out = static_cast<uInt>(state.chunk.size());
    const int rc = deflate(&stream, flush);
    if (rc == Z_STREAM_ERROR) {
      ok = false;
      break;
    }
    const std::size_t produced = state.chunk.size() - stream.avail_out;
    if (!writeAll(state.spillFd, state.chunk.data(), produced,
                  entry.offset + entry.compressedSize)) {
      ok = false;
      break;
    }
    entry.compressedSize += produced;
    if (rc == Z_STREAM_END) break;
  } while (true);
  deflateEnd(&stream);
  if (!ok) return false;
  entry.crc = static_cast<std::uint32_t>(crc);
  try {
    state.entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return false;
  }
  state.spillSize += state.entries.back().compressedSize;
  return true;
}

bool ZipWriter::finalize() {
  if (!*this) return false;
  State& state = *zip();
  if (state.entries.empty()) {
    const bool ok = writeEmptyArchive(filename());
    clear();
    return ok;
  }
  int error = 0;
  // The library writes into a temporary file beside the target and renames
  // it over the target only when the whole archive has been written.
  zip_t* archive = zip_open(filename().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) {
    clear();
    return false;
  }
  bool ok = true;
  for (const SpilledEntry& entry : state.entries) {
    auto* source = new (std::nothrow) EntrySource{&entry, state.spillFd, state.mtime, 0, {}};
    if (!source) {
      ok = false;
      break;
    }
    zip_error_init(&source->error);
    zip_source_t* zipSource = zip_source_function(archive, entrySourceCallback, source);
    if (!zipSource) {
      zip_error_fini(&source->error);
      delete source;
      ok = false;
      break;
    }
    const zip_int64_t index =
        zip_file_add(archive, entry.name.c_str(), zipSource, ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(zipSource);
      ok = false;
      break;
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) !=
        0) {
      ok = false;
      break;
    }
  }
  if (ok) {
    ok = zip_close(archive) == 0;
    if (!ok) zip_discard(archive);
  } else {
    zip_discard(archive);
  }
  clear();
  return ok;
}

void ZipWriter::discard() { clear(); }

}  // namespace zip_utils
