#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ndk/Matrix4.h"
#include "ndk/Vector2.h"
#include "ndk/Vector3.h"
#include "ndk/Vector4.h"

namespace DD::Image {

// The parts of an object that change independently; each has its own hash
// and its own bit (1 << group) in a rebuild mask.
enum GroupType {
  Group_None = -1,
  Group_Primitives = 0,
  Group_Vertices = 1,
  Group_Points = 2,
  Group_Object = 3,
  Group_Matrix = 4,
  Group_Attributes = 5,
  Group_Last = 6,
};

enum : unsigned {
  Mask_No_Geometry = 0,
  Mask_Primitives = 1u << Group_Primitives,
  Mask_Vertices = 1u << Group_Vertices,
  Mask_Points = 1u << Group_Points,
  Mask_Object = 1u << Group_Object,
  Mask_Matrix = 1u << Group_Matrix,
  Mask_Attributes = 1u << Group_Attributes,
  Mask_All_Geometry = 0x3fu,
};

// Element types of attributes, in the host's numbering.
enum AttribType {
  INVALID_ATTRIB = -1,
  FLOAT_ATTRIB = 0,
  VECTOR2_ATTRIB = 1,
  VECTOR3_ATTRIB = 2,
  VECTOR4_ATTRIB = 3,
  NORMAL_ATTRIB = 4,
  INT_ATTRIB = 5,
  STD_STRING_ATTRIB = 7,
  MATRIX4_ATTRIB = 10,
};

// One attribute: a named array of elements of one type attached to one
// group (one element per point, per primitive, per vertex, or one for the
// object). Element access is checked: an index past size() throws
// std::out_of_range; an access of the wrong type throws std::logic_error.
class Attribute {
 public:
  Attribute(std::string name, GroupType group, AttribType type);

  const std::string& name() const { return name_; }
  GroupType group() const { return group_; }
  AttribType type() const { return type_; }
  unsigned size() const;
  void resize(unsigned n);
  // Host side: keeps element i where keep[i] (elements past the mask stay),
  // in order; for removing the elements of refused primitives.
  void compact(const std::vector<bool>& keep);

  float& flt(unsigned i);
  Vector2& vector2(unsigned i);
  Vector3& vector3(unsigned i);
  Vector3& normal(unsigned i);
  Vector4& vector4(unsigned i);
  int& integer(unsigned i);
  std::string& stdstring(unsigned i);
  Matrix4& matrix4(unsigned i);
  float flt(unsigned i) const { return const_cast<Attribute*>(this)->flt(i); }
  const Vector2& vector2(unsigned i) const { return const_cast<Attribute*>(this)->vector2(i); }
  const Vector3& vector3(unsigned i) const { return const_cast<Attribute*>(this)->vector3(i); }
  const Vector3& normal(unsigned i) const { return const_cast<Attribute*>(this)->normal(i); }
  const Vector4& vector4(unsigned i) const { return const_cast<Attribute*>(this)->vector4(i); }
  int integer(unsigned i) const { return const_cast<Attribute*>(this)->integer(i); }
  const std::string& stdstring(unsigned i) const {
    return const_cast<Attribute*>(this)->stdstring(i);
  }
  const Matrix4& matrix4(unsigned i) const { return const_cast<Attribute*>(this)->matrix4(i); }

  bool operator==(const Attribute& o) const;

 private:
  void need(AttribType a, AttribType b = INVALID_ATTRIB) const;
  std::string name_;
  GroupType group_;
  AttribType type_;
  std::vector<float> f_;
  std::vector<Vector2> v2_;
  std::vector<Vector3> v3_;
  std::vector<Vector4> v4_;
  std::vector<int> i_;
  std::vector<std::string> s_;
  std::vector<Matrix4> m_;
};

// The attribute of an object under one (group, name), as the host lists them.
struct AttribContext {
  std::string name;
  GroupType group = Group_None;
  AttribType type = INVALID_ATTRIB;
  std::shared_ptr<Attribute> attribute;
};

// A primitive lists its vertices; each vertex holds the index of a point of
// the object's point list.
class Primitive {
 public:
  virtual ~Primitive() = default;
  virtual const char* Class() const = 0;
  virtual Primitive* duplicate() const = 0;
  unsigned vertices() const { return static_cast<unsigned>(vertex_.size()); }
  unsigned vertex(unsigned i) const { return vertex_.at(i); }
  unsigned& vertex(unsigned i) { return vertex_.at(i); }
  // Faces and the point indices of face f, in order.
  virtual unsigned faces() const = 0;
  virtual void face_vertices(unsigned f, std::vector<unsigned>& out) const = 0;

