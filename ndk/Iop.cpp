/*
 * Renders images by pulling them through a graph of ops: request() records and clips an area and
 * passes it upstream, then pixels come a row at a time from engine() or a plane at a time from
 * fetchPlane(). Row::get() and fetchPlane() validate an op before reading its data box and put
 * zeros outside that box. Row makes a float buffer per channel when it is first needed, while
 * ImagePlane holds a shared buffer and swaps it for a fresh one before writing if it cannot write
 * in place. Where an op has no image input, the defaults fall back on a black image kept per
 * frame.
 */
#include "ndk/Iop.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ndk/ConvertibleToIop.h"
#include "ndk/Node.h"
#include "ndk/detail/interleave.h"

namespace DD::Image {
namespace {

// Disjoint boxes give an empty box, not a reversed one: x spans 0..10 and 20..30 meet as x 20 and
// r 10, and r is then raised to 20. Callers can subtract the edges without getting a negative
// size.
Box intersect(const Box& a, const Box& b) {
  Box c(std::max(a.x, b.x), std::max(a.y, b.y), std::min(a.r, b.r), std::min(a.t, b.t));
  if (c.r < c.x) c.r = c.x;
  if (c.t < c.y) c.t = c.y;
  return c;
}

bool isEmpty(const Box& b) { return b.r <= b.x || b.t <= b.y; }

// One mutex guards both the default format and the map of black ops. It is not recursive, so code
// holding it must not call ndk::defaultFormat().
std::mutex& defaultsMutex() {
  static std::mutex m;
  return m;
}

Format& defaultFormatStorage() {
  static Format f(640, 480);
  return f;
}

// The black image of the default inputs: every channel zero, in the
// default format.
class BlackIop : public Iop {
 public:
  // Runs while default_input() holds the defaults mutex, so the format is read later, in append()
  // and _validate(), and not here.
  explicit BlackIop(const OutputContext& context) : Iop(nullptr) {
    setOutputContextForHost(context);
  }
  const char* Class() const override { return "Black"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void append(Hash& hash) override {
    // Hashing the format makes the op's hash follow a change of the default format.
    const Format f = ndk::defaultFormat();
    hash.append(f.x());
    hash.append(f.y());
    hash.append(f.r());
    hash.append(f.t());
  }
  void _validate(bool) override {
    info().format(ndk::defaultFormat());
    info().channels(Mask_RGBA);
  }
  void engine(int, int x, int r, const ChannelSet& channels, Row& row) override {
    row.erase(channels, x, r);
  }

 protected:
  void _request(int, int, int, int, ChannelSet, int) override {}
};

}  // namespace

// ---- Row ----

Row::Row(int x, int r) : x_(x), r_(std::max(x, r)) {}

Row::~Row() = default;

// Moves the row to a new span and keeps the buffers if they are long enough. Contents are not
// shifted: after going from [0, 100) to [10, 50), the float that was x 0 is read as x 10, so the
// span must be written again before it is read.
void Row::range(int x, int r) {
  r = std::max(x, r);
  if (r - x > cap_)
    for (auto& d : data_) d.reset();
  x_ = x;
  r_ = r;
}

// Returns the channel's buffer, made zeroed on first use; channel numbers out of range share slot
// 0. Every buffer held has exactly cap_ floats, which lets range() test one number for all of
// them.
float* Row::base(Channel c) const {
  const int n = std::max(1, r_ - x_);
  auto& d = data_[c < 0 || c > Chan_Last ? 0 : c];
  if (!d) {
    if (n > cap_) {
      // Raising cap_ would make the shorter buffers of other channels look long enough, so they
      // are dropped first and their contents are lost.
      for (auto& other : data_) other.reset();
      const_cast<Row*>(this)->cap_ = n;
    }
    d.reset(new float[static_cast<size_t>(cap_)]());
  }
  // Indexed by x: element x lives at offset x - x_.
  return d.get() - x_;
}

float* Row::writable(Channel c) {
  if (c == Chan_Black) {
    float* b = base(Chan_Black);
    std::fill(b + x_, b + r_, 0.0f);  // the black channel is always zero
    return b;
  }
  return base(c);
}

// Reading can allocate or refill a buffer although the row is const, so two threads must not read
// one row at the same time. Channels outside the known range read as zero.
const float* Row::operator[](Channel c) const {
  if (c <= Chan_Black || c > Chan_Last) {
    float* b = base(Chan_Black);
    std::fill(b + x_, b + r_, 0.0f);
    return b;
  }
  return base(c);
}

void Row::erase(const ChannelSet& channels, int x, int r) {
  x = std::max(x, x_);
  r = std::min(r, r_);
  if (r <= x) return;
  for (Channel c : channels) {
    float* p = writable(c);
    std::fill(p + x, p + r, 0.0f);
  }
}

void Row::copy(const Row& from, const ChannelSet& channels, int x, int r) {
  // Narrows the span to what the request and both rows have in common; outside it the target keeps
  // its values.
  x = std::max({x, x_, from.x_});
  r = std::min({r, r_, from.r_});
  if (r <= x) return;
  for (Channel c : channels) {
    const float* s = from[c];
    float* d = writable(c);
    // The pointers are equal when a row is copied onto itself, and memcpy() does not allow
    // overlapping ranges.
    if (s != d) std::memcpy(d + x, s + x, sizeof(float) * static_cast<size_t>(r - x));
  }
}

// Zeroes what lies outside the input's data box and asks engine() for the rest. For [0, 100) and a
// box spanning 10..80 it erases [0, 10) and [80, 100) and calls engine() for [10, 80). If the box
// lies wholly to one side, one of the erases covers the whole span and engine() is not called.
void Row::get(Iop& iop, int y, int x, int r, const ChannelSet& channels) {
  x = std::max(x, x_);
  r = std::min(r, r_);
  if (r <= x || channels.empty()) return;
  if (!iop.valid()) iop.validate(true);
  const Box& box = iop.info().box();
  if (y < box.y || y >= box.t) {
    erase(channels, x, r);
    return;
  }
  const int cx = std::max(x, box.x);
  const int cr = std::min(r, box.r);
  if (cx > x) erase(channels, x, std::min(cx, r));
  if (cr < r) erase(channels, std::max(cr, x), r);
  if (cr > cx) iop.engine(y, cx, cr, channels, *this);
}

// ---- ImagePlane ----

namespace {

// Pixel memory of planes given back, kept for the next planes of the same
// size, as a host's memory manager keeps its pool: a render reading many
// frames of one format then reuses the same few blocks instead of having
// fresh pages mapped and faulted in for every plane. Bounded in count and
// bytes; what does not fit is freed.
class PlaneMemoryPool {
 public:
  // Zeroed pixels when `zero`, else of unspecified values.
  std::unique_ptr<float[]> take(size_t size, bool zero) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Sizes must match exactly, since the size noted with a block is also what was added to
      // bytes_ for it.
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->second == size) {
          std::unique_ptr<float[]> data = std::move(it->first);
          bytes_ -= size * sizeof(float);
          free_.erase(it);
          if (zero) std::memset(data.get(), 0, size * sizeof(float));
          return data;
        }
    }
    if (zero) return std::unique_ptr<float[]>(new float[std::max<size_t>(size, 1)]());
    return std::unique_ptr<float[]>(new float[std::max<size_t>(size, 1)]);
  }

