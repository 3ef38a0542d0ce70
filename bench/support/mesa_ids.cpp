/*
 * Draws triangles off screen through EGL and OpenGL so that each pixel ends up holding a primitive
 * id, then copies the ids to the CPU. makeMesaCoreContext has to succeed first, since all the
 * other functions that call GL need a current context, the destructors included once they have
 * objects to delete. A frame then runs IdFramebuffer::clear, IdMesh::draw and IdFramebuffer::read.
 * These work on whatever GL has bound: the caller makes the program current and sets toClip, and
 * calls bind() if another framebuffer was used in between.
 */
#include "bench/support/mesa_ids.h"

#include <utility>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

namespace bench {

bool makeMesaCoreContext(std::string& why, std::string* renderer) {
  auto getDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  // The comma expression stores the reason and yields false, here and at each failure below; on
  // success `why` is left untouched.
  if (!getDisplay) return why = "no eglGetPlatformDisplayEXT", false;
  EGLDisplay display = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
    return why = "no EGL display", false;
  const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                  EGL_NONE};
  EGLConfig config;
  EGLint count = 0;
  // eglChooseConfig also succeeds when no config matches, so the count has to be tested as well.
  if (!eglChooseConfig(display, configAttribs, &config, 1, &count) || count == 0)
    return why = "no pbuffer config", false;
  const EGLint pbufferAttribs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(display, config, pbufferAttribs);
  if (surface == EGL_NO_SURFACE) return why = "no pbuffer", false;
  // EGL's default API is OpenGL ES; without this call eglCreateContext would not create a desktop
  // GL context.
  eglBindAPI(EGL_OPENGL_API);
  const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION,        3,
                                   EGL_CONTEXT_MINOR_VERSION,        3,
                                   EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                   EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
  if (context == EGL_NO_CONTEXT) return why = "no GL 3.3 core context", false;
  if (!eglMakeCurrent(display, surface, surface, context)) return why = "eglMakeCurrent failed", false;
  // glGetString needs a current context, so this has to follow eglMakeCurrent.
  if (renderer) *renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return true;
}

unsigned makeIdProgram(std::string& why) {
  const char* vs =
      "#version 330 core\n"
      "layout(location = 0) in vec3 position;\n"
      "uniform mat4 toClip;\n"
      "void main() { gl_Position = toClip * vec4(position, 1.0); }\n";
  // gl_PrimitiveID is a signed int, converted to match the unsigned colour buffer. It restarts at
  // 0 with each draw call, so two meshes drawn into one framebuffer share ids.
  const char* fs =
      "#version 330 core\n"
      "out uint id;\n"
      "void main() { id = uint(gl_PrimitiveID); }\n";
  const GLuint program = glCreateProgram();
  for (const auto& [type, src] : {std::make_pair(GL_VERTEX_SHADER, vs), std::make_pair(GL_FRAGMENT_SHADER, fs)}) {
    const GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &src, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) return why = "shader compile failed", 0u;
    glAttachShader(program, shader);
  }
  glLinkProgram(program);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) return why = "program link failed", 0u;
  return program;
}

// glm indexes [column][row], so toNdc[3] is the translation; z passes through unchanged. With
// width 4 the scale is 0.5 and the offset -0.75: pixel 0 goes to -0.75 and pixel 3 to 0.75, which
// the viewport puts at window x 0.5 and 3.5.
glm::mat4 pixelCentresToNdc(int width, int height) {
  glm::mat4 toNdc(1.0f);
  toNdc[0][0] = 2.0f / static_cast<float>(width);
  toNdc[1][1] = 2.0f / static_cast<float>(height);
  toNdc[3][0] = 1.0f / static_cast<float>(width) - 1.0f;
  toNdc[3][1] = 1.0f / static_cast<float>(height) - 1.0f;
  return toNdc;
}

IdFramebuffer::~IdFramebuffer() { release(); }

// GL never hands out the name 0, so 0 marks "nothing to delete" and a second call does nothing.
// Testing the first renderbuffer is enough because both are generated together.
void IdFramebuffer::release() {
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  if (renderbuffers_[0]) glDeleteRenderbuffers(2, renderbuffers_);
  fbo_ = 0;
  renderbuffers_[0] = renderbuffers_[1] = 0;
  width_ = height_ = 0;
}

bool IdFramebuffer::create(int width, int height, std::string& why) {
  release();
  glGenFramebuffers(1, &fbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glGenRenderbuffers(2, renderbuffers_);
  glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[0]);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_R32UI, width, height);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers_[0]);
  glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[1]);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT32F, width, height);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffers_[1]);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    release();
    return why = "incomplete id framebuffer", false;
  }
  // The size has to be stored before bind(), which passes it to glViewport. A failed create()
  // leaves it at 0 x 0.
  width_ = width;
  height_ = height;
  bind();
  // These settings belong to the context, not to the framebuffer object: they stay on for other
  // framebuffers, and bind() does not restore them.
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glFrontFace(GL_CCW);
  return true;
}

void IdFramebuffer::bind() const {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glViewport(0, 0, width_, height_);
}

// An integer colour buffer needs glClearBufferuiv, as glClear leaves its contents undefined. Zero
// could not mark the background, being the id of the first triangle. With GL_LESS, a fragment at
// depth exactly 1.0 fails against the cleared depth.
void IdFramebuffer::clear() const {
  const GLuint noFace[4] = {0xffffffffu, 0, 0, 0};
  const GLfloat farDepth = 1.0f;
  glClearBufferuiv(GL_COLOR, 0, noFace);
  glClearBufferfv(GL_DEPTH, 0, &farDepth);
}

void IdFramebuffer::read(std::vector<std::uint32_t>& ids) const {
  // Both factors are widened before the product, which could overflow an int.
  ids.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // An integer buffer can only be read with an _INTEGER format. At 4 bytes a pixel, rows have no
  // padding under alignment 4, so pixel (x, y) is ids[y * width_ + x].
  glReadPixels(0, 0, width_, height_, GL_RED_INTEGER, GL_UNSIGNED_INT, ids.data());
}

IdMesh::~IdMesh() { release(); }

void IdMesh::release() {
  if (vao_) glDeleteVertexArrays(1, &vao_);
  if (buffers_[0]) glDeleteBuffers(2, buffers_);
  vao_ = 0;
  buffers_[0] = buffers_[1] = 0;
  count_ = 0;
}

void IdMesh::upload(const std::vector<glm::vec3>& points, const std::vector<std::uint32_t>& indices) {
  release();
  // The vertex array is bound first because it records the attribute setup and the element buffer
  // binding made below; draw() then binds nothing else. glVertexAttribPointer captures the array
  // buffer bound at that moment.
  glGenVertexArrays(1, &vao_);
  glBindVertexArray(vao_);
  glGenBuffers(2, buffers_);
  glBindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points.size() * sizeof(glm::vec3)),
               points.data(), GL_STATIC_DRAW);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(glm::vec3), nullptr);
  glEnableVertexAttribArray(0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[1]);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices.size() * sizeof(std::uint32_t)),
               indices.data(), GL_STATIC_DRAW);
  count_ = static_cast<int>(indices.size());
}

// count_ counts indices, not triangles: 12 indices draw ids 0 to 3. The null pointer is offset 0
// in the element buffer.
void IdMesh::draw() const {
  glBindVertexArray(vao_);
  glDrawElements(GL_TRIANGLES, count_, GL_UNSIGNED_INT, nullptr);
}

}  // namespace bench
