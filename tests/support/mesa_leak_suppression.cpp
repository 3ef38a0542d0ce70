// LeakSanitizer's default suppressions for the test programs that draw with
// GL. Mesa's software rasteriser keeps some of its allocations (display-list
// and state machinery, fixed-function program variants) reachable only from
// memory LeakSanitizer does not scan, so they are reported as leaks at exit
// depending on which GL states the tests happened to use. Allocations made
// inside the driver are not ours to check; every allocation of our own code
// is still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:swrast_dri.so\nleak:libgallium\n";
}