  // Takes ownership in every case: a block that is not kept is freed when `data` goes out of
  // scope.
  void give(std::unique_ptr<float[]> data, size_t size) {
    // Small planes come cheaply from the heap; only large ones are kept.
    if (!data || size * sizeof(float) < kMinBytes) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() >= kMaxBlocks || bytes_ + size * sizeof(float) > kMaxBytes) return;
    bytes_ += size * sizeof(float);
    free_.emplace_back(std::move(data), size);
  }

 private:
  static constexpr size_t kMinBytes = size_t{1} << 20;
  static constexpr size_t kMaxBlocks = 8;
  // A 1920x1080 plane with four components takes about 31.6 MiB, so eight of them fit within this
  // limit and kMaxBlocks alike.
  static constexpr size_t kMaxBytes = size_t{256} << 20;
  std::mutex mutex_;
  std::vector<std::pair<std::unique_ptr<float[]>, size_t>> free_;
  size_t bytes_ = 0;
};

PlaneMemoryPool& planeMemory() {
  static auto* pool = new PlaneMemoryPool;  // outlives planes freed at exit
  return *pool;
}

}  // namespace

// Pixels held through a shared pointer and offered to the pool when the last holder lets go.
// `size` must stay the count the block was taken with, since the pool files it under that number.
struct ImagePlane::Buffer {
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { planeMemory().give(std::move(data), size); }
  std::unique_ptr<float[]> data;
  size_t size = 0;
  mutable std::mutex mutex;
};

