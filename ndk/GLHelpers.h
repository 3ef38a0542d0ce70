#pragma once

#include "ndk/Box.h"
#include "ndk/Matrix4.h"

namespace DD::Image {

// Object to window coordinates as gluProject does: m is projection times
// model-view, vp the viewport (x, y, r, t in window pixels, y upward);
// window z is in [0, 1] for points between the near and far planes.
// False, outputs untouched, when the clip w is zero or not finite.
bool GLProject(float x, float y, float z, const Matrix4& m, const Box& vp, float* wx, float* wy,
               float* wz);
// The inverse: window coordinates (with window z) back to object ones.
// False when m is singular or the homogeneous w is zero.
bool GLUnproject(float wx, float wy, float wz, const Matrix4& m, const Box& vp, float* x, float* y,
                 float* z);

// Text at a model position: recorded in the current viewer's log, and
// drawn as one GL point (needs a current GL context; nothing is drawn
// outside a viewer pass).
void gl_text(const char* text, float x, float y, float z = 0.0f);

}  // namespace DD::Image