 protected:
  explicit Primitive(unsigned n) : vertex_(n, 0u) {}
  std::vector<unsigned> vertex_;
};

// A polygon of n corners: one face.
class Polygon : public Primitive {
 public:
  explicit Polygon(unsigned n, bool closed = true) : Primitive(n), closed_(closed) {}
  Polygon(unsigned a, unsigned b, unsigned c) : Primitive(3) { vertex_ = {a, b, c}; }
  const char* Class() const override { return "Polygon"; }
  Primitive* duplicate() const override { return new Polygon(*this); }
  bool closed() const { return closed_; }
  unsigned faces() const override { return 1; }
  void face_vertices(unsigned f, std::vector<unsigned>& out) const override;

 private:
  bool closed_ = true;
};

using PointList = std::vector<Vector3>;

// One object of a geometry list: local-to-world matrix, points, primitives
// and attributes. Copies share points, primitives and attributes until one
// side writes (through GeometryList), so passing geometry down a chain of
// ops copies nothing that is not changed.
class GeoInfo {
 public:
  Matrix4 matrix;

  const PointList* point_list() const { return points_.get(); }
  unsigned points() const { return points_ ? static_cast<unsigned>(points_->size()) : 0u; }
  unsigned primitives() const { return static_cast<unsigned>(primitives_.size()); }
  const Primitive* primitive(unsigned i) const { return primitives_.at(i).get(); }
  // The number of vertices over all primitives.
  unsigned vertices() const;
  // The attribute named `name` in any group (the first one listed), or null.
  const Attribute* get_attribute(const char* name) const;
  const Attribute* get_group_attribute(GroupType group, const char* name) const;
  const std::vector<AttribContext>& get_attribcontext_list() const { return attributes_; }

 private:
  friend class GeometryList;
  std::shared_ptr<PointList> points_;
  std::vector<std::shared_ptr<const Primitive>> primitives_;
  std::vector<AttribContext> attributes_;
};

// The objects an op outputs. Writers go through the list so that shared
// data is copied before it changes.
class GeometryList {
 public:
  unsigned size() const { return static_cast<unsigned>(objects_.size()); }
  unsigned objects() const { return size(); }
  GeoInfo& object(unsigned i) { return objects_.at(i); }
  const GeoInfo& object(unsigned i) const { return objects_.at(i); }
  GeoInfo& operator[](unsigned i) { return object(i); }
  const GeoInfo& operator[](unsigned i) const { return object(i); }

  void delete_objects() { objects_.clear(); }
  // Makes sure object `obj` exists (objects before it are made empty).
  // Negative or absurd indices (over 1 << 20) throw std::out_of_range.
  void add_object(int obj);
  // The points of object obj, copied first when shared.
  PointList* writable_points(int obj);
  // Adds a primitive (the list owns it from here on). A null primitive is
  // ignored; a missing object throws std::out_of_range (the primitive is
  // deleted). Point indices are checked by validate().
  void add_primitive(int obj, Primitive* primitive);
  void delete_primitives(int obj);
  // The attribute (group, name) of object obj, made when missing (sized to
  // its group) or when its type differs; copied first when shared.
  AttribContext* writable_attribcontext(int obj, GroupType group, const char* name,
                                        AttribType type);
  Attribute* writable_attribute(int obj, GroupType group, const char* name, AttribType type);

  // Refuses primitives that name a point beyond their object's point list:
  // they are removed with their elements of the vertex and primitive
  // attributes, and one message per object says how many and why.
  std::vector<std::string> validate();

 private:
  GeoInfo& checked(int obj);
  std::vector<GeoInfo> objects_;
};

}  // namespace DD::Image
