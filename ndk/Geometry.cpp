/*
 * Holds geometry as objects whose points, primitives and attributes are shared between copies of a
 * list. The writable_ methods of GeometryList make a private copy of shared data before handing
 * out a pointer, so a write stays within one list. Attributes are typed arrays whose accessors
 * check the type first and the index second. Primitives are added without a check of their point
 * indices; validate() does that afterwards and removes the bad ones together with their attribute
 * elements.
 */
#include "ndk/Geometry.h"

#include <stdexcept>

namespace DD::Image {
namespace {

template <typename T>
T& element(std::vector<T>& v, unsigned i) {
  if (i >= v.size())
    throw std::out_of_range("attribute element " + std::to_string(i) + " of " +
                            std::to_string(v.size()));
  return v[i];
}

}  // namespace

Attribute::Attribute(std::string name, GroupType group, AttribType type)
    : name_(std::move(name)), group_(group), type_(type) {}

unsigned Attribute::size() const {
  switch (type_) {
    case FLOAT_ATTRIB:
      return static_cast<unsigned>(f_.size());
    case VECTOR2_ATTRIB:
      return static_cast<unsigned>(v2_.size());
    case VECTOR3_ATTRIB:
    case NORMAL_ATTRIB:
      return static_cast<unsigned>(v3_.size());
    case VECTOR4_ATTRIB:
      return static_cast<unsigned>(v4_.size());
    case INT_ATTRIB:
      return static_cast<unsigned>(i_.size());
    case STD_STRING_ATTRIB:
      return static_cast<unsigned>(s_.size());
    case MATRIX4_ATTRIB:
      return static_cast<unsigned>(m_.size());
    default:
      return 0;
  }
}

void Attribute::resize(unsigned n) {
  switch (type_) {
    case FLOAT_ATTRIB:
      f_.resize(n);
      break;
    case VECTOR2_ATTRIB:
      v2_.resize(n);
      break;
    case VECTOR3_ATTRIB:
    case NORMAL_ATTRIB:
      v3_.resize(n);
      break;
    case VECTOR4_ATTRIB:
      v4_.resize(n);
      break;
    case INT_ATTRIB:
      i_.resize(n);
      break;
    case STD_STRING_ATTRIB:
      s_.resize(n);
      break;
    case MATRIX4_ATTRIB:
      m_.resize(n);
      break;
    default:
      break;
  }
}

namespace {

// Stable in-place filter. With keep = {true, false, true}, the elements a, b, c, d become a, c, d:
// b is dropped, and d lies past the mask and stays. The test of kept against k avoids moving an
// element onto itself, which could lose a string's content.
template <typename T>
void compactVector(std::vector<T>& v, const std::vector<bool>& keep) {
  size_t kept = 0;
  for (size_t k = 0; k < v.size(); ++k) {
    if (k < keep.size() && !keep[k]) continue;
    if (kept != k) v[kept] = std::move(v[k]);
    ++kept;
  }
  v.resize(kept);
}

}  // namespace

// Only the array that matches type_ is ever filled, by resize(), so the other calls work on empty
// vectors.
void Attribute::compact(const std::vector<bool>& keep) {
  compactVector(f_, keep);
  compactVector(v2_, keep);
  compactVector(v3_, keep);
  compactVector(v4_, keep);
  compactVector(i_, keep);
  compactVector(s_, keep);
  compactVector(m_, keep);
}

// The second type lets vector3() and normal() read each other's attributes, as both keep their
// elements in v3_.
void Attribute::need(AttribType a, AttribType b) const {
  if (type_ != a && type_ != b)
    throw std::logic_error("attribute \"" + name_ + "\" of type " + std::to_string(type_) +
                           " read as type " + std::to_string(a));
}

float& Attribute::flt(unsigned i) {
  need(FLOAT_ATTRIB);
  return element(f_, i);
}
Vector2& Attribute::vector2(unsigned i) {
  need(VECTOR2_ATTRIB);
  return element(v2_, i);
}
Vector3& Attribute::vector3(unsigned i) {
  need(VECTOR3_ATTRIB, NORMAL_ATTRIB);
  return element(v3_, i);
}
Vector3& Attribute::normal(unsigned i) {
  need(NORMAL_ATTRIB, VECTOR3_ATTRIB);
  return element(v3_, i);
}
Vector4& Attribute::vector4(unsigned i) {
  need(VECTOR4_ATTRIB);
  return element(v4_, i);
}
int& Attribute::integer(unsigned i) {
  need(INT_ATTRIB);
  return element(i_, i);
}
std::string& Attribute::stdstring(unsigned i) {
  need(STD_STRING_ATTRIB);
  return element(s_, i);
}
Matrix4& Attribute::matrix4(unsigned i) {
  need(MATRIX4_ATTRIB);
  return element(m_, i);
}

// Floats are compared exactly, without a tolerance, and element order counts. A NaN element makes
// an attribute unequal even to itself.
bool Attribute::operator==(const Attribute& o) const {
  auto eq3 = [](const std::vector<Vector3>& a, const std::vector<Vector3>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (a[k].x != b[k].x || a[k].y != b[k].y || a[k].z != b[k].z) return false;
    return true;
  };
  auto eq2 = [](const std::vector<Vector2>& a, const std::vector<Vector2>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (a[k].x != b[k].x || a[k].y != b[k].y) return false;
    return true;
  };
  return name_ == o.name_ && group_ == o.group_ && type_ == o.type_ && f_ == o.f_ &&
         eq2(v2_, o.v2_) && eq3(v3_, o.v3_) && v4_ == o.v4_ && i_ == o.i_ && s_ == o.s_ &&
         m_ == o.m_;
}

// A polygon has the single face 0; any other index leaves the output empty.
void Polygon::face_vertices(unsigned f, std::vector<unsigned>& out) const {
  out.clear();
  if (f == 0) out = vertex_;
}

// Counted anew on each call by walking the primitives, so the cost grows with their number.
unsigned GeoInfo::vertices() const {
  unsigned n = 0;
  for (const auto& p : primitives_) n += p->vertices();
  return n;
}

const Attribute* GeoInfo::get_attribute(const char* name) const {
  for (const auto& a : attributes_)
    if (name && a.name == name) return a.attribute.get();
  return nullptr;
}

const Attribute* GeoInfo::get_group_attribute(GroupType group, const char* name) const {
  for (const auto& a : attributes_)
    if (name && a.group == group && a.name == name) return a.attribute.get();
  return nullptr;
}

// The reference holds only until objects_ grows or is cleared, so don't keep it across
// add_object() or delete_objects().
GeoInfo& GeometryList::checked(int obj) {
  if (obj < 0 || static_cast<size_t>(obj) >= objects_.size())
    throw std::out_of_range("geometry object " + std::to_string(obj) + " of " +
                            std::to_string(objects_.size()));
  return objects_[static_cast<size_t>(obj)];
}

// Grows the list but does not shrink it: index 3 on a list of one object gives four, and an index
// already present changes nothing.
void GeometryList::add_object(int obj) {
  if (obj < 0 || obj > (1 << 20))
    throw std::out_of_range("geometry object index " + std::to_string(obj));
  if (static_cast<size_t>(obj) >= objects_.size()) objects_.resize(static_cast<size_t>(obj) + 1);
}

// The pointer is private only until the list is next copied. After that, writes through it would
// reach both copies, so ask for it again before writing.
PointList* GeometryList::writable_points(int obj) {
  GeoInfo& g = checked(obj);
  if (!g.points_)
    g.points_ = std::make_shared<PointList>();
  else if (g.points_.use_count() > 1)
    g.points_ = std::make_shared<PointList>(*g.points_);
  return g.points_.get();
}

// Ownership is taken before checked() can throw, so the primitive is freed on that path too.
void GeometryList::add_primitive(int obj, Primitive* primitive) {
  std::unique_ptr<Primitive> owned(primitive);
  if (!owned) return;
  GeoInfo& g = checked(obj);
  g.primitives_.emplace_back(std::move(owned));
}

// Other lists that share these primitives keep them. Attributes are not resized here.
void GeometryList::delete_primitives(int obj) { checked(obj).primitives_.clear(); }

// A new attribute is sized from the counts at this moment, so add points and primitives first: two
// triangles give a vertex attribute 6 elements. An existing attribute of the same type keeps its
// size even if those counts have changed since. The returned pointer goes stale when another
// attribute is added to the object.
AttribContext* GeometryList::writable_attribcontext(int obj, GroupType group, const char* name,
                                                    AttribType type) {
  GeoInfo& g = checked(obj);
  const std::string n = name ? name : "";
  AttribContext* found = nullptr;
  for (auto& a : g.attributes_)
    if (a.group == group && a.name == n) found = &a;
  if (!found) {
    g.attributes_.push_back({n, group, type, nullptr});
    found = &g.attributes_.back();
  }
  // A change of type replaces the array with a new one and converts no values; copies that shared
  // the old array still hold it.
  if (!found->attribute || found->type != type) {
    found->type = type;
    found->attribute = std::make_shared<Attribute>(n, group, type);
    // Groups that are not counted per element, such as the object group, get one element.
    unsigned size = 1;
    switch (group) {
      case Group_Points:
        size = g.points();
        break;
      case Group_Primitives:
        size = g.primitives();
        break;
      case Group_Vertices:
        size = g.vertices();
        break;
      default:
        break;
    }
    found->attribute->resize(size);
  } else if (found->attribute.use_count() > 1) {
    found->attribute = std::make_shared<Attribute>(*found->attribute);
  }
  return found;
}

Attribute* GeometryList::writable_attribute(int obj, GroupType group, const char* name,
                                            AttribType type) {
  return writable_attribcontext(obj, group, name, type)->attribute.get();
}

// An index equal to the point count is already out of range: with 4 points, a triangle 0, 1, 4 is
// refused. An object without points therefore loses each primitive that has a vertex.
std::vector<std::string> GeometryList::validate() {
  std::vector<std::string> problems;
  for (size_t o = 0; o < objects_.size(); ++o) {
    GeoInfo& g = objects_[o];
    const unsigned points = g.points();
    size_t refused = 0;
    unsigned worst = 0;
    auto& prims = g.primitives_;
    // Which primitives, and which of their vertices (in the vertex order of
    // the vertex attributes), stay.
    std::vector<bool> keptPrims(prims.size(), true);
    std::vector<bool> keptVertices;
    size_t kept = 0;
    for (size_t k = 0; k < prims.size(); ++k) {
      bool ok = true;
      for (unsigned v = 0; v < prims[k]->vertices(); ++v)
        if (prims[k]->vertex(v) >= points) {
          ok = false;
          // The message names the highest bad index, not the first one met.
          worst = std::max(worst, prims[k]->vertex(v));
        }
      keptPrims[k] = ok;
      // One flag per vertex, to line up with vertex attributes: a kept triangle followed by a
      // refused quad adds 3 true and 4 false. This must come before the move below, which empties
      // prims[k].
      keptVertices.insert(keptVertices.end(), prims[k]->vertices(), ok);
      if (ok) {
        if (kept != k) prims[kept] = std::move(prims[k]);
        ++kept;
      } else {
        ++refused;
      }
    }
    // Cuts the slots left over after the kept primitives moved forward. Only this object's list of
    // pointers changes, so copies still hold the refused primitives.
    prims.resize(kept);
    if (refused) {
      for (AttribContext& a : g.attributes_) {
        if (!a.attribute || (a.group != Group_Vertices && a.group != Group_Primitives)) continue;
        // Compacting a shared attribute in place would also remove elements from the other lists
        // that hold it.
        if (a.attribute.use_count() > 1) a.attribute = std::make_shared<Attribute>(*a.attribute);
        a.attribute->compact(a.group == Group_Vertices ? keptVertices : keptPrims);
      }
    }
    if (refused)
      problems.push_back("object " + std::to_string(o) + ": " + std::to_string(refused) +
                         " primitive(s) refused: point " + std::to_string(worst) +
                         " is beyond the " + std::to_string(points) + " points");
  }
  return problems;
}

}  // namespace DD::Image
