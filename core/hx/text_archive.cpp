/*
 * Writes and reads text archives: a signature string and a library version, then values as tokens
 * separated by blanks. Numbers go through to_chars and from_chars, so their format doesn't depend
 * on a locale. Each save method has a reading partner, and both sides must make their calls in the
 * same order, because the tokens carry no names or types. When reading, scanNumber cuts out one
 * token and the typed readers convert and range-check it; errors end in fail(), which throws.
 */
#include "core/hx/text_archive.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace hx::detail {
namespace {

// Longest number token we accept. Writers produce at most 24 characters;
// the bound keeps corrupt text from growing one token without end.
constexpr std::size_t kMaxNumberLength = 4096;

// Takes an int so that the end-of-file value can be passed as it is; it matches none of the
// characters.
bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

template <class T>
std::size_t formatFloat(char* out, std::size_t size, T value, int digits) {
  // The general format drops trailing zeros. Only the end pointer is used, so the buffer must be
  // large enough for the requested digits.
  const auto result = std::to_chars(out, out + size, value, std::chars_format::general, digits);
  return static_cast<std::size_t>(result.ptr - out);
}

}  // namespace

SerializationException::SerializationException(int version, const std::string& message)
    : version_(version), errorMessage_(message) {}

ArchiveException::ArchiveException(const std::string& message)
    : utils::BaseException(message) {}
ArchiveException::~ArchiveException() = default;

// ---------------------------------------------------------------- writing

TextOArchive::TextOArchive(std::ostream& os) : os_(os) {
  // The signature and version must come first, as the reader's constructor consumes them before
  // anything else.
  saveString(kArchiveSignature);
  saveUnsigned(kLibraryVersion);
}

void TextOArchive::close() {
  os_.put('\n');
  // A buffered stream may report a write error only when flushed, so the flush comes before the
  // check.
  os_.flush();
  checkStream();
}

void TextOArchive::checkStream() {
  if (!os_) throw ArchiveException("archive: the output stream failed");
}

void TextOArchive::token(const char* text, std::size_t size) {
  // The blank goes before each token but the first, so no token needs to know whether another
  // follows.
  if (!firstToken_) os_.put(' ');
  firstToken_ = false;
  os_.write(text, static_cast<std::streamsize>(size));
  checkStream();
}

void TextOArchive::saveCollectionHeader(std::size_t count, unsigned itemVersion) {
  saveUnsigned(count);
  saveUnsigned(itemVersion);
}

void TextOArchive::saveBool(bool value) { token(value ? "1" : "0", 1); }

void TextOArchive::saveSigned(long long value) {
  // A 64-bit value takes at most 20 characters, as in -9223372036854775808. to_chars adds no
  // terminating NUL, hence the explicit length.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  token(text, static_cast<std::size_t>(result.ptr - text));
}

void TextOArchive::saveUnsigned(unsigned long long value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  token(text, static_cast<std::size_t>(result.ptr - text));
}

void TextOArchive::saveFloat(float value) {
  char text[64];
  // That is 6 + 2 = 8 significant digits: a third is written as 0.33333334.
  token(text, formatFloat(text, sizeof text, value, std::numeric_limits<float>::digits10 + 2));
}

void TextOArchive::saveDouble(double value) {
  char text[64];
  // Here 15 + 2 = 17 significant digits, so 0.1 is written as 0.10000000000000001.
  token(text, formatFloat(text, sizeof text, value, std::numeric_limits<double>::digits10 + 2));
}

// The length is one token; the characters follow after a single blank.
void TextOArchive::saveString(const std::string& value) {
  // The length lets the characters contain blanks or digits without confusing the reader: "a b"
  // followed by the number 7 gives "3 a b 7".
  saveUnsigned(value.size());
  os_.put(' ');
  os_.write(value.data(), static_cast<std::streamsize>(value.size()));
  checkStream();
}

// ---------------------------------------------------------------- reading

TextIArchive::TextIArchive(std::istream& is) : buf_(is.rdbuf()) {
  // The stream's state is looked at only here. All later reads use the buffer directly, so they
  // neither set failbit nor follow the stream's formatting flags.
  if (buf_ == nullptr || !is.good()) fail("the input stream is not readable");
  if (readString() != kArchiveSignature) fail("the text is not an archive (bad signature)");
  const unsigned long long version = readUnsigned();
  // Compared before the cast to unsigned, so a huge number can't wrap round into the accepted
  // range.
  if (version > kNewestLibraryVersion)
    fail("archive library version " + std::to_string(version) + " is newer than " +
         std::to_string(kNewestLibraryVersion));
  libraryVersion_ = static_cast<unsigned>(version);
}

void TextIArchive::fail(const std::string& what) const {
  // Never returns, so the code after a failed check may rely on the condition it tested.
  throw ArchiveException("archive: " + what + " (at token " + std::to_string(tokens_ + 1) + ")");
}

unsigned TextIArchive::readClassRecord(const char* className) {
  // A class record is a tracking flag followed by the class version. Only flag 0 is accepted; 1
  // gets a message of its own.
  const long long tracking = readSigned();
  if (tracking == 1)
    fail(std::string("tracked objects are not supported (class ") + className + ")");
  if (tracking != 0) fail("tracking flag " + std::to_string(tracking) + " is not 0 or 1");
  return readIntegral<unsigned>();
}

std::size_t TextIArchive::loadCollectionHeader() {
  const std::size_t count = readIntegral<std::size_t>();
  // Library versions up to 3 wrote no item version.
  if (libraryVersion_ > 3) readIntegral<unsigned>();
  // The item version was read only to move past it, so that the next read starts at the first
  // item.
  return count;
}

