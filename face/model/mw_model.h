#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "face/model/hmodel.h"

namespace mn::model {

namespace detail {

// Cache-line aligned storage, so that the matrix-vector product runs on
// aligned loads.
template <class T>
struct AlignedAllocator {
  using value_type = T;
  static constexpr std::size_t ALIGNMENT = 64;

  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(ALIGNMENT)));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(ALIGNMENT)); }

  friend bool operator==(const AlignedAllocator&, const AlignedAllocator&) { return true; }
  friend bool operator!=(const AlignedAllocator&, const AlignedAllocator&) { return false; }
};

}  // namespace detail

// The modifier matrix storage: 3·V·A doubles, column-major, 64-byte aligned.
using ModsStorage = std::vector<double, detail::AlignedAllocator<double>>;

// The linear face model as one dense modifier matrix of 3·V rows and A
// columns, column-major: entry (3v + c, j) is coordinate c (x, y, z) of the
// displacement that argument j adds to point v per unit. Applying all
// arguments to the whole mesh is one matrix-vector product; grad of one
// point reads three adjacent rows per column.
//
// The modifier file ("MW02"): magic, then V, A and the payload length L as
// little-endian 32-bit words each scrambled alone (mn::encodeModel), then L
// bytes of Blowfish-CBC ciphertext of a raw zfp stream of the 3A × V float
// field (x = 3j + c fastest, y = v). Bytes after the payload are ignored.
class MWModel : public HModel {
 public:
  // Reads a modifier file. Throws mn::HModelException: "failed to read
  // model file" (cannot open), "invalid model file header" (wrong magic or a
  // file shorter than the header), and "invalid model file: ..." for a
  // payload length beyond the file, a declared size of more than
  // MAX_MODEL_VALUES values (overflow-checked), a payload that does not
  // decipher ("failed to decipher model file: ...") or that decompresses to
  // fewer or non-finite values. Nothing is sized from words not read.
  explicit MWModel(const std::string& path);
  // mods[v][j] is the modifier of argument j for point v; every inner list
  // must have the length of the first (mn::HModelException otherwise).
  explicit MWModel(const std::vector<std::vector<glm::dvec3>>& mods);

  std::uint64_t argsCount() const override;
  std::uint64_t verticesCount() const override;
  // Throws mn::HModelException when args has not argsCount() values and
  // rg::GeometryError when the geometry has not verticesCount() points; the
  // geometry is then untouched.
  void apply(const std::vector<double>& args, rg::Geo& geo) const override;
  // Sums over the entries of args, which may not exceed argsCount()
  // (mn::HModelException); throws rg::GeometryError for a vertex index at or
  // beyond verticesCount() (also grad).
  glm::dvec3 apply(const std::vector<double>& args, std::uint64_t vertexIndex,
                   const glm::dvec3& point) const override;
  std::vector<glm::dvec3> grad(const std::vector<double>& args,
                               std::uint64_t vertexIndex) const override;

  std::vector<std::vector<glm::dvec3>> getMods() const;
  void applyScale(float scale);

  // The column-major matrix (3·V·A values) for callers that multiply it
  // themselves.
  const ModsStorage& data() const { return m_mods; }

 private:
  ModsStorage m_mods;
  std::uint64_t m_vertices = 0;
  std::uint64_t m_args = 0;
};

// Writes `model` as a modifier file under the current key material (the
// data generator's writer). Throws mn::HModelException "failed to write
// model file" when the file cannot be written.
void writeModsFile(const std::string& path, const MWModel& model);

}  // namespace mn::model
