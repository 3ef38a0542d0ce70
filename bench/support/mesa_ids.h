#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

// The Mesa peer of the id-render benchmarks: an OpenGL 3.3 core context on
// Mesa's surfaceless EGL platform (llvmpipe unless the environment chooses
// otherwise), the program that writes each triangle's primitive id as an
// unsigned integer, and the id framebuffer it draws into. Failures are
// reported through `why` instead of throwing, so a machine without EGL
// prints the reason and skips the peer. Everything here runs on the thread
// that made the context current.
namespace bench {

// Creates the context with a 16 x 16 pbuffer and makes it current on the
// calling thread; the benchmarks draw into framebuffer objects. The
// context lives until the process ends. `renderer` gets GL_RENDERER.
bool makeMesaCoreContext(std::string& why, std::string* renderer = nullptr);

// Compiles and links the id program: vertex position at attribute 0,
// uniform mat4 "toClip", output `uint id = gl_PrimitiveID`. Returns the
// program name, 0 on failure.
unsigned makeIdProgram(std::string& why);

// Maps pixel coordinates (pixel (i, j) centred on (i, j), rows upwards) of
// a width x height image to GL's normalised device coordinates, where
// that pixel's centre is (i + 0.5, j + 0.5) in window coordinates.
glm::mat4 pixelCentresToNdc(int width, int height);

// A width x height framebuffer object with an R32UI colour buffer (one id
// per pixel) and a 32-bit float depth buffer. create() binds it, sets the
// viewport, the depth test (GL_LESS) and back-face culling (counter-
// clockwise fronts); it releases an earlier one first.
class IdFramebuffer {
 public:
  IdFramebuffer() = default;
  ~IdFramebuffer();
  IdFramebuffer(const IdFramebuffer&) = delete;
  IdFramebuffer& operator=(const IdFramebuffer&) = delete;

  bool create(int width, int height, std::string& why);
  // Binds it again with its viewport (after drawing elsewhere).
  void bind() const;
  // Ids to 0xffffffff ("no face"), depth to the far plane.
  void clear() const;
  // Reads the ids back, rows bottom-up as drawn, into ids (resized).
  void read(std::vector<std::uint32_t>& ids) const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  void release();
  unsigned fbo_ = 0;
  unsigned renderbuffers_[2] = {0, 0};
  int width_ = 0;
  int height_ = 0;
};

// Triangles in GL buffers for the id program: points at attribute 0, three
// indices per triangle (the triangle's position in `indices` is its
// gl_PrimitiveID). upload() replaces earlier contents; draw() binds the
// vertex array and draws every triangle with the current program.
class IdMesh {
 public:
  IdMesh() = default;
  ~IdMesh();
  IdMesh(const IdMesh&) = delete;
  IdMesh& operator=(const IdMesh&) = delete;

  void upload(const std::vector<glm::vec3>& points, const std::vector<std::uint32_t>& indices);
  void draw() const;
  std::size_t triangles() const { return static_cast<std::size_t>(count_) / 3; }

 private:
  void release();
  unsigned vao_ = 0;
  unsigned buffers_[2] = {0, 0};
  int count_ = 0;
};

}  // namespace bench
