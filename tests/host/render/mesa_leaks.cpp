// Mesa's software rasteriser keeps a few small allocations of its
// display-list and state machinery without a pointer that LeakSanitizer
// can see (72 bytes after some sequences of list compiles, stencil and
// texture use, allocated inside swrast_dri.so with no frame of ours on the
// stack). They belong to the driver, not to this code: suppress them in
// the GL test programs only.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:swrast_dri.so\nleak:libgallium\n";
}
