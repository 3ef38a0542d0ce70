/*
 * Tests the linear modifier model together with the codec its files pass through. The codec tests
 * cover word scrambling, encryption and compression one by one; the model tests then write and
 * read whole files, damage them, and compare evaluation with a plain sum of arguments times
 * modifiers. Random input comes from fixed seeds, so failures repeat. Key material is read from
 * the process environment, which makes it shared state that a test must restore after changing it.
 */
#include "face/model/mw_model.h"

#include <cstdlib>
#include <cstring>
#include <tuple>

#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/geo/geometry_error.h"
#include "core/geo/mesh_builder.h"
#include "face/model/hmodel_exception.h"
#include "face/model/model_codec.h"
#include "tests/face/model/test_files.h"
#include "tests/support/random.h"

namespace mn::model {
namespace {

// The result is indexed as mods[vertex][argument]; each entry is the offset added to that vertex
// per unit of that argument.
std::vector<std::vector<glm::dvec3>> randomMods(std::size_t vertices, std::size_t args,
                                                std::uint64_t seed) {
  ::test::Rng rng(seed);
  std::vector<std::vector<glm::dvec3>> mods(vertices, std::vector<glm::dvec3>(args));
  for (auto& point : mods)
    for (auto& mod : point) mod = glm::dvec3(rng.uniformVec3(-1.0f, 1.0f));
  return mods;
}

rg::Geo randomGeo(std::size_t points, std::uint64_t seed) {
  ::test::Rng rng(seed);
  rg::MeshBuilder builder;
  for (std::size_t i = 0; i < points; ++i) builder.addPoint(rng.uniformVec3(-5.0f, 5.0f));
  rg::Geo geo;
  geo.addMesh(builder.mesh());
  return geo;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. hadOld_ keeps a variable that was set to an empty string apart from one that was not
    // set.
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (hadOld_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool hadOld_ = false;
};

TEST(EncodeModel, ScramblesWholeWordsAndUndoesItself) {
  // Ten bytes make two whole 4-byte words and a tail of two. The words change, while bytes 8 and 9
  // pass through as they are. A second call restores the input, so one function serves for both
  // encoding and decoding.
  unsigned char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  unsigned char copy[10];
  std::memcpy(copy, data, 10);
  encodeModel(data, 10);
  EXPECT_NE(std::memcmp(data, copy, 4), 0);
  EXPECT_NE(std::memcmp(data + 4, copy + 4, 4), 0);
  EXPECT_EQ(data[8], 9);
  EXPECT_EQ(data[9], 10);
  encodeModel(data, 10);
  EXPECT_EQ(std::memcmp(data, copy, 10), 0);
}

TEST(EncodeModel, HeaderWordsUseOnlyTheFirstKeystreamWord) {
  // Zero input makes the keystream visible. Every call starts the keystream again, so a 4-byte
  // call matches the first word of an 8-byte call, while the second word differs. Header fields
  // must therefore be encoded one word per call.
  unsigned char eight[8] = {};
  encodeModel(eight, 8);
  unsigned char four[4] = {};
  encodeModel(four, 4);
  EXPECT_EQ(std::memcmp(eight, four, 4), 0);
  EXPECT_NE(std::memcmp(eight, eight + 4, 4), 0);
}

// The cipher itself is tested with core/codec; this checks the model key
// is used both ways and a failure comes out as the model's own exception.
TEST(ModelCipher, RoundTripsAndReportsBadCiphertextAsAModelError) {
  const std::string plain = "modifier payload of some length";
  const std::string cipher = encryptModel(plain);
  EXPECT_EQ(decryptModel(cipher), plain);
  EXPECT_THROW(decryptModel(cipher.substr(0, cipher.size() - 3)), HModelException);
}

TEST(ModelCipher, KeyMaterialComesFromTheEnvironment) {
  // Made with the key in force outside the scopes below. Each scope restores its variable on exit,
  // so the overrides do not mix.
  const std::string cipher = encryptModel("payload");
  {
    ScopedEnv key("CORVANTA_MODEL_KEY", "00112233445566778899aabbccddeeff");
    const std::string other = encryptModel("payload");
    EXPECT_NE(other, cipher);
    EXPECT_EQ(decryptModel(other), "payload");
  }
  {
    ScopedEnv key("CORVANTA_MODEL_KEY", "not hex");
    EXPECT_THROW(decryptModel(cipher), HModelException);
  }
  {
    ScopedEnv scrambler("CORVANTA_MODEL_SCRAMBLER", "00000001:00000005:00000003");
    unsigned char word[4] = {0, 0, 0, 0};
    // The zero word comes out as the keystream itself, so the 1 in its first byte shows that the
    // override is in use.
    encodeModel(word, 4);
    EXPECT_EQ(word[0], 1);
  }
  {
    ScopedEnv scrambler("CORVANTA_MODEL_SCRAMBLER", "1:2:3");
    unsigned char word[4] = {};
    EXPECT_THROW(encodeModel(word, 4), HModelException);
  }
}

TEST(ModelCompression, RoundTripsWithinTolerance) {
  ::test::Rng rng(3);
  // In 4 x 4 blocks this is 6 x 2: 21 leaves one value over in x and 7 leaves three in y.
  const std::uint64_t nx = 21, ny = 7;  // partial blocks on both edges
  std::vector<float> values(nx * ny);
  for (float& v : values) v = static_cast<float>(rng.uniform(-2, 2));
  const std::string packed = compress(values.data(), nx, ny);
  const std::string unpacked = decompress(packed, nx, ny);
  ASSERT_EQ(unpacked.size(), values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    float v;
    // The unpacked values are raw bytes in a string, so memcpy reads each float without relying on
    // alignment or breaking aliasing rules.
    std::memcpy(&v, unpacked.data() + 4 * i, 4);
    EXPECT_NEAR(v, values[i], 1e-4);
  }
  // A stream that ends early is refused, not read beyond.
  EXPECT_THROW(decompress(packed.substr(0, packed.size() / 3), nx, ny), HModelException);
  // The product is twice MAX_MODEL_VALUES, so the field is refused.
  EXPECT_THROW(decompress(packed, MAX_MODEL_VALUES, 2), HModelException);
}

// zfp spends at least one bit on every 4 x 4 block, so a stream of L bytes
// holds at most 8·L blocks; the most compressible field (all zeros) meets
// the bound, and a field one block larger is refused before allocation.
TEST(ModelCompression, StreamMustHoldOneBitPerBlock) {
  const std::uint64_t nx = 64, ny = 60;  // 16 x 15 blocks
  const std::vector<float> zeros(nx * ny, 0.0f);
  const std::string packed = compress(zeros.data(), nx, ny);
  // 16 x 15 blocks need at least 240 bits, which is 30 bytes.
  EXPECT_GE(packed.size() * 8, 16u * 15u);
  EXPECT_NO_THROW(checkStreamCanFill(packed.size(), nx, ny));
  EXPECT_EQ(decompress(packed, nx, ny), std::string(nx * ny * 4, '\0'));

  // Each side is rounded up to whole blocks before multiplying: 29 x 1 gives 8 x 1 blocks and fits
  // one byte, 4 x 36 gives 1 x 9 and does not. The last case needs 1473 x 1502 = 2212446 blocks
  // against 64 bits.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool> cases[] = {
      {1, 32, 4, true},   // 8 blocks in 8 bits
      {1, 29, 1, true},   // partial blocks count whole
      {1, 33, 4, false},  // 9 blocks
      {1, 4, 36, false},
      {0, 0, 7, true},    // an empty field needs nothing
      {0, 1, 1, false},
      {8, 5892, 6006, false},
  };
  for (const auto& [bytes, x, y, fits] : cases) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes for " + std::to_string(x) + " x " + std::to_string(y));
    if (fits) EXPECT_NO_THROW(checkStreamCanFill(bytes, x, y));
    else EXPECT_THROW(checkStreamCanFill(bytes, x, y), HModelException);
  }
  EXPECT_THROW(decompress(std::string(8, '\0'), 5892, 6006), HModelException);
}

TEST(MWModel, FileRoundTripsWithinCompressionTolerance) {
  // Stored as three coordinates per argument, these sizes make a field of 15 x 37, so neither side
  // is a multiple of four. Compression is lossy, hence the tolerance.
  const auto mods = randomMods(37, 5, 11);
  test::TempDir dir;
  writeModsFile(dir.file("m.dat"), MWModel(mods));
  const MWModel read(dir.file("m.dat"));
  ASSERT_EQ(read.verticesCount(), 37u);
  ASSERT_EQ(read.argsCount(), 5u);
  const auto back = read.getMods();
  for (std::size_t v = 0; v < mods.size(); ++v)
    for (std::size_t j = 0; j < 5; ++j)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[v][j][c], mods[v][j][c], 1e-4);
}

