// Binary FBX: a 27-byte header ("Kaydara FBX Binary  \0\x1a\0" and the
// version), then node records. A record is its end offset, property count
// and property-list length (32-bit before version 7500, 64-bit from it), a
// one-byte name length, the name, the properties and the child records,
// closed by an all-zero record when it has children. The top-level list
// ends with an all-zero record; the footer after it is not read.
#include <cstring>
#include <limits>

#include <zlib.h>

#include "face/fbx/detail/fbx_io.h"
#include "face/fbx/fbx_document.h"

namespace mn::fbx::detail {
namespace {

// Bounds the recursion of readList, which calls itself once per level of children.
constexpr std::size_t MAX_DEPTH = 64;
// Arrays bigger than this are refused (2 GiB of data).
constexpr std::uint64_t MAX_ARRAY_BYTES = std::uint64_t{1} << 31;
// zlib's deflate never compresses better than about 1032:1.
constexpr std::uint64_t MAX_DEFLATE_RATIO = 1032;

// Bounds-checked access to the file bytes. The position belongs to the caller and advances only
// when a read succeeds, so errors name the byte where the failed field starts. One decode budget
// covers all arrays of the file together. The byte string must outlive the reader.
class Reader {
 public:
  explicit Reader(const std::string& bytes)
      : data_(bytes), budget_(decodeBudgetBytes(bytes.size())) {}

  // Charges `bytes` of decoded array storage against the file's budget.
  void charge(std::uint64_t bytes, const std::string& where) {
    // Comparing before subtracting keeps the unsigned budget from wrapping around.
    if (bytes > budget_)
      throw FbxError("arrays decode to more than " +
                     std::to_string(decodeBudgetBytes(data_.size())) + " bytes, out of proportion to the " +
                     std::to_string(data_.size()) + "-byte file" + where);
    budget_ -= bytes;
  }

  std::uint64_t size() const { return data_.size(); }

  template <typename T>
  T read(std::uint64_t& pos, std::uint64_t limit, const char* what) const {
    if (limit > data_.size()) limit = data_.size();
    // Testing pos against limit first keeps the unsigned subtraction from wrapping. The
    // alternative form pos + sizeof(T) > limit could overflow for offsets near the top of the
    // range.
    if (pos > limit || limit - pos < sizeof(T))
      throw FbxError(std::string("truncated ") + what + " at byte " + std::to_string(pos));
    T value;
    std::memcpy(&value, data_.data() + pos, sizeof(T));  // little-endian host
    pos += sizeof(T);
    return value;
  }

  std::string bytes(std::uint64_t& pos, std::uint64_t count, std::uint64_t limit,
                    const char* what) const {
    if (limit > data_.size()) limit = data_.size();
    if (pos > limit || limit - pos < count)
      throw FbxError(std::string("truncated ") + what + " at byte " + std::to_string(pos));
    std::string out = data_.substr(pos, count);
    pos += count;
    return out;
  }

  const char* at(std::uint64_t pos) const { return data_.data() + pos; }

