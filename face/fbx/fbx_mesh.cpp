/*
 * Turns a parsed FBX node tree into the numbers of one mesh. readFirstMesh picks a geometry by
 * following the links between models and geometries, then meshFromGeometry reads the points, the
 * corner list and the normal and UV layers. The corner list has to be complete before any layer is
 * read, since layers are expanded to one value per corner. One ExpandBudget, sized from the
 * numbers in the whole document, is passed down and charged before a layer allocates its output.
 * Data that does not fit ends in FbxError, so the caller gets a whole mesh or none.
 */
#include "face/fbx/fbx_mesh.h"

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <string>

namespace mn::fbx {
namespace {

// The result points into `document` and is valid only as long as the tree is.
const Node* findObjects(const Document& document) {
  for (const Node& node : document.nodes)
    if (node.name == "Objects") return &node;
  return nullptr;
}

// Class of an object node: the last string property ("Mesh", "Null", ...).
std::string objectClass(const Node& node) {
  // Searching from the back serves both layouts: FBX 7 objects carry id, name and class, FBX 6
  // objects only name and class.
  for (auto it = node.properties.rbegin(); it != node.properties.rend(); ++it)
    if (it->isString()) return it->text;
  return {};
}

// Must hold before properties[0].toInt() is called, which throws when there is no value. FBX 6
// objects begin with their name, so they have no id here.
bool hasId(const Node& node) {
  return !node.properties.empty() && !node.properties[0].isString() &&
         !node.properties[0].toInts().empty();
}

std::string text(const Node* node) {
  if (node == nullptr || node->properties.empty() || !node->properties[0].isString()) return {};
  return node->properties[0].text;
}

// The numbers of a data node: one array property (binary, FBX 7 ASCII) or
// a list of scalar properties (FBX 6 ASCII). Null node: no values.
std::vector<double> realsOf(const Node* node) {
  std::vector<double> out;
  if (node == nullptr) return out;
  for (const Property& p : node->properties) {
    // Checked before the conversion so that the error can name the node.
    if (p.isString()) throw FbxError("text among the numbers of '" + node->name + "'");
    const std::vector<double> values = p.toReals();
    out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

// Integer counterpart of realsOf. Reals are accepted when integral: 3.0 passes, 3.5 throws from
// toInts.
std::vector<std::int64_t> intsOf(const Node* node) {
  std::vector<std::int64_t> out;
  if (node == nullptr) return out;
  for (const Property& p : node->properties) {
    if (p.isString()) throw FbxError("text among the numbers of '" + node->name + "'");
    const std::vector<std::int64_t> values = p.toInts();
    out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

// Polygon number of each polygon-vertex entry (the last, unclosed run
// counts as one more polygon).
std::vector<std::size_t> polygonOfEntries(const std::vector<std::int32_t>& indices) {
  std::vector<std::size_t> polygon(indices.size());
  std::size_t current = 0;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // Stored before the increment, so a closing corner still belongs to the polygon it closes: {0,
    // 1, -3, 2, 3, -5} gives {0, 0, 0, 1, 1, 1}.
    polygon[i] = current;
    if (indices[i] < 0) ++current;
  }
  return polygon;
}

// Doubles the layer expansions of one mesh may still write.
class ExpandBudget {
 public:
  explicit ExpandBudget(std::uint64_t doubles) : left_(doubles), total_(doubles) {}

  void charge(std::uint64_t doubles, const std::string& what) {
    // Compared before subtracting, because the unsigned left_ would wrap around to a huge budget
    // otherwise.
    if (doubles > left_)
      throw FbxError(what + " would expand to more than " + std::to_string(total_) +
                     " values, out of proportion to the numbers the file holds");
    left_ -= doubles;
  }

 private:
  std::uint64_t left_;
  std::uint64_t total_;
};

// Counts over the whole subtree. An ASCII number that fills both `ints` and `reals` counts twice,
// which only widens the budget.
std::uint64_t numbersHeld(const Node& node) {
  std::uint64_t count = 0;
  for (const Property& p : node.properties)
    count += p.ints.size() + p.reals.size() + (p.type == 'b' ? p.text.size() : 0);
  for (const Node& child : node.children) count += numbersHeld(child);
  return count;
}

// Undoes the complement that marks a polygon's last corner: -1 is point 0, -5 is point 4. Widening
// comes before the negation because INT32_MIN has no positive 32-bit counterpart; here it gives
// 2147483647.
std::int64_t controlPoint(std::int32_t entry) { return entry < 0 ? -static_cast<std::int64_t>(entry) - 1 : entry; }

// Expands a layer element (normals: 3 reals per value, UVs: 2) to one value
// per polygon-vertex entry; an "AllSame" element gives its one value.
template <int D>
std::vector<std::array<double, D>> expandLayer(const Node& element, const char* dataName,
                                               const char* indexName, const MeshData& mesh,
                                               ExpandBudget& budget) {
  const std::string what = element.name;
  const Node* dataNode = element.child(dataName);
  if (dataNode == nullptr) return {};  // an element without data holds nothing
  const std::vector<double> raw = realsOf(dataNode);
  if (raw.size() % D != 0)
    throw FbxError(what + " holds " + std::to_string(raw.size()) + " values, not a multiple of " +
                   std::to_string(D));
  const std::size_t valuesCount = raw.size() / D;
  std::vector<std::int64_t> index;
  const std::string reference = text(element.child("ReferenceInformationType"));
  // A missing reference type is treated as "Direct"; any other unknown text throws.
  const bool indexed = reference == "IndexToDirect" || reference == "Index";
  if (indexed) {
    const Node* indexNode = element.child(indexName);
    if (indexNode == nullptr) throw FbxError(what + " is indexed but has no " + indexName);
    index = intsOf(indexNode);
  } else if (!reference.empty() && reference != "Direct") {
    throw FbxError(what + " has unknown reference type '" + reference + "'");
  }

  const std::string mapping = text(element.child("MappingInformationType"));
  const std::vector<std::int32_t>& entries = mesh.polygonVertexIndex;
  const bool allSame = mapping == "AllSame";
  // "AllSame" yields one value, or none when the mesh has no corners, so the result never holds a
  // value for an absent corner.
  const std::size_t outCount = allSame ? std::min<std::size_t>(entries.size(), 1) : entries.size();
  // Has to precede the allocation of `out`: one value mapped to a million corners would need three
  // million doubles for normals.
  budget.charge(static_cast<std::uint64_t>(outCount) * D, what);
  const std::vector<std::size_t> polygons =
      mapping == "ByPolygon" ? polygonOfEntries(entries) : std::vector<std::size_t>();
  std::vector<std::array<double, D>> out(outCount);
  // Slot s of the element (before indexing) for entry i.
  auto slotOf = [&](std::size_t i) -> std::int64_t {
    if (mapping == "ByPolygonVertex") return static_cast<std::int64_t>(i);
    if (mapping == "ByControlPoint" || mapping == "ByVertice" || mapping == "ByVertex")
      return controlPoint(entries[i]);
    if (mapping == "ByPolygon") return static_cast<std::int64_t>(polygons[i]);
    if (mapping == "AllSame") return 0;
    throw FbxError(what + " has unknown mapping type '" + mapping + "'");
  };
  for (std::size_t i = 0; i < outCount; ++i) {
    // With D = 2, mapping "ByPolygonVertex" and indices {0, 1, 2, 2, 1}, entry 4 has slot 4, which
    // the index list turns into value 1, so raw[2] and raw[3] are copied.
    std::int64_t slot = slotOf(i);
    if (indexed) {
      if (slot < 0 || static_cast<std::size_t>(slot) >= index.size())
        throw FbxError(what + " has " + std::to_string(index.size()) + " indices, too few for its mapping");
      slot = index[static_cast<std::size_t>(slot)];
      if (slot < 0) {  // unassigned: a zero value
        out[i].fill(0.0);
        continue;
      }
    }
    // Guards the read from `raw` for direct slots and for slots taken from the index list alike.
    if (slot < 0 || static_cast<std::size_t>(slot) >= valuesCount)
      throw FbxError(what + " refers to value " + std::to_string(slot) + " of " +
                     std::to_string(valuesCount));
    for (int d = 0; d < D; ++d) out[i][static_cast<std::size_t>(d)] = raw[static_cast<std::size_t>(slot) * D + d];
  }
  return out;
}

// `geometry` may be an FBX 7 "Geometry" node or an FBX 6 "Model" node that holds the same
// children. Missing vertices or indices leave the matching list empty rather than throw.
MeshData meshFromGeometry(const Node& geometry, ExpandBudget& budget) {
  MeshData mesh;
  if (const Node* vertices = geometry.child("Vertices")) {
    const std::vector<double> raw = realsOf(vertices);
    if (raw.size() % 3 != 0)
      throw FbxError("mesh has " + std::to_string(raw.size()) + " vertex coordinates, not a multiple of 3");
    mesh.points.reserve(raw.size() / 3);
    for (std::size_t i = 0; i + 2 < raw.size(); i += 3) mesh.points.emplace_back(raw[i], raw[i + 1], raw[i + 2]);
  }
  if (const Node* indices = geometry.child("PolygonVertexIndex")) {
    const std::vector<std::int64_t> values = intsOf(indices);
    if (values.size() > MAX_CORNERS)
      throw FbxError("mesh has " + std::to_string(values.size()) + " polygon vertices, more than " +
                     std::to_string(MAX_CORNERS));
    mesh.polygonVertexIndex.reserve(values.size());
    for (const std::int64_t value : values) {
      // Values arrive as 64-bit integers; without this test the cast below would silently turn a
      // large one into another index.
      if (value < INT32_MIN || value > INT32_MAX)
        throw FbxError("polygon vertex index " + std::to_string(value) + " is out of range");
      mesh.polygonVertexIndex.push_back(static_cast<std::int32_t>(value));
    }
  }

  // The first normal layer only; UV layers by their layer index.
  std::multimap<std::int64_t, const Node*> uvLayers;
  bool normalsRead = false;
  for (const Node& child : geometry.children) {
    if (child.name == "LayerElementNormal" && !normalsRead) {
      for (const auto& n : expandLayer<3>(child, "Normals", "NormalsIndex", mesh, budget))
        mesh.normals.emplace_back(n[0], n[1], n[2]);
      // Set only when the element had data, so an empty first normal layer lets a later one be
      // used. The empty one added nothing to mesh.normals.
      normalsRead = child.child("Normals") != nullptr;
    } else if (child.name == "LayerElementUV") {
      const std::int64_t layer = child.properties.empty() ? 0 : child.properties[0].toInt();
      // The multimap sorts by layer index and keeps layers with equal indices in document order,
      // so duplicates are not lost.
      uvLayers.emplace(layer, &child);
    }
  }
  for (const auto& [layer, element] : uvLayers) {
    if (mesh.uvSets.size() == MAX_UV_SETS) break;
    // Skipped before anything is pushed, so a layer without data takes up none of the MAX_UV_SETS
    // places.
    if (element->child("UV") == nullptr) continue;
    std::vector<glm::dvec2> uvs;
    for (const auto& uv : expandLayer<2>(*element, "UV", "UVIndex", mesh, budget)) uvs.emplace_back(uv[0], uv[1]);
    mesh.uvSets.push_back(std::move(uvs));
  }
  return mesh;
}

}  // namespace

MeshData readFirstMesh(const Document& document) {
  const Node* objects = findObjects(document);
  if (objects == nullptr) throw FbxError("the file has no objects");

  std::uint64_t numbers = 0;
  for (const Node& node : document.nodes) numbers += numbersHeld(node);
  // 2^18 doubles are the 2 MiB base allowance. A document holding 1000 numbers may expand to
  // 262144 + 8000 = 270144 doubles, summed over all its layers.
  ExpandBudget budget((std::uint64_t{1} << 18) + 8 * numbers);

  // When ids repeat, emplace keeps the first geometry. One without an id is missing from this map
  // but can still become firstGeometry.
  std::map<std::int64_t, const Node*> geometries;
  const Node* firstGeometry = nullptr;
  for (const Node& node : objects->children) {
    if (node.name != "Geometry" || objectClass(node) != "Mesh") continue;
    if (firstGeometry == nullptr) firstGeometry = &node;
    if (hasId(node)) geometries.emplace(node.properties[0].toInt(), &node);
  }

  // child id → parent ids, object-to-object connections only.
  std::multimap<std::int64_t, std::int64_t> parents;
  for (const Node& section : document.nodes) {
    if (section.name != "Connections") continue;
    for (const Node& c : section.children) {
      // The text and count tests come first so that toInt is not called on a name or a missing
      // property. Connections of other kinds than "OO" are skipped.
      if (c.name != "C" || c.properties.size() < 3 || !c.properties[0].isString() ||
          c.properties[0].text != "OO" || c.properties[1].isString() || c.properties[2].isString())
        continue;
      parents.emplace(c.properties[1].toInt(), c.properties[2].toInt());
    }
  }

  for (const Node& node : objects->children) {
    if (node.name != "Model" || objectClass(node) != "Mesh") continue;
    if (node.child("Vertices") != nullptr) return meshFromGeometry(node, budget);  // FBX 6
    if (!hasId(node)) continue;
    const std::int64_t modelId = node.properties[0].toInt();
    // Geometries are tried in ascending id order, so a model linked to several gets the one with
    // the lowest id, not the first in the file. A geometry may have several parents, hence the
    // range.
    for (const auto& [geometryId, geometry] : geometries) {
      const auto range = parents.equal_range(geometryId);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == modelId) return meshFromGeometry(*geometry, budget);
    }
  }
  // Reached when no mesh model is linked to a mesh geometry, for example in a file without
  // connections.
  if (firstGeometry != nullptr) return meshFromGeometry(*firstGeometry, budget);
  throw FbxError("the scene has no mesh");
}

}  // namespace mn::fbx
