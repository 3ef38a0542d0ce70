/*
 * Reads and writes the text file of model options. The reader takes the whole file into memory and
 * parses it value by value in a fixed order, checking counts before they size a list and codes
 * before they are accepted. Activations have to come before the regularizations, whose argument
 * numbers are checked against the activation count. The writer formats everything in memory and
 * only then touches the file. Both sides use the classic locale, so the decimal separator is a
 * point whatever the global locale is.
 */
#include "face/model/hmodel_options.h"

#include <cmath>
#include <fstream>
#include <locale>
#include <sstream>

#include "face/model/hmodel_exception.h"

namespace mn::model {

const char* const HMODEL_OPTIONS_HEADER = "MWE3";

HModelOptions::HModelOptions() = default;

HModelOptions::HModelOptions(std::uint64_t argsCount) : activations(argsCount, 0) {}

namespace {

[[noreturn]] void invalid(const std::string& what) {
  throw HModelException("invalid model options file: " + what);
}

// Reads one value; a missing or malformed value is refused instead of
// leaving the default in place.
template <typename T>
T readValue(std::istream& in, const char* what) {
  T value{};
  if (!(in >> value)) invalid(std::string("cannot read ") + what);
  return value;
}

std::uint64_t readUnsigned(std::istream& in, const char* what) {
  // operator>> accepts "-1" for unsigned types and wraps it; refuse signs.
  in >> std::ws;
  // At the end of the text peek() yields end-of-file rather than a sign, and the read below then
  // reports the missing value.
  if (in.peek() == '-') invalid(std::string("negative ") + what);
  return readValue<std::uint64_t>(in, what);
}

}  // namespace

HModelOptions readHModelOptions(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw HModelException("failed to read model options file");
  std::ostringstream buffer;
  // An empty file gives empty text, which the header check below refuses.
  buffer << file.rdbuf();
  const std::string text = buffer.str();
  // Every value takes at least one character and one separator, so no count
  // can exceed half the file's size.
  const std::uint64_t maxCount = text.size() / 2;

  std::istringstream in(text);
  in.imbue(std::locale::classic());
  std::string header;
  if (!(in >> header) || header != HMODEL_OPTIONS_HEADER)
    throw HModelException("invalid model options file");

  HModelOptions options;
  options.residualsWeight = readValue<double>(in, "residuals weight");
  if (!std::isfinite(options.residualsWeight)) invalid("residuals weight is not finite");

  const std::uint64_t activationsCount = readUnsigned(in, "activation count");
  // Checked before the resize, so a corrupt count cannot request a huge allocation: a 20-byte file
  // may announce at most 10 codes.
  if (activationsCount > maxCount) invalid("activation count exceeds the file size");
  options.activations.resize(activationsCount);
  for (std::uint64_t i = 0; i < activationsCount; ++i) {
    const std::uint64_t code = readUnsigned(in, "activation code");
    if (code >= ACTIVATION_CODES_COUNT)
      invalid("unknown activation code " + std::to_string(code) + " for argument " +
              std::to_string(i));
    options.activations[i] = code;
  }

  const std::uint64_t regularizationsCount = readUnsigned(in, "regularization count");
  // Each term takes four values, hence a quarter of the limit: an 80-byte file allows 10 terms.
  // Dividing the limit instead of multiplying the count avoids overflow for huge counts.
  if (regularizationsCount > maxCount / 4) invalid("regularization count exceeds the file size");
  options.regularizations.resize(regularizationsCount);
  for (std::uint64_t i = 0; i < regularizationsCount; ++i) {
    RegularizationDescription& term = options.regularizations[i];
    term.firstArg = readUnsigned(in, "regularization argument");
    term.secondArg = readUnsigned(in, "regularization argument");
    term.functionType = readUnsigned(in, "regularization function code");
    term.weight = readValue<double>(in, "regularization weight");
    term.center = 0.0;
    const std::string which = "regularization " + std::to_string(i);
    // Both numbers are 0-based, so with 3 activations 0 to 2 pass. Equal numbers are accepted, as
    // they describe a term on a single argument.
    if (term.firstArg >= activationsCount || term.secondArg >= activationsCount)
      invalid(which + " names an argument beyond the activation count");
    if (term.functionType >= REGULARIZATION_CODES_COUNT)
      invalid(which + " has unknown function code " + std::to_string(term.functionType));
    if (!std::isfinite(term.weight)) invalid(which + " has a non-finite weight");
  }
  // Parsing stops after the last announced term; text that follows it is not looked at.
  return options;
}

void writeHModelOptions(const std::string& path, const HModelOptions& options) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << HMODEL_OPTIONS_HEADER << '\n';
  // Default stream precision applies here and to the term weights: 0.12345678 is written as
  // 0.123457 and reads back as that.
  out << options.residualsWeight << '\n';
  out << options.activations.size() << '\n';
  // Without activations this leaves a blank line, which the reader skips as whitespace.
  for (const std::uint64_t code : options.activations) out << code << ' ';
  out << '\n';
  out << options.regularizations.size() << '\n';
  for (const RegularizationDescription& term : options.regularizations)
    out << term.firstArg << ' ' << term.secondArg << ' ' << term.functionType << ' '
        << term.weight << '\n';

  // Opening discards the old contents, so a write that fails afterwards can leave a shortened file
  // behind.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::string text = out.str();
  // The flush pushes buffered bytes out while the result can still be checked; an error met only
  // when the stream is destroyed would go unnoticed.
  if (!file || !file.write(text.data(), static_cast<std::streamsize>(text.size())) ||
      !file.flush())
    throw HModelException("failed to write model options file");
}

}  // namespace mn::model