ImagePlane::ImagePlane(const Box& bounds, bool packed, const ChannelSet& channels, int nComps)
    : bounds_(bounds),
      channels_(channels),
      nComps_(nComps < 0 ? static_cast<int>(channels.size()) : nComps),
      packed_(packed) {
  if (bounds_.r < bounds_.x) bounds_.r = bounds_.x;
  if (bounds_.t < bounds_.y) bounds_.t = bounds_.y;
}

size_t ImagePlane::size() const {
  if (empty()) return 0;
  const unsigned long long w = static_cast<unsigned long long>(width());
  const unsigned long long h = static_cast<unsigned long long>(height());
  const unsigned long long c = static_cast<unsigned long long>(nComps_);
  // Dividing the limit instead of multiplying first finds an overflow before it happens. The limit
  // counts floats, so the size in bytes fits size_t too.
  const unsigned long long limit = std::numeric_limits<size_t>::max() / sizeof(float);
  if (w > limit / h || w * h > limit / c) throw std::length_error("image plane too large");
  return static_cast<size_t>(w * h * c);
}

// The position follows the order of the channel set; a channel placed beyond the plane's
// components counts as absent and gives -1.
int ImagePlane::chanNo(Channel c) const {
  if (!channels_.contains(c)) return -1;
  int k = 0;
  for (Channel d : channels_) {
    if (d == c) return k < nComps_ ? k : -1;
    ++k;
  }
  return -1;
}

// For a plane 100 wide and 50 high with four components, packed rows are 400 floats apart and
// components 1 apart; planar rows are 100 apart and components 5000 apart.
long ImagePlane::rowStride() const {
  return packed_ ? static_cast<long>(width()) * nComps_ : width();
}

long ImagePlane::chanStride() const { return packed_ ? 1 : static_cast<long>(width()) * height(); }

bool ImagePlane::inside(int x, int y, int comp) const {
  return x >= bounds_.x && x < bounds_.r && y >= bounds_.y && y < bounds_.t && comp >= 0 &&
         comp < nComps_;
}

float ImagePlane::at(int x, int y, int comp) const {
  if (!buffer_ || !inside(x, y, comp)) return 0.0f;
  return buffer_->data[static_cast<size_t>((y - bounds_.y) * rowStride() +
                                           (x - bounds_.x) * colStride() + comp * chanStride())];
}

// Gives the plane a buffer it may write to. The old pixels are copied when the size matches,
// otherwise the new ones are zero; other holders of the old buffer keep it unchanged.
void ImagePlane::makeWritable() {
  if (isWritable()) return;
  auto b = std::make_shared<Buffer>();
  b->size = size();
  const bool copy = buffer_ && buffer_->size == b->size && b->size;
  // The copy overwrites the whole block, so zeroing is asked for only when nothing is copied.
  b->data = planeMemory().take(b->size, !copy);
  if (copy) std::memcpy(b->data.get(), buffer_->data.get(), b->size * sizeof(float));
  buffer_ = std::move(b);
}

// A plane that is already writable keeps its old pixels and a new buffer holds arbitrary ones, so
// the caller must write every sample.
void ImagePlane::makeWritableUninitialised() {
  if (isWritable()) return;
  auto b = std::make_shared<Buffer>();
  b->size = size();
  b->data = planeMemory().take(b->size, false);
  buffer_ = std::move(b);
}

float& ImagePlane::writableAt(int x, int y, int comp) {
  if (!buffer_ || !inside(x, y, comp))
    throw std::out_of_range("image plane: pixel outside the plane");
  return buffer_->data[static_cast<size_t>((y - bounds_.y) * rowStride() +
                                           (x - bounds_.x) * colStride() + comp * chanStride())];
}

// The mutex lives in the buffer, so planes sharing pixels share the lock. makeWritable() may swap
// the buffer, and the mutex with it, so it has to come before locking.
std::mutex& ImagePlane::writeMutex() const {
  static std::mutex none;
  return buffer_ ? buffer_->mutex : none;
}

const float* ImagePlane::readable() const { return buffer_ ? buffer_->data.get() : nullptr; }

float* ImagePlane::writable() {
  makeWritable();
  return buffer_->data.get();
}

// ---- Iop ----

Iop::Iop(Node* node) : Op(node) {}

Iop::~Iop() = default;

Iop* Iop::iopInput(int n) const { return dynamic_cast<Iop*>(input(n)); }

void Iop::copy_info(int n) {
  Iop* in = iopInput(n);
  if (!in) in = default_input(outputContext());
  // The input fills its info while validating, so this must come before the copy.
  in->validate(true);
  info_ = in->info();
}

