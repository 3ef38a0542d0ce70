// Writes a complete synthetic face-data directory (all four face-model
// versions) for tests, benchmarks and demos:
//   face_data_generator <output dir> [--seed N] [--rings N] [--segments N]
//                       [--no-fbx] [--no-obj]
// The output is deterministic from the seed. The modifier files are
// enciphered under the key material of the environment (see
// face/model/model_codec.h), the built-in one by default.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "tools/datagen/face_data_generator.h"

namespace {

int usage() {
  std::cerr << "usage: face_data_generator <output dir> [--seed N] [--rings N] [--segments N]"
               " [--no-fbx] [--no-obj]\n";
  return 2;
}

bool readNumber(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  mn::datagen::FaceDataOptions options;
  const std::string dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    long long value = 0;
    if (arg == "--no-fbx") {
      options.writeFbx = false;
    } else if (arg == "--no-obj") {
      options.writeObj = false;
    } else if ((arg == "--seed" || arg == "--rings" || arg == "--segments") && i + 1 < argc &&
               readNumber(argv[i + 1], value)) {
      ++i;
      if (arg == "--seed") options.seed = static_cast<std::uint64_t>(value);
      else if (arg == "--rings") options.rings = static_cast<int>(value);
      else options.segments = static_cast<int>(value);
    } else {
      return usage();
    }
  }
  try {
    mn::datagen::generateFaceData(dir, options);
  } catch (const std::exception& e) {
    std::cerr << "face_data_generator: " << e.what() << '\n';
    return 1;
  }
  std::cout << "face data written to " << dir << '\n';
  return 0;
}
