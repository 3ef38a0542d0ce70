#pragma once

#include <cstring>

#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

namespace DD::Image {

// A 4x4 float matrix stored column by column, the same sixteen floats in the
// same order as glm::mat4, so matrices copy between the two unchanged.
// m[c][r] is column c, row r. Default: identity. Header-only.
class Matrix4 {
 public:
  Matrix4() { makeIdentity(); }
  explicit Matrix4(const glm::mat4& m) { std::memcpy(a_, &m[0][0], sizeof(a_)); }

  float* operator[](int column) { return a_[column]; }
  const float* operator[](int column) const { return a_[column]; }

  void makeIdentity() {
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) a_[c][r] = c == r ? 1.0f : 0.0f;
  }

  Matrix4 operator*(const Matrix4& o) const { return Matrix4(toGlm() * o.toGlm()); }
  Matrix4 inverse() const { return Matrix4(glm::inverse(toGlm())); }

  glm::mat4 toGlm() const {
    glm::mat4 m;
    std::memcpy(&m[0][0], a_, sizeof(a_));
    return m;
  }
  static Matrix4 fromGlm(const glm::mat4& m) { return Matrix4(m); }

  bool operator==(const Matrix4& o) const { return std::memcmp(a_, o.a_, sizeof(a_)) == 0; }
  bool operator!=(const Matrix4& o) const { return !(*this == o); }

 private:
  float a_[4][4];
};

}  // namespace DD::Image
