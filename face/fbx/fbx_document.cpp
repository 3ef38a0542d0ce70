/*
 * Converts FBX documents between bytes and a tree of named nodes with typed properties. Parsing
 * looks at the signature and hands the bytes to the binary or the ASCII reader; both fill the same
 * tree. The property accessors hide which of the value lists a reader filled, and the two writers
 * go through them, so a tree read from one format can be written in the other. The binary writer
 * appends to one string and goes back to fill in sizes and offsets once they are known.
 */
#include "face/fbx/fbx_document.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale>
#include <sstream>

#include <zlib.h>

#include "face/fbx/detail/fbx_io.h"

namespace mn::fbx {

FbxError::FbxError(const std::string& message) : utils::BaseException(message) {}

FbxError::~FbxError() = default;

// The letter 'c' is absent because the binary reader renames such arrays to 'b'.
bool Property::isArray() const {
  return type == 'b' || type == 'i' || type == 'l' || type == 'f' || type == 'd';
}

// Total decoded array bytes a file of this size may claim: 1 MiB plus 32 times its size. A file of
// 1,000,000 bytes gets 33,048,576. The fixed part lets small files hold well-compressed arrays.
std::uint64_t decodeBudgetBytes(std::uint64_t fileBytes) {
  constexpr std::uint64_t FLOOR = std::uint64_t{1} << 20;
  constexpr std::uint64_t PER_BYTE = 32;
  // Saturates instead of overflowing; the bound is rearranged so that the test itself cannot wrap.
  if (fileBytes > (UINT64_MAX - FLOOR) / PER_BYTE) return UINT64_MAX;
  return FLOOR + PER_BYTE * fileBytes;
}

namespace {

// Bool arrays come in two forms: one byte per value in `text`, as the binary reader leaves them,
// or numbers in `ints` or `reals`. The bytes count only when both number lists are empty.
bool bytesHoldValues(const Property& p) {
  return p.type == 'b' && p.ints.empty() && p.reals.empty();
}

}  // namespace

std::vector<double> Property::toReals() const {
  if (bytesHoldValues(*this)) {
    std::vector<double> out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::uint8_t>(text[i]);
    return out;
  }
  // Existing reals win, and integers are converted only when there are none. A property with
  // neither gives an empty vector.
  if (!reals.empty() || ints.empty()) return reals;
  return std::vector<double>(ints.begin(), ints.end());
}

std::vector<std::int64_t> Property::toInts() const {
  if (bytesHoldValues(*this)) {
    std::vector<std::int64_t> out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::uint8_t>(text[i]);
    return out;
  }
  // Prefers `ints`, because a detour through double would lose digits of ids beyond 2^53.
  if (!ints.empty() || reals.empty()) return ints;
  std::vector<std::int64_t> out;
  out.reserve(reals.size());
  for (const double value : reals) {
    // The bound lies just below 2^63, about 9.223e18, so the cast cannot overflow. Writing the
    // comparison negated also rejects NaN, for which every comparison is false.
    if (!(std::abs(value) < 9.2e18) || std::floor(value) != value)
      throw FbxError("value " + std::to_string(value) + " is not an integer");
    out.push_back(static_cast<std::int64_t>(value));
  }
  return out;
}

// Gives the first value, also for an array, and throws when there is none.
std::int64_t Property::toInt() const {
  const std::vector<std::int64_t> values = toInts();
  if (values.empty()) throw FbxError("property has no value");
  return values.front();
}

// Searches direct children only and returns the first match, or null. The pointer leads into
// `children`, so adding or removing children may invalidate it.
const Node* Node::child(const std::string& childName) const {
  for (const Node& node : children)
    if (node.name == childName) return &node;
  return nullptr;
}

// Whatever lacks the binary signature is treated as ASCII, so unrelated data is reported with that
// parser's errors.
Document parse(const std::string& bytes) {
  if (detail::isBinary(bytes)) return detail::parseBinary(bytes);
  return detail::parseAscii(bytes);
}

namespace {

// Appends the value in the host's byte order, which matches the file only on a little-endian
// machine.
template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

template <typename T>
std::string rawArray(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Writes the layout that readProperty reads. Scalars and strings return from the first switch;
// arrays fall out of it to the second, which builds their raw bytes, and share the header code at
// the end.
void writeProperty(std::string& out, const Property& p, std::size_t compressMinBytes) {
  out.push_back(p.type);
  switch (p.type) {
    case 'Y':
      put<std::int16_t>(out, static_cast<std::int16_t>(p.toInt()));
      return;
    case 'C':
      put<std::uint8_t>(out, p.toInt() != 0 ? 1 : 0);
      return;
    case 'I':
      put<std::int32_t>(out, static_cast<std::int32_t>(p.toInt()));
      return;
    case 'L':
      put<std::int64_t>(out, p.toInt());
      return;
    case 'F':
      put<float>(out, static_cast<float>(p.toReals().at(0)));
      return;
    case 'D':
      put<double>(out, p.toReals().at(0));
      return;
    case 'S':
    case 'R':
      put<std::uint32_t>(out, static_cast<std::uint32_t>(p.text.size()));
      out += p.text;
      return;
    default:
      break;
  }
  std::string raw;
  std::size_t count = 0;
  switch (p.type) {
    case 'b': {
      if (bytesHoldValues(p)) {
        count = p.text.size();
        raw = p.text;
        break;
      }
      const auto values = p.toInts();
      count = values.size();
      for (const auto v : values) raw.push_back(static_cast<char>(v));
      break;
    }
    case 'i': {
      const auto values = p.toInts();
      count = values.size();
      raw = rawArray(std::vector<std::int32_t>(values.begin(), values.end()));
      break;
    }
    case 'l': {
      const auto values = p.toInts();
      count = values.size();
      raw = rawArray(values);
      break;
    }
    case 'f': {
      const auto values = p.toReals();
      count = values.size();
      raw = rawArray(std::vector<float>(values.begin(), values.end()));
      break;
    }
    case 'd': {
      const auto values = p.toReals();
      count = values.size();
      raw = rawArray(values);
      break;
    }
    default:
      throw FbxError("cannot write property type '" + std::string(1, p.type) + "'");
  }
  put<std::uint32_t>(out, static_cast<std::uint32_t>(count));
  // Arrays of exactly the threshold size are deflated too, and a threshold of 0 deflates all of
  // them, even where that makes them longer.
  if (raw.size() >= compressMinBytes) {
    // compressBound gives the worst-case size. compress2 then replaces it with the real one, to
    // which the buffer is cut.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
      throw FbxError("failed to deflate an array");
    packed.resize(packedSize);
    put<std::uint32_t>(out, 1);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(packed.size()));
    out += packed;
  } else {
    put<std::uint32_t>(out, 0);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(raw.size()));
    out += raw;
  }
}

// Writes records whose end offset and property length precede the data they describe. Each gets a
// zero placeholder first and is patched later. Offsets count from the start of `out`, so that
// string must hold the file from its first byte.
class BinaryWriter {
 public:
  BinaryWriter(std::string& out, bool wide, std::size_t compressMinBytes)
      : out_(out), wide_(wide), compressMinBytes_(compressMinBytes) {}

