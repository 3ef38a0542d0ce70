/*
 * Loads, applies and saves a linear deformation model held as one matrix of doubles. A file is
 * checked from its header outwards, then deciphered, decompressed and rearranged, because the file
 * stores the values point by point while the matrix stores them argument by argument. Whichever
 * constructor ran, entry j * 3V + 3v + c of m_mods is coordinate c of point v for argument j, and
 * the remaining methods index by that formula or walk it in strides. writeModsFile runs the
 * loading steps in reverse. Changing the layout means changing all of these places together.
 */
#include "face/model/mw_model.h"

#include <cstring>
#include <fstream>

#include <Eigen/Core>

#include "core/geo/geo.h"
#include "core/geo/geometry_error.h"
#include "face/model/hmodel_exception.h"
#include "face/model/model_codec.h"

namespace mn::model {
namespace {

constexpr char MODEL_MAGIC[4] = {'M', 'W', '0', '2'};
// Four bytes of magic, which stay unscrambled, and three scrambled words of four bytes.
constexpr std::size_t HEADER_SIZE = 16;

// encodeModel restarts at the seed for each call, so a word can be read without those before it.
// The unscrambled bytes are taken lowest first: 2C 01 00 00 is 300.
std::uint32_t readScrambledWord(const char* bytes) {
  unsigned char word[4];
  std::memcpy(word, bytes, 4);
  encodeModel(word, 4);
  return std::uint32_t{word[0]} | (std::uint32_t{word[1]} << 8) | (std::uint32_t{word[2]} << 16) |
         (std::uint32_t{word[3]} << 24);
}

// Counterpart of readScrambledWord. Scrambling the three words in one call would give the second
// and third a different generator state, and the reader could not recover them.
void writeScrambledWord(std::string& out, std::uint32_t value) {
  unsigned char word[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                           static_cast<unsigned char>(value >> 16),
                           static_cast<unsigned char>(value >> 24)};
  encodeModel(word, 4);
  out.append(reinterpret_cast<const char*>(word), 4);
}

using MatrixMap = Eigen::Map<const Eigen::MatrixXd, Eigen::Aligned64>;

}  // namespace

MWModel::MWModel(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw HModelException("failed to read model file");
  // The length is found by seeking to the end, so that the declared payload size can be tested
  // before memory is set aside for it.
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(0, std::ios::beg);
  if (!file || end < 0) throw HModelException("failed to read model file");
  const auto fileSize = static_cast<std::uint64_t>(end);

  char header[HEADER_SIZE];
  // Asks for no more than the file has, so a short file is reported as an invalid header and not
  // as a read failure.
  const std::size_t headerRead = fileSize < HEADER_SIZE ? static_cast<std::size_t>(fileSize) : HEADER_SIZE;
  if (!file.read(header, static_cast<std::streamsize>(headerRead)))
    throw HModelException("failed to read model file");
  if (headerRead < 4 || std::memcmp(header, MODEL_MAGIC, 4) != 0)
    throw HModelException("invalid model file header");
  if (headerRead < HEADER_SIZE) throw HModelException("invalid model file header");

  const std::uint64_t vertices = readScrambledWord(header + 4);
  const std::uint64_t args = readScrambledWord(header + 8);
  const std::uint64_t payloadSize = readScrambledWord(header + 12);
  // The subtraction cannot wrap: a full header was read, so fileSize is at least HEADER_SIZE.
  if (payloadSize > fileSize - HEADER_SIZE)
    throw HModelException("invalid model file: payload of " + std::to_string(payloadSize) +
                          " bytes exceeds the file's " + std::to_string(fileSize - HEADER_SIZE));
  // 3·V·A without overflow: both factors are below 2^32, so 3·V fits and the
  // division test bounds the product.
  const std::uint64_t rows = 3 * vertices;
  if (rows != 0 && args > MAX_MODEL_VALUES / rows)
    throw HModelException("invalid model file: " + std::to_string(vertices) + " vertices x " +
                          std::to_string(args) + " arguments exceed the size limit");

  // The deciphered stream is shorter than the payload; a payload that cannot
  // hold the field is refused before anything of the field's size exists.
  checkStreamCanFill(payloadSize, 3 * args, vertices);

  // The allocation is bounded by the real file size, through the test of payloadSize above.
  std::string payload(static_cast<std::size_t>(payloadSize), '\0');
  if (!file.read(payload.data(), static_cast<std::streamsize>(payload.size())))
    throw HModelException("failed to read model file");

  const std::string plain = decryptModel(payload);
  // The ciphertext is no longer needed; clear alone would keep its capacity while the much larger
  // field is built.
  payload.clear();
  payload.shrink_to_fit();
  // Checks the size again, this time against the deciphered length, which is what the decoder
  // really has.
  const std::string field = decompress(plain, 3 * args, vertices);

  m_vertices = vertices;
  m_args = args;
  m_mods.resize(rows * args);
  const auto* values = reinterpret_cast<const unsigned char*>(field.data());
  // Reorders from point-major to argument-major. With 2 points and 3 arguments (rows = 6), the x
  // value of point 1 for argument 0 is number 9 in the file, (1 * 3 + 0) * 3, and goes to entry 3
  // of the matrix.
  for (std::uint64_t v = 0; v < vertices; ++v) {
    for (std::uint64_t j = 0; j < args; ++j) {
      for (std::uint64_t c = 0; c < 3; ++c) {
        float value;
        // The field arrives as a string of bytes, so each float is copied out rather than read
        // through a cast pointer.
        std::memcpy(&value, values + ((v * args + j) * 3 + c) * sizeof(float), sizeof(float));
        m_mods[j * rows + 3 * v + c] = static_cast<double>(value);
      }
    }
  }
}

MWModel::MWModel(const std::vector<std::vector<glm::dvec3>>& mods) {
  m_vertices = mods.size();
  // The first point sets the argument count for the whole model; an empty list gives a model with
  // no points and no arguments.
  m_args = mods.empty() ? 0 : mods.front().size();
  const std::uint64_t rows = 3 * m_vertices;
  m_mods.resize(rows * m_args);
  for (std::uint64_t v = 0; v < m_vertices; ++v) {
    // Tested before the point is copied, so mods[v][j] stays in range below, and a list that is
    // too long is refused rather than cut.
    if (mods[v].size() != m_args)
      throw HModelException("modifier list of point " + std::to_string(v) + " has " +
                                  std::to_string(mods[v].size()) + " arguments, expected " +
                                  std::to_string(m_args));
    for (std::uint64_t j = 0; j < m_args; ++j)
      for (int c = 0; c < 3; ++c) m_mods[j * rows + 3 * v + c] = mods[v][j][c];
  }
}

std::uint64_t MWModel::argsCount() const { return m_args; }

std::uint64_t MWModel::verticesCount() const { return m_vertices; }

// Moves the points of geo in place, so calling it twice adds the displacement twice.
void MWModel::apply(const std::vector<double>& args, rg::Geo& geo) const {
  if (args.size() != m_args)
    throw HModelException("model takes " + std::to_string(m_args) + " arguments, got " +
                                std::to_string(args.size()));
  if (geo.pointsCount() != m_vertices)
    throw rg::GeometryError("model deforms " + std::to_string(m_vertices) +
                                " points, geometry has " + std::to_string(geo.pointsCount()));
  if (m_vertices == 0) return;
  // Views m_mods without copying. The Aligned64 promise of MatrixMap holds because ModsStorage
  // allocates on 64-byte boundaries; another allocator would break it.
  const MatrixMap mods(m_mods.data(), static_cast<Eigen::Index>(3 * m_vertices),
                       static_cast<Eigen::Index>(m_args));
  // An ordinary vector of doubles has no such alignment, so this map claims none.
  const Eigen::Map<const Eigen::VectorXd> a(args.data(), static_cast<Eigen::Index>(m_args));
  const Eigen::VectorXd d = mods * a;
  const double* delta = d.data();
  // delta advances three values per point, so the iteration has to visit the points in the order
  // of the matrix rows. The sums are made in double and narrowed to float only here.
  for (auto it = geo.pBegin(); it != geo.pEnd(); ++it, delta += 3) {
    glm::vec3& point = *it;
    point.x += static_cast<float>(delta[0]);
    point.y += static_cast<float>(delta[1]);
    point.z += static_cast<float>(delta[2]);
  }
}

// A shorter args list is accepted, unlike in the whole-mesh overload: arguments left out
// contribute nothing, as if they were 0. The result is returned and no geometry is touched.
glm::dvec3 MWModel::apply(const std::vector<double>& args, std::uint64_t vertexIndex,
                          const glm::dvec3& point) const {
  if (vertexIndex >= m_vertices)
    throw rg::GeometryError("vertex " + std::to_string(vertexIndex) + " of a model of " +
                            std::to_string(m_vertices));
  if (args.size() > m_args)
    throw HModelException("model takes " + std::to_string(m_args) + " arguments, got " +
                                std::to_string(args.size()));
  const std::uint64_t rows = 3 * m_vertices;
  glm::dvec3 result = point;
  // With 100 points and vertexIndex 7, the three coordinates for argument 0 start at entry 21 and
  // those for argument 1 at 321, one column of 300 further on.
  const double* column = m_mods.data() + 3 * vertexIndex;
  for (std::size_t j = 0; j < args.size(); ++j, column += rows) {
    result.x += column[0] * args[j];
    result.y += column[1] * args[j];
    result.z += column[2] * args[j];
  }
  return result;
}

// The model is linear, so its derivative by argument j is the stored modifier itself and the
// argument values do not matter. The result has one vector per argument.
std::vector<glm::dvec3> MWModel::grad(const std::vector<double>& /*args*/,
                                      std::uint64_t vertexIndex) const {
  if (vertexIndex >= m_vertices)
    throw rg::GeometryError("vertex " + std::to_string(vertexIndex) + " of a model of " +
                            std::to_string(m_vertices));
  const std::uint64_t rows = 3 * m_vertices;
  std::vector<glm::dvec3> result(m_args);
  const double* column = m_mods.data() + 3 * vertexIndex;
  for (std::uint64_t j = 0; j < m_args; ++j, column += rows)
    result[j] = glm::dvec3(column[0], column[1], column[2]);
  return result;
}

// Builds a full copy in the shape the list constructor takes. A model without points gives an
// empty list, so its argument count does not survive that round trip.
std::vector<std::vector<glm::dvec3>> MWModel::getMods() const {
  const std::uint64_t rows = 3 * m_vertices;
  std::vector<std::vector<glm::dvec3>> mods(m_vertices, std::vector<glm::dvec3>(m_args));
  for (std::uint64_t v = 0; v < m_vertices; ++v)
    for (std::uint64_t j = 0; j < m_args; ++j) {
      const double* entry = m_mods.data() + j * rows + 3 * v;
      mods[v][j] = glm::dvec3(entry[0], entry[1], entry[2]);
    }
  return mods;
}

// Changes the stored matrix, so later calls of apply, grad and getMods see it and successive
// factors multiply: 2 and then 3 scale by 6.
void MWModel::applyScale(float scale) {
  const double factor = static_cast<double>(scale);
  for (double& value : m_mods) value *= factor;
}

// Values are narrowed to float and compressed with a tolerance, so a model read back is close to
// this one but not bit for bit equal.
void writeModsFile(const std::string& path, const MWModel& model) {
  const std::uint64_t vertices = model.verticesCount();
  const std::uint64_t args = model.argsCount();
  const std::uint64_t rows = 3 * vertices;
  std::vector<float> field(rows * args);
  const ModsStorage& mods = model.data();
  for (std::uint64_t v = 0; v < vertices; ++v)
    for (std::uint64_t j = 0; j < args; ++j)
      for (std::uint64_t c = 0; c < 3; ++c)
        field[(v * args + j) * 3 + c] = static_cast<float>(mods[j * rows + 3 * v + c]);
  const std::string payload = encryptModel(compress(field.data(), 3 * args, vertices));
  // The header has 32 bits for each number; this test must precede the casts below, which would
  // silently drop the upper bits.
  if (vertices > 0xFFFFFFFFu || args > 0xFFFFFFFFu || payload.size() > 0xFFFFFFFFu)
    throw HModelException("failed to write model file: model too large");

  // The length is given because MODEL_MAGIC has no terminating zero.
  std::string bytes(MODEL_MAGIC, 4);
  // The order of these three words is fixed by the offsets 4, 8 and 12 the file constructor reads
  // them from.
  writeScrambledWord(bytes, static_cast<std::uint32_t>(vertices));
  writeScrambledWord(bytes, static_cast<std::uint32_t>(args));
  writeScrambledWord(bytes, static_cast<std::uint32_t>(payload.size()));
  bytes += payload;
  // The file is truncated only once all its bytes are ready, so a failure in compressing or
  // enciphering leaves an existing file as it was.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // Flushing here brings out write errors that the destructor of the stream would swallow.
  if (!file || !file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      !file.flush())
    throw HModelException("failed to write model file");
}

}  // namespace mn::model
