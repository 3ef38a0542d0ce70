#pragma once

#include <string>
#include <string_view>

struct aiScene;

namespace rrg {

// What Assimp is asked to read is checked before the importer sees it: its
// readers trust the counts a header declares (a 43-byte OFF declaring 50
// million vertices costs gigabytes), some never return or crash on a
// header cut short (binary PLY), and several leak what they allocated when
// they give up on a file. So every scene or mesh file is read once here and
// refused, with a one-line reason, when its header is incomplete, when a
// count it declares needs more bytes than the file holds, when an index
// names an element its list does not have, or when a coordinate is not a
// finite number within kMaxCoordinate. Time and memory are in proportion to
// the file's size.
//
// The format is told by the file's first bytes, never by its name; when the
// name's extension belongs to another format that is checked here, the
// bytes are checked as that one too, since Assimp picks its reader by the
// name first. Formats not told apart here (FBX and the rest) pass
// unchecked.

enum class ImportFormat { Unknown, Ply, Off, Obj, Stl, X, Collada, Gltf, Glb, Smd, Nff };

// Coordinates beyond this are refused: their squares (distances, normal
// lengths) would not fit a float.
constexpr double kMaxCoordinate = 1e18;

// The format of a file that starts with `head` (its first few kilobytes).
ImportFormat detectImportFormat(std::string_view head);
// The format an extension names ("ply", "PLY", ...), Unknown otherwise.
ImportFormat formatOfExtension(const std::string& path);
const char* formatName(ImportFormat format);

// "" when the file may go to the importer, else why not (without the path).
// A file that cannot be opened passes: the importer reports it.
std::string checkImportInput(const std::string& path);
// The same on bytes in memory, read as `format`.
std::string checkImportBytes(std::string_view bytes, ImportFormat format);

// After the import: "" when every mesh's vertices are finite and within
// kMaxCoordinate, and every face index names a vertex of its mesh.
std::string checkImportedScene(const aiScene& scene);

}  // namespace rrg