 private:
  const std::string& data_;
  std::uint64_t budget_;
};

// Size of one element as stored in the file, before widening. Zero marks a type that is no array;
// readProperty calls this for array types only.
std::size_t elementSize(char type) {
  switch (type) {
    case 'b':
    case 'c':
      return 1;
    case 'i':
    case 'f':
      return 4;
    case 'l':
    case 'd':
      return 8;
    default:
      return 0;
  }
}

// Widens `count` little-endian values of type T into `out`.
template <typename T, typename U>
void decodeArray(const std::string& raw, std::uint64_t count, std::vector<U>& out) {
  // `raw` must hold at least count * sizeof(T) bytes. readProperty makes sure of that for both
  // encodings before it gets here.
  out.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, raw.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<U>(value);
  }
}

// Bytes an array of `count` values of `type` takes once decoded: bools stay
// one byte each, integers widen to 64 bits, reals to double.
std::uint64_t decodedBytes(char type, std::uint64_t count) {
  // A thousand floats take 4000 bytes in the file but are charged as 8000, the size of the doubles
  // they become.
  return type == 'b' || type == 'c' ? count : count * 8;
}

// Reads one type byte and then the layout that type calls for, leaving pos just behind the value.
// The limit is the end of the node's property list, so a bad length cannot reach into the child
// records. Numbers land in `ints` or `reals`, while strings, raw data and bool arrays stay as
// bytes in `text`.
Property readProperty(Reader& in, std::uint64_t& pos, std::uint64_t limit) {
  Property p;
  p.type = in.read<char>(pos, limit, "property type");
  switch (p.type) {
    case 'Y':
      p.ints.push_back(in.read<std::int16_t>(pos, limit, "property"));
      break;
    case 'C':
      // Any nonzero byte counts as true and is stored as 1.
      p.ints.push_back(in.read<std::uint8_t>(pos, limit, "property") != 0 ? 1 : 0);
      break;
    case 'I':
      p.ints.push_back(in.read<std::int32_t>(pos, limit, "property"));
      break;
    case 'L':
      p.ints.push_back(in.read<std::int64_t>(pos, limit, "property"));
      break;
    case 'F':
      p.reals.push_back(in.read<float>(pos, limit, "property"));
      break;
    case 'D':
      p.reals.push_back(in.read<double>(pos, limit, "property"));
      break;
    case 'S':
    case 'R': {
      const std::uint32_t length = in.read<std::uint32_t>(pos, limit, "string length");
      p.text = in.bytes(pos, length, limit, "string");
      break;
    }
    case 'b':
    case 'c':
    case 'i':
    case 'l':
    case 'f':
    case 'd': {
      const std::uint64_t start = pos;
      // The 32-bit count is widened to 64 bits here, so the products with an element size of up to
      // 8 cannot overflow.
      const std::uint64_t count = in.read<std::uint32_t>(pos, limit, "array header");
      const std::uint32_t encoding = in.read<std::uint32_t>(pos, limit, "array header");
      const std::uint64_t stored = in.read<std::uint32_t>(pos, limit, "array header");
      const std::uint64_t bytes = count * elementSize(p.type);
      const std::string where = " of the array at byte " + std::to_string(start);
      if (bytes > MAX_ARRAY_BYTES) throw FbxError("array too large" + where);
      // Charged before anything is allocated; raw data inflates to at most
      // the decoded size.
      in.charge(decodedBytes(p.type, count), where);
      std::string raw;
      if (encoding == 0) {
        if (stored != bytes)
          throw FbxError("array length " + std::to_string(count) + " does not match its " +
                         std::to_string(stored) + " stored bytes" + where);
        raw = in.bytes(pos, stored, limit, "array data");
      } else if (encoding == 1) {
        // Refuses impossible lengths before the output buffer is allocated. Ten stored bytes may
        // claim at most 10 * 1032 + 64 = 10384 bytes; the extra 64 leave room for very short
        // streams.
        if (bytes > stored * MAX_DEFLATE_RATIO + 64)
          throw FbxError("array length " + std::to_string(count) + " cannot come from " +
                         std::to_string(stored) + " deflated bytes" + where);
        const std::string packed = in.bytes(pos, stored, limit, "array data");
        raw.assign(bytes, '\0');
        // zlib takes the buffer capacity in this variable and returns the number of bytes written.
        // A stream that is too long fails with an error status, and one that is too short shows up
        // as a smaller count, so both checks below are needed.
        uLongf produced = static_cast<uLongf>(bytes);
        const int status =
            uncompress(reinterpret_cast<Bytef*>(raw.data()), &produced,
                       reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size()));
        if (status != Z_OK || produced != bytes)
          throw FbxError("deflated array does not inflate to its " + std::to_string(count) +
                         " elements" + where);
      } else {
        throw FbxError("unknown array encoding " + std::to_string(encoding) + where);
      }
      switch (p.type) {
        case 'b':
        case 'c':
          // Both byte-array letters become 'b', the only one of the two that Property::isArray and
          // the writer know.
          p.type = 'b';
          p.text = std::move(raw);
          break;
        case 'i':
          decodeArray<std::int32_t>(raw, count, p.ints);
          break;
        case 'l':
          decodeArray<std::int64_t>(raw, count, p.ints);
          break;
        case 'f':
          decodeArray<float>(raw, count, p.reals);
          break;
        case 'd':
          decodeArray<double>(raw, count, p.reals);
          break;
      }
      break;
    }
    default:
      throw FbxError("unknown property type '" + std::string(1, p.type) + "' at byte " +
                     std::to_string(pos - 1));
  }
  return p;
}

// Walks the node records recursively. `wide` is fixed for the whole file and selects 64-bit or
// 32-bit record fields.
class NodeParser {
 public:
  NodeParser(Reader& in, bool wide) : in_(in), wide_(wide) {}

  std::uint64_t headerSize() const { return wide_ ? 25 : 13; }

  std::uint64_t readWord(std::uint64_t& pos, std::uint64_t limit) const {
    return wide_ ? in_.read<std::uint64_t>(pos, limit, "node record")
                 : in_.read<std::uint32_t>(pos, limit, "node record");
  }