  void word(std::uint64_t value) {
    if (wide_) put<std::uint64_t>(out_, value);
    else put<std::uint32_t>(out_, static_cast<std::uint32_t>(value));
  }

  // Takes an index rather than a pointer, since the string may have been reallocated since the
  // placeholder was written.
  void patch(std::size_t at, std::uint64_t value) {
    if (wide_) std::memcpy(out_.data() + at, &value, 8);
    else {
      const auto narrow = static_cast<std::uint32_t>(value);
      std::memcpy(out_.data() + at, &narrow, 4);
    }
  }

  // Three words and the name-length byte, all zero: 3 * 8 + 1 = 25 or 3 * 4 + 1 = 13 bytes.
  void closing() { out_.append(wide_ ? 25 : 13, '\0'); }

  void node(const Node& node) {
    // The record stores the name length in a single byte.
    if (node.name.size() > 255) throw FbxError("node name longer than 255 bytes");
    const std::size_t start = out_.size();
    word(0);
    word(node.properties.size());
    const std::size_t propertiesBytesAt = out_.size();
    word(0);
    out_.push_back(static_cast<char>(node.name.size()));
    out_ += node.name;
    const std::size_t propertiesStart = out_.size();
    for (const Property& p : node.properties) writeProperty(out_, p, compressMinBytes_);
    patch(propertiesBytesAt, out_.size() - propertiesStart);
    // The closing record is written only after children; a leaf record ends right after its
    // properties.
    if (!node.children.empty()) {
      for (const Node& child : node.children) this->node(child);
      closing();
    }
    // Patched last, because the end includes all children and their closing record.
    patch(start, out_.size());
  }