// Collects the characters of one number the way a stream extractor in the
// classic locale does: leading whitespace is skipped, and the token ends at
// the first character that can't continue the number (so "12}" gives 12 and
// leaves the brace). Floats may also be written nan, inf, -nan or -inf.
std::string TextIArchive::scanNumber(bool floating, const char* what) {
  // From here on c is the next character not yet consumed: sgetc looks without advancing, snextc
  // advances and then looks.
  int c = buf_->sgetc();
  while (c != std::char_traits<char>::eof() && isSpace(c)) c = buf_->snextc();
  if (c == std::char_traits<char>::eof()) fail(std::string("the text ends where ") + what + " was expected");
  ++tokens_;

  std::string text;
  auto take = [&] {
    text.push_back(static_cast<char>(c));
    if (text.size() > kMaxNumberLength) fail(std::string("overlong ") + what);
    c = buf_->snextc();
  };
  if (c == '+' || c == '-') take();
  // Any sign has already been taken, which is how -nan and -inf get here. Only lower case matches,
  // and characters after the third stay in the buffer.
  if (floating && (c == 'n' || c == 'i')) {
    const char* word = c == 'n' ? "nan" : "inf";
    for (const char* p = word; *p != '\0'; ++p) {
      if (c != *p) fail(std::string("malformed ") + what);
      take();
    }
    return text;
  }
  while (isDigit(c)) take();
  if (floating) {
    if (c == '.') {
      take();
      while (isDigit(c)) take();
    }
    // The exponent mark is taken even if no digits follow: "1e" becomes a whole token, which
    // parseFloat then refuses because from_chars stops after the 1.
    if (c == 'e' || c == 'E') {
      take();
      if (c == '+' || c == '-') take();
      while (isDigit(c)) take();
    }
  }
  // A lone sign or point isn't empty and passes; the typed readers refuse it when they convert it.
  if (text.empty()) fail(std::string("malformed ") + what);
  return text;
}

long long TextIArchive::readSigned() {
  const std::string text = scanNumber(false, "an integer");
  const char* first = text.data();
  // from_chars doesn't accept a leading plus sign, so it is skipped.
  if (*first == '+') ++first;
  long long value = 0;
  const auto result = std::from_chars(first, text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) fail("integer " + text + " out of range");
  if (result.ec != std::errc() || result.ptr != text.data() + text.size())
    fail("malformed integer '" + text + "'");
  return value;
}

unsigned long long TextIArchive::readUnsigned() {
  const std::string text = scanNumber(false, "an unsigned integer");
  const char* first = text.data();
  if (*first == '+') ++first;
  // from_chars would refuse the minus sign for an unsigned type anyway; testing it here gives a
  // clearer message.
  if (*first == '-') fail("negative unsigned integer '" + text + "'");
  unsigned long long value = 0;
  const auto result = std::from_chars(first, text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) fail("unsigned integer " + text + " out of range");
  if (result.ec != std::errc() || result.ptr != text.data() + text.size())
    fail("malformed unsigned integer '" + text + "'");
  return value;
}

bool TextIArchive::readBool() {
  const long long value = readSigned();
  if (value != 0 && value != 1) fail("flag " + std::to_string(value) + " is not 0 or 1");
  return value == 1;
}

namespace {

// Parses a whole float token. Values too large for T are malformed; values
// too small for T become a zero of their sign, as the stream extractors
// give them.
template <class T>
bool parseFloat(const std::string& text, T& value) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') {
    ++first;
    // Without its plus sign the rest must start like a number, so "+inf" and "+nan" are refused
    // although "inf" and "-inf" are accepted.
    if (first != last && !isDigit(*first) && *first != '.') return false;
  }
  const auto result = std::from_chars(first, last, value);
  if (result.ptr != last) return false;
  // from_chars gives the same error for too large and too small, so a second parse as long double
  // tells them apart. For a float, 1e50 isn't below 1 and is refused, while -1e-50 becomes -0.
  // Text that long double can't hold either is refused.
  if (result.ec == std::errc::result_out_of_range) {
    long double wide = 0;
    const auto retry = std::from_chars(first, last, wide);
    if (retry.ec != std::errc() || retry.ptr != last || !(std::fabs(wide) < 1)) return false;
    value = std::signbit(wide) ? -T(0) : T(0);
    return true;
  }
  return result.ec == std::errc();
}

}  // namespace

float TextIArchive::readFloat() {
  const std::string text = scanNumber(true, "a float");
  float value = 0;
  // nan and inf pass as valid values; loaders that need finite numbers must test for them, as
  // those of Pin and SurfacePoint do.
  if (!parseFloat(text, value)) fail("malformed or out-of-range float '" + text + "'");
  return value;
}

double TextIArchive::readDouble() {
  const std::string text = scanNumber(true, "a double");
  double value = 0;
  if (!parseFloat(text, value)) fail("malformed or out-of-range double '" + text + "'");
  return value;
}

// Length, one separator character, then exactly that many characters. The
// characters are taken one by one, so a corrupt length can't make us
// allocate more than the text holds.
std::string TextIArchive::readString() {
  const std::size_t size = readIntegral<std::size_t>();
  // Consumes exactly one character, whatever it is. Skipping all whitespace would eat blanks that
  // belong to the start of the string.
  if (buf_->sbumpc() == std::char_traits<char>::eof()) fail("the text ends inside a string");
  std::string value;
  for (std::size_t i = 0; i < size; ++i) {
    const int c = buf_->sbumpc();
    if (c == std::char_traits<char>::eof()) fail("the text ends inside a string");
    value.push_back(static_cast<char>(c));
  }
  return value;
}

}  // namespace hx::detail