TEST(MWModel, RejectsCorruptFiles) {
  test::TempDir dir;
  writeModsFile(dir.file("good.dat"), MWModel(randomMods(10, 3, 5)));
  const std::string good = test::readFile(dir.file("good.dat"));
  // Replaces one header word in a copy of the good file. Magic is at offset 0, vertex count at 4,
  // argument count at 8, payload length at 12, and the payload starts at 16. The value is laid out
  // low byte first and encoded by itself, as each header word restarts the keystream.
  auto withWord = [&good](std::size_t offset, std::uint32_t value) {
    unsigned char word[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                             static_cast<unsigned char>(value >> 16),
                             static_cast<unsigned char>(value >> 24)};
    encodeModel(word, 4);
    std::string bytes = good;
    std::memcpy(bytes.data() + offset, word, 4);
    return bytes;
  };
  // The lengths derive from the good file: its size minus 16 is the true payload length, so one
  // less breaks the multiple of 8, while the full size claims 16 bytes too many.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"magic only", "MW02"},
      {"wrong magic", "MW03" + good.substr(4)},
      {"header cut", good.substr(0, 10)},
      {"payload cut", good.substr(0, good.size() - 9)},
      {"payload length beyond file", withWord(12, static_cast<std::uint32_t>(good.size()))},
      {"payload length not a multiple of 8", withWord(12, static_cast<std::uint32_t>(good.size() - 16 - 1))},
      {"huge vertex count", withWord(4, 0xFFFFFFFFu)},
      {"more vertices than stored", withWord(4, 100)},
      {"more arguments than stored", withWord(8, 30)},
      {"zero payload", withWord(12, 0)},
      {"large field declared over an 8-byte payload",
       withWord(12, 8).substr(0, 24)},
      {"tampered payload", good.substr(0, good.size() - 1) + std::string(1, good.back() ^ 0x33)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(MWModel(dir.write("bad.dat", bytes)), HModelException);
  }
  {
    // 6006 vertices x 1964 arguments (35 million values) from 24 bytes: refused
    // by the size of the payload, before the field exists.
    std::string bytes = withWord(4, 6006);
    // Every withWord call starts from the good file, so the other two altered words are copied
    // over one at a time. The final 24 bytes are the 16-byte header and the declared 8-byte
    // payload.
    std::memcpy(bytes.data() + 8, withWord(8, 1964).data() + 8, 4);
    std::memcpy(bytes.data() + 12, withWord(12, 8).data() + 12, 4);
    bytes.resize(24);
    try {
      MWModel(dir.write("bad.dat", bytes));
      FAIL();
    } catch (const HModelException& e) {
      // The message is checked because a decryption or decoding error would throw the same type.
      // 5892 is 3 x 1964, one row per coordinate of each argument.
      EXPECT_NE(std::string(e.what()).find("cannot hold a modifier field of 5892 x 6006"), std::string::npos)
          << e.what();
    }
  }
  try {
    MWModel(dir.write("bad.dat", "XW02" + good.substr(4)));
    FAIL();
  } catch (const HModelException& e) {
    EXPECT_STREQ(e.what(), "invalid model file header");
  }
  try {
    MWModel(dir.file("missing.dat"));
    FAIL();
  } catch (const HModelException& e) {
    EXPECT_STREQ(e.what(), "failed to read model file");
  }
}