 private:
  std::string& out_;
  bool wide_;
  std::size_t compressMinBytes_;
};

// Arrays take the "*N { a: ... }" form that readArray expects, with N counted after conversion so
// that it matches the values listed.
void writeAsciiValue(std::ostream& out, const Property& p) {
  if (p.isString()) {
    out << '"' << p.text << '"';
  } else if (p.isArray()) {
    const bool realValued = p.type == 'f' || p.type == 'd';
    const std::size_t count = realValued ? p.toReals().size() : p.toInts().size();
    out << '*' << count << " {\n\ta: ";
    if (realValued) {
      const auto values = p.toReals();
      for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
    } else {
      const auto values = p.toInts();
      for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
    }
    out << "\n}";
  } else if (p.type == 'F' || p.type == 'D') {
    out << p.toReals().at(0);
  } else {
    out << p.toInt();
  }
}

// The colon must follow the name directly, or the lexer would not see a Key. `depth` is the number
// of tabs.
void writeAsciiNode(std::ostream& out, const Node& node, int depth) {
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  out << indent << node.name << ": ";
  for (std::size_t i = 0; i < node.properties.size(); ++i) {
    if (i) out << ", ";
    writeAsciiValue(out, node.properties[i]);
  }
  if (!node.children.empty()) {
    out << " {\n";
    for (const Node& child : node.children) writeAsciiNode(out, child, depth + 1);
    out << indent << "}";
  }
  out << "\n";
}

}  // namespace

std::string writeBinary(const Document& document, std::uint32_t version,
                        std::size_t compressMinBytes) {
  if (version < 7000 || version >= 8000)
    throw FbxError("cannot write binary FBX version " + std::to_string(version));
  // The explicit size is needed to copy the zero bytes within the signature.
  std::string out(detail::BINARY_MAGIC, sizeof(detail::BINARY_MAGIC));
  put<std::uint32_t>(out, version);
  BinaryWriter writer(out, version >= 7500, compressMinBytes);
  for (const Node& node : document.nodes) writer.node(node);
  // Written even for an empty document, since parseBinary insists on a closed top-level list.
  writer.closing();
  // Footer: an identifier block, zero padding to a 16-byte boundary, the
  // version again, 120 zero bytes and the closing magic.
  static const unsigned char FOOTER_ID[16] = {0xfa, 0xbc, 0xab, 0x09, 0xd0, 0xc8, 0xd4, 0x66,
                                              0xb1, 0x76, 0xfb, 0x83, 0x1c, 0xf7, 0x26, 0x7e};
  static const unsigned char FOOTER_MAGIC[16] = {0xf8, 0x5a, 0x8c, 0x6a, 0xde, 0xf5, 0xd9, 0x7e,
                                                 0xec, 0xe9, 0x0c, 0xe3, 0x75, 0x8f, 0x29, 0x0b};
  out.append(reinterpret_cast<const char*>(FOOTER_ID), 16);
  out.append(4, '\0');
  // The outer remainder turns a full 16 into 0 for sizes already aligned: 100 bytes get 12 more,
  // 96 get none.
  out.append((16 - out.size() % 16) % 16, '\0');
  put<std::uint32_t>(out, version);
  out.append(120, '\0');
  out.append(reinterpret_cast<const char*>(FOOTER_MAGIC), 16);
  return out;
}

std::string writeAscii(const Document& document) {
  std::ostringstream out;
  // The classic locale keeps '.' as the decimal point and adds no digit grouping, whatever the
  // global locale is; commas would otherwise read as value separators.
  out.imbue(std::locale::classic());
  // Seventeen significant digits are enough to read back the same double.
  out.precision(17);
  const std::uint32_t version = document.version != 0 ? document.version : 7400;
  // Version 7400 prints as 7.4.0. This line is a comment to the lexer, so parseAscii takes the
  // version from the header node instead.
  out << "; FBX " << version / 1000 << '.' << version / 100 % 10 << '.' << version % 100
      << " project file\n";
  for (const Node& node : document.nodes) writeAsciiNode(out, node, 0);
  return out.str();
}

}  // namespace mn::fbx
