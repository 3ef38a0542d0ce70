#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/utils/base_exception.h"

// A small reader and writer of the FBX node tree: binary FBX 7.x (node
// records with 32- or 64-bit offsets, typed properties, arrays raw or
// zlib-deflated) and ASCII FBX (6.x and 7.x layout). It knows nothing of
// scenes; fbx_mesh.h reads a mesh out of the tree.
namespace mn::fbx {

// A parse or extraction failure: truncated or inconsistent records, arrays
// whose declared lengths do not match their data, a wrong format version.
class FbxError : public utils::BaseException {
 public:
  explicit FbxError(const std::string& message);
  ~FbxError() override;
};

// One property of a node. `type` is the binary type code: 'Y' 'C' 'I' 'L'
// (integers, in `ints`), 'F' 'D' (reals, in `reals`), 'S' 'R' (string or
// raw bytes, in `text`), and arrays 'b' (one byte per value, in `text`, or
// in `ints` when built by hand), 'i' 'l' (in `ints`) and 'f' 'd' (in
// `reals`). ASCII values are typed by their spelling: quoted text 'S', a
// number 'L' or 'D' (both lists filled), an "*N { a: ... }" array 'd' with
// both lists filled when every value is integral, else only `reals`.
struct Property {
  char type = 0;
  std::vector<std::int64_t> ints;
  std::vector<double> reals;
  std::string text;

  bool isArray() const;
  bool isString() const { return type == 'S' || type == 'R'; }
  // The values as reals or integers, converting between the two; integers
  // from non-integral reals throw FbxError.
  std::vector<double> toReals() const;
  std::vector<std::int64_t> toInts() const;
  // The single value of a scalar property (FbxError when there is none).
  std::int64_t toInt() const;
};

struct Node {
  std::string name;
  std::vector<Property> properties;
  std::vector<Node> children;

  // The first child with that name, or null.
  const Node* child(const std::string& childName) const;
};

struct Document {
  bool binary = false;
  // 7400 for "FBX 7.4.0"; 0 when an ASCII file does not say.
  std::uint32_t version = 0;
  std::vector<Node> nodes;
};

// Bytes of decoded array storage a binary file of `fileBytes` bytes may
// take: 32 times its size plus 1 MiB. Deflated arrays inflate at most about
// 1000-fold, so without a budget a few kilobytes could claim gigabytes;
// real meshes (coordinates and indices deflate 1.5 to 5-fold, integers
// widen to 64 bits) stay far below it.
std::uint64_t decodeBudgetBytes(std::uint64_t fileBytes);

// Parses a whole file image. Binary files begin with "Kaydara FBX Binary";
// anything else is read as ASCII. Throws FbxError naming what is wrong and
// where (byte offset or line); never reads outside `bytes`. Arrays that
// would decode beyond decodeBudgetBytes(bytes.size()) are refused before
// they are allocated.
Document parse(const std::string& bytes);

// Binary FBX of a node tree, version 7400 (32-bit offsets) or 7500 and
// above (64-bit offsets); arrays of at least `compressMinBytes` bytes are
// zlib-deflated.
std::string writeBinary(const Document& document, std::uint32_t version = 7400,
                        std::size_t compressMinBytes = 128);

// ASCII FBX 7.x text of a node tree ("*N { a: ... }" arrays).
std::string writeAscii(const Document& document);

}  // namespace mn::fbx