void Iop::_validate(bool) { copy_info(0); }

// An op that converts to an image is taken too: the host shows it through
// the helper image op it names, which is connected to it.
bool Iop::test_input(int, Op* op) const {
  return dynamic_cast<Iop*>(op) != nullptr || dynamic_cast<ConvertibleToIop*>(op) != nullptr;
}

Op* Iop::default_input(int) const { return default_input(outputContext()); }

void Iop::request(int x, int y, int r, int t, const ChannelSet& channels, int count) {
  if (!valid()) validate(true);
  const Box asked(x, y, r, t);
  const Box clipped = intersect(asked, info_.box());
  // Recorded before the early return, so requests() also lists areas with nothing inside the box.
  requests_.push_back({asked, clipped, channels, count});
  if (isEmpty(clipped) || channels.empty()) return;
  _request(clipped.x, clipped.y, clipped.r, clipped.t, channels, count);
}

void Iop::_request(int x, int y, int r, int t, ChannelSet channels, int count) {
  if (Iop* in = iopInput(0)) in->request(x, y, r, t, channels, count);
}

void Iop::engine(int y, int x, int r, const ChannelSet& channels, Row& row) {
  Iop* in = iopInput(0);
  if (!in) in = default_input(outputContext());
  row.get(*in, y, x, r, channels);
}

namespace {

// Copies [x, r) of `row` into line y of the plane; packed planes are
// written pixel by pixel in one pass.
void rowToPlane(const Row& row, int y, int x, int r, ImagePlane& plane, bool stream) {
  float* data = plane.writable();
  const Box& b = plane.bounds();
  const long base = (y - b.y) * plane.rowStride() + (x - b.x) * plane.colStride();
  const float* src[Chan_Last + 1];
  int n = 0;
  // Sources are gathered in channel order. Channels beyond nComps() are dropped, and components
  // beyond the channels are not written here.
  for (Channel c : plane.channels()) {
    if (n >= plane.nComps()) break;
    src[n++] = row[c];
  }
  // Samples of one component lie next to each other here, so each component takes one block copy.
  if (plane.colStride() == 1) {
    for (int k = 0; k < n; ++k)
      std::memcpy(data + base + k * plane.chanStride(), src[k] + x,
                  sizeof(float) * static_cast<size_t>(r - x));
    return;
  }
  const long step = plane.colStride();
  float* d = data + base;
  if (n == 4 && step == 4) {
    ndk::detail::interleave4(src[0] + x, src[1] + x, src[2] + x, src[3] + x, d, r - x, stream);
    return;
  }
  for (int i = x; i < r; ++i, d += step)
    for (int k = 0; k < n; ++k) d[k] = src[k][i];
}

// Zeroes the plane outside `keep` (all of it when keep is empty).
void zeroOutside(ImagePlane& plane, const Box& keep) {
  const Box& b = plane.bounds();
  float* data = plane.writable();
  const bool none = isEmpty(keep);
  // A packed line holds all components, so one pass with `per` floats a pixel is enough; a planar
  // plane needs a pass for each component. With bounds x 0..10, keep x 2..8 and four packed
  // components, floats [0, 8) and [32, 40) of a line are cleared. A keep box that is not empty
  // must lie inside the bounds.
  const int comps = plane.packed() ? 1 : plane.nComps();
  const long per = plane.packed() ? plane.nComps() : 1;
  for (int comp = 0; comp < comps; ++comp)
    for (int y = b.y; y < b.t; ++y) {
      float* line = data + (y - b.y) * plane.rowStride() + comp * plane.chanStride();
      if (none || y < keep.y || y >= keep.t) {
        std::fill(line, line + per * (b.r - b.x), 0.0f);
        continue;
      }
      std::fill(line, line + per * (keep.x - b.x), 0.0f);
      std::fill(line + per * (keep.r - b.x), line + per * (b.r - b.x), 0.0f);
    }
}

}  // namespace

