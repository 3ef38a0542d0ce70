#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mn::model {

// One regularization term on the model arguments: on one argument
// (firstArg == secondArg), pulling it toward `center`, or tying two
// arguments together. `functionType` is the face solver's code of the
// penalty function; `center` is not stored in the options file (0 after
// reading) and is set by the tracking engine before each solve.
struct RegularizationDescription {
  std::uint64_t firstArg = 0;
  std::uint64_t secondArg = 0;
  double center = 0.0;
  std::uint64_t functionType = 0;
  double weight = 0.0;
};

// How the face solver treats the arguments of one modifier model: one
// activation code per argument (0 is the identity), the regularization
// terms, and the weight of the reprojection residuals against them.
struct HModelOptions {
  HModelOptions();
  // Identity activations for argsCount arguments, no regularization.
  explicit HModelOptions(std::uint64_t argsCount);

  std::vector<RegularizationDescription> regularizations;
  std::vector<std::uint64_t> activations;
  double residualsWeight = 60.0;
};

// First word of an options file.
extern const char* const HMODEL_OPTIONS_HEADER;

// Activation and regularization codes that the face solver implements;
// the options reader refuses any other code.
inline constexpr std::uint64_t ACTIVATION_CODES_COUNT = 2;
inline constexpr std::uint64_t REGULARIZATION_CODES_COUNT = 4;

// Reads an options text file: "MWE3", the residuals weight, the activation
// count and codes, the regularization count and per term first argument,
// second argument, function code and weight, all blank-separated (line
// structure does not matter). Throws mn::HModelException with
// "failed to read model options file" when the file cannot be opened,
// "invalid model options file" for a wrong first word, and
// "invalid model options file: <what>" for a value that cannot be read, a
// count that the file's size cannot hold, an unknown activation or
// regularization code, a term on an argument beyond the activation count
// or a non-finite weight.
HModelOptions readHModelOptions(const std::string& path);

// Writes `options` in the format above (numbers in the stream's general
// notation, 6 significant digits), replacing an existing file. Throws
// mn::HModelException "failed to write model options file" when the file
// cannot be created or written completely.
void writeHModelOptions(const std::string& path, const HModelOptions& options);

}  // namespace mn::model