TEST(MWModel, ApplyMatchesDirectDenseEvaluation) {
  const std::size_t V = 53, A = 9;
  const auto mods = randomMods(V, A, 21);
  const MWModel model(mods);
  ::test::Rng rng(4);
  std::vector<double> args(A);
  for (double& a : args) a = rng.uniform(-1, 1);

  const rg::Geo neutral = randomGeo(V, 8);
  rg::Geo deformed = neutral;
  model.apply(args, deformed);
  for (std::size_t v = 0; v < V; ++v) {
    glm::dvec3 expected(neutral.point(v));
    for (std::size_t j = 0; j < A; ++j) expected += args[j] * mods[v][j];
    // The single-vertex overload works on a double position and is held to 1e-12. Geometry points
    // are stored as floats, so the whole-geometry result gets 1e-5.
    const glm::dvec3 one = model.apply(args, v, glm::dvec3(neutral.point(v)));
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(deformed.point(v)[c], expected[c], 1e-5);
      EXPECT_NEAR(one[c], expected[c], 1e-12);
    }
    const auto g = model.grad(args, v);
    ASSERT_EQ(g.size(), A);
    for (std::size_t j = 0; j < A; ++j) EXPECT_EQ(g[j], mods[v][j]);
    // The model is linear, so the gradient is the vertex's modifiers whatever the arguments are;
    // setting them all to 7 must change nothing.
    EXPECT_EQ(model.grad(std::vector<double>(A, 7.0), v), g);
  }
}