void Iop::fetchPlane(ImagePlane& plane) {
  validate(true);
  if (plane.empty()) return;
  // Every component of a channel is written below (zero outside the data
  // box and on lines left by an abort), so unless the plane has components
  // beyond its channels its own pixels need no clearing first.
  if (plane.nComps() <= static_cast<int>(plane.channels().size()))
    plane.makeWritableUninitialised();
  else
    plane.makeWritable();
  const Box area = intersect(plane.bounds(), info_.box());
  zeroOutside(plane, area);
  if (isEmpty(area)) return;
  // One row is reused for every line, so engine() must write each requested channel over the whole
  // span, or pixels of an earlier line show through.
  Row row(area.x, area.r);
  // Planes much larger than the caches are written with streaming stores.
  const bool stream =
      static_cast<long>(area.r - area.x) * (area.t - area.y) * plane.nComps() > (8l << 20);
  for (int y = area.y; y < area.t; ++y) {
    // The lines rendered so far, from area.y up to y, are kept. On the first line that box is
    // empty and zeroOutside() clears the whole plane.
    if (aborted()) {
      ndk::detail::streamFence();
      // Lines not rendered are zero.
      zeroOutside(plane, Box(area.x, area.y, area.r, y));
      return;
    }
    engine(y, area.x, area.r, plane.channels(), row);
    rowToPlane(row, y, area.x, area.r, plane, stream);
  }
  // Streaming stores are weakly ordered, so the fence comes before the plane is handed back.
  // 1920x1080 with four components is 8,294,400 floats and stays below the 8,388,608 that must be
  // exceeded for streaming; 2048x1080 goes past it.
  ndk::detail::streamFence();
}

// The map is keyed by frame and its entries are not erased, so callers may keep the pointer; the
// map still owns the op.
Iop* Iop::default_input(const OutputContext& context) {
  static std::map<double, std::unique_ptr<BlackIop>> blacks;
  std::lock_guard<std::mutex> lock(defaultsMutex());
  auto& slot = blacks[context.frame()];
  if (!slot) slot = std::make_unique<BlackIop>(context);
  return slot.get();
}

// ---- PlanarIop ----

void PlanarIop::getRequests(const Box& area, const ChannelSet& channels, int count,
                            RequestOutput& out) const {
  if (Iop* in = iopInput(0)) out.request(in, area, channels, count);
}

// getRequests() only lists the areas; they are sent to the inputs here, and entries without an op
// are skipped.
void PlanarIop::_request(int x, int y, int r, int t, ChannelSet channels, int count) {
  RequestOutput out;
  getRequests(Box(x, y, r, t), channels, count, out);
  for (const auto& item : out.items())
    if (item.iop) item.iop->request(item.area, item.channels, item.count);
}

void PlanarIop::fetchPlane(ImagePlane& plane) {
  validate(true);
  // A cleared plane of its own, held by nobody else: the render writes
  // into it without copying it first.
  plane = ImagePlane(plane.bounds(), plane.packed(), plane.channels(), plane.nComps());
  plane.makeWritable();
  const Box area = intersect(plane.bounds(), info().box());
  // The plane is already zero, so an abort or an empty overlap can return at once and leave it
  // black.
  if (plane.empty() || isEmpty(area) || aborted()) return;
  // With the whole plane inside the data box the op renders straight into it, which saves the
  // second plane and the copy pixel by pixel.
  if (area == plane.bounds()) {
    renderStripe(plane);
    return;
  }
  // Render the part inside the data box, then place it in the plane.
  ImagePlane stripe(area, plane.packed(), plane.channels(), plane.nComps());
  stripe.makeWritable();
  renderStripe(stripe);
  for (int y = area.y; y < area.t; ++y)
    for (int x = area.x; x < area.r; ++x)
      for (int c = 0; c < plane.nComps(); ++c) plane.writableAt(x, y, c) = stripe.at(x, y, c);
}

// The stripe is planar and one line high. It is zeroed first, so after an abort the row gets zeros
// instead of old values.
void PlanarIop::engine(int y, int x, int r, const ChannelSet& channels, Row& row) {
  ImagePlane stripe(Box(x, y, r, y + 1), false, channels);
  stripe.makeWritable();
  if (!aborted()) renderStripe(stripe);
  int comp = 0;
  for (Channel c : channels) {
    float* d = row.writable(c);
    for (int i = x; i < r; ++i) d[i] = stripe.at(i, y, comp);
    ++comp;
  }
}

}  // namespace DD::Image

namespace ndk {

void setDefaultFormat(const DD::Image::Format& format) {
  std::lock_guard<std::mutex> lock(DD::Image::defaultsMutex());
  DD::Image::defaultFormatStorage() = format;
}

// Returns a copy made under the lock, so a caller does not see a format half replaced by
// setDefaultFormat().
DD::Image::Format defaultFormat() {
  std::lock_guard<std::mutex> lock(DD::Image::defaultsMutex());
  return DD::Image::defaultFormatStorage();
}

}  // namespace ndk