  // Reads records from pos until an all-zero record or `limit`; returns
  // false when the list ended at `limit` without a closing record.
  bool readList(std::uint64_t& pos, std::uint64_t limit, std::size_t depth,
                std::vector<Node>& out) const {
    if (depth > MAX_DEPTH) throw FbxError("nodes nested deeper than " + std::to_string(MAX_DEPTH));
    while (pos < limit) {
      const std::uint64_t start = pos;
      // The end is an offset from the start of the file, not from this record, which is why it can
      // be compared with pos and limit directly.
      const std::uint64_t end = readWord(pos, limit);
      const std::uint64_t propertiesCount = readWord(pos, limit);
      const std::uint64_t propertiesBytes = readWord(pos, limit);
      const std::uint8_t nameLength = in_.read<std::uint8_t>(pos, limit, "node record");
      // A zero end offset marks the closing record, whose other fields must be zero as well. No
      // real record can end at 0, because the file header comes first.
      if (end == 0) {
        if (propertiesCount != 0 || propertiesBytes != 0 || nameLength != 0)
          throw FbxError("malformed closing record at byte " + std::to_string(start));
        return true;
      }
      // An end beyond the start guarantees that the loop advances, and an end within the limit
      // keeps each record inside its parent.
      if (end <= start || end > limit)
        throw FbxError("node record at byte " + std::to_string(start) + " ends at " +
                       std::to_string(end) + ", outside its parent (" + std::to_string(limit) + ")");
      Node node;
      node.name = in_.bytes(pos, nameLength, end, "node name");
      // Reading the name with `end` as its limit has already ensured pos <= end, so the
      // subtraction cannot wrap.
      if (propertiesBytes > end - pos)
        throw FbxError("properties of node '" + node.name + "' overrun its record");
      const std::uint64_t propertiesEnd = pos + propertiesBytes;
      // Each property takes at least its type byte, so 5 properties cannot fit in 4 bytes. The
      // check has to come before reserve, which would otherwise allocate for whatever count the
      // file claims.
      if (propertiesCount > propertiesBytes)
        throw FbxError("node '" + node.name + "' declares more properties than bytes");
      node.properties.reserve(propertiesCount);
      for (std::uint64_t i = 0; i < propertiesCount; ++i)
        node.properties.push_back(readProperty(in_, pos, propertiesEnd));
      if (pos != propertiesEnd)
        throw FbxError("properties of node '" + node.name + "' do not fill their " +
                       std::to_string(propertiesBytes) + " bytes");
      // Bytes left after the properties are the child list. Its return value is not needed: a
      // nested list may stop at the record's end without a closing record, and the position check
      // catches a list that closes too early.
      if (pos < end) {
        readList(pos, end, depth + 1, node.children);
        if (pos != end)
          throw FbxError("children of node '" + node.name + "' do not end with the record");
      }
      out.push_back(std::move(node));
    }
    return false;
  }

 private:
  Reader& in_;
  bool wide_;
};

}  // namespace

// Spelled out as single characters because it contains zero bytes and has no terminator. Compare
// or copy it by length, never as a C string.
const char BINARY_MAGIC[23] = {'K', 'a', 'y', 'd', 'a', 'r', 'a', ' ', 'F', 'B', 'X', ' ',
                               'B', 'i', 'n', 'a', 'r', 'y', ' ', ' ', '\0', '\x1a', '\0'};

bool isBinary(const std::string& bytes) {
  // Only the 18 readable characters are compared. A file damaged in the control bytes after them
  // still goes to parseBinary and gets an error about its binary header instead of a puzzling
  // ASCII one.
  return bytes.size() >= 18 && std::memcmp(bytes.data(), BINARY_MAGIC, 18) == 0;
}

// Checks the 27 header bytes, picks the field width from the version and reads the top-level list,
// which, unlike nested ones, must have its closing record.
Document parseBinary(const std::string& bytes) {
  Reader in(bytes);
  if (bytes.size() < 27 || std::memcmp(bytes.data(), BINARY_MAGIC, 23) != 0)
    throw FbxError("truncated or malformed binary header");
  // The version follows the 23 magic bytes and ends the header at byte 27, where the first record
  // starts.
  std::uint64_t pos = 23;
  Document document;
  document.binary = true;
  document.version = in.read<std::uint32_t>(pos, bytes.size(), "header");
  if (document.version < 7000 || document.version >= 8000)
    throw FbxError("unsupported binary FBX version " + std::to_string(document.version) +
                   " (7000 to 7999 are read)");
  NodeParser parser(in, document.version >= 7500);
  if (!parser.readList(pos, bytes.size(), 0, document.nodes))
    throw FbxError("truncated file: the top-level node list is not closed");
  return document;
}

}  // namespace mn::fbx::detail