TEST(MWModel, ApplyOverSeveralMeshesWalksFlatPoints) {
  const auto mods = randomMods(5, 2, 2);
  const MWModel model(mods);
  rg::Geo geo = randomGeo(3, 1);
  // An empty mesh between meshes of 3 and 2 points must use up no vertex: model vertices 0 to 2
  // move the first mesh, 3 and 4 the last.
  geo.addMesh(rg::Mesh());
  geo.addMesh(randomGeo(2, 2).mesh(0));
  const rg::Geo neutral = geo;
  model.apply({0.0, 1.0}, geo);
  for (std::size_t v = 0; v < 5; ++v)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(geo.point(v)[c], neutral.point(v)[c] + mods[v][1][c], 1e-5);
  // The assignment resets geo and then passes it on by reference. Zero arguments must leave the
  // points exactly equal, not just close.
  model.apply({0.0, 0.0}, geo = neutral);
  EXPECT_TRUE(geo == neutral);
}

TEST(MWModel, RefusesMismatchedSizes) {
  const MWModel model(randomMods(4, 3, 1));
  rg::Geo geo = randomGeo(5, 1);
  const rg::Geo before = geo;
  EXPECT_THROW(model.apply({1, 2, 3}, geo), rg::GeometryError);
  // Both the argument count and the point count are wrong here. HModelException shows that
  // arguments are checked first, and the comparison below shows that a refused call moves no
  // point.
  EXPECT_THROW(model.apply({1, 2}, geo), HModelException);
  EXPECT_TRUE(geo == before);
  EXPECT_THROW(model.apply({1, 2, 3}, 4, glm::dvec3(0)), rg::GeometryError);
  EXPECT_THROW(model.apply({1, 2, 3, 4}, 0, glm::dvec3(0)), HModelException);
  EXPECT_THROW(model.grad({1, 2, 3}, 4), rg::GeometryError);
  // The first vertex has one modifier and the second has none; all vertices must list the same
  // number.
  EXPECT_THROW(MWModel(std::vector<std::vector<glm::dvec3>>{{glm::dvec3(1)}, {}}), HModelException);
}

TEST(MWModel, EmptyListsGiveEmptyModelAndModsRoundTrip) {
  const MWModel empty(std::vector<std::vector<glm::dvec3>>{});
  EXPECT_EQ(empty.argsCount(), 0u);
  EXPECT_EQ(empty.verticesCount(), 0u);
  const auto mods = randomMods(6, 4, 9);
  // Without a file in between there is no lossy compression, so the modifiers come back exactly.
  EXPECT_EQ(MWModel(mods).getMods(), mods);
}

TEST(MWModel, ApplyScaleScalesEveryModifier) {
  const auto mods = randomMods(6, 4, 9);
  MWModel model(mods);
  model.applyScale(2.0f);
  const auto scaled = model.getMods();
  // Doubling is exact in binary floating point at these magnitudes, so equality needs no
  // tolerance.
  for (std::size_t v = 0; v < 6; ++v)
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(scaled[v][j], 2.0 * mods[v][j]);
}

}  // namespace
}  // namespace mn::model
