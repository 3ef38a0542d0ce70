#pragma once

#include <string>

// The Mesa peer of the id-render benchmarks: an OpenGL 3.3 core context on
// Mesa's surfaceless EGL platform (llvmpipe unless the environment chooses
// otherwise) and the program that writes each triangle's primitive id as
// an unsigned integer. Both report failures through `why` instead of
// throwing, so a machine without EGL prints the reason and skips the peer.
namespace bench {

// Creates the context with a 16 x 16 pbuffer and makes it current on the
// calling thread; the benchmarks draw into framebuffer objects. The
// context lives until the process ends. `renderer` gets GL_RENDERER.
bool makeMesaCoreContext(std::string& why, std::string* renderer = nullptr);

// Compiles and links the id program: vertex position at attribute 0,
// uniform mat4 "toClip", output `uint id = gl_PrimitiveID`. Returns the
// program name, 0 on failure.
unsigned makeIdProgram(std::string& why);

}  // namespace bench
