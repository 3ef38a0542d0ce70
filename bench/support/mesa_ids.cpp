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
  if (!getDisplay) return why = "no eglGetPlatformDisplayEXT", false;
  EGLDisplay display = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
    return why = "no EGL display", false;
  const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                  EGL_NONE};
  EGLConfig config;
  EGLint count = 0;
  if (!eglChooseConfig(display, configAttribs, &config, 1, &count) || count == 0)
    return why = "no pbuffer config", false;
  const EGLint pbufferAttribs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(display, config, pbufferAttribs);
  if (surface == EGL_NO_SURFACE) return why = "no pbuffer", false;
  eglBindAPI(EGL_OPENGL_API);
  const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION,        3,
                                   EGL_CONTEXT_MINOR_VERSION,        3,
                                   EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                   EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
  if (context == EGL_NO_CONTEXT) return why = "no GL 3.3 core context", false;
  if (!eglMakeCurrent(display, surface, surface, context)) return why = "eglMakeCurrent failed", false;
  if (renderer) *renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return true;
}

unsigned makeIdProgram(std::string& why) {
  const char* vs =
      "#version 330 core\n"
      "layout(location = 0) in vec3 position;\n"
      "uniform mat4 toClip;\n"
      "void main() { gl_Position = toClip * vec4(position, 1.0); }\n";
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

}  // namespace bench
