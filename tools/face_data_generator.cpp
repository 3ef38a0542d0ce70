// Writes a complete synthetic face-data directory (all four face-model
// versions) for tests, benchmarks and demos:
//   face_data_generator <output dir> [--seed N] [--rings N] [--segments N]
//                       [--no-fbx] [--no-obj]
//   face_data_generator --help
// Options and the directory come in any order; an argument starting with
// '-' is always an option (a directory named so follows "--").
// The output is deterministic from the seed. The modifier files are
// enciphered under the key material of the environment (see
// face/model/model_codec.h), the built-in one by default.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "tools/datagen/face_data_generator.h"

namespace {

constexpr const char* USAGE =
    "usage: face_data_generator <output dir> [--seed N] [--rings N] [--segments N]"
    " [--no-fbx] [--no-obj]\n"
    "       face_data_generator --help\n"
    "A directory whose name starts with '-' follows \"--\".\n";

int usage() {
  std::cerr << USAGE;
  return 2;
}

bool readNumber(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  mn::datagen::FaceDataOptions options;
  std::string dir;
  bool haveDir = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long long value = 0;
    if (optionsEnded || arg.empty() || arg[0] != '-') {
      if (haveDir) return usage();  // one directory only
      dir = arg;
      haveDir = true;
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      return 0;
    } else if (arg == "--no-fbx") {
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
      return usage();  // an unknown option is never taken for a directory
    }
  }
  if (!haveDir || dir.empty()) return usage();
  try {
    mn::datagen::generateFaceData(dir, options);
  } catch (const std::exception& e) {
    std::cerr << "face_data_generator: " << e.what() << '\n';
    return 1;
  }
  std::cout << "face data written to " << dir << '\n';
  return 0;
}
