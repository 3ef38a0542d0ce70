// A worker thread that touched a dlopen'ed module's thread_local data and is
// still alive when the process exits, as the plug-in's pool and OpenCV's
// workers are when a test program ends. Run under the sanitizer options of
// the test suite, LeakSanitizer's exit check must neither crash on the
// thread's dynamic TLS nor report the memory that TLS holds.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto hold = reinterpret_cast<void (*)()>(dlsym(module, "holdSomeMemory"));
  if (!hold) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  std::atomic<bool> held{false};
  std::thread worker([&] {
    hold();
    held = true;
    for (;;) pause();
  });
  worker.detach();
  while (!held) usleep(1000);
  return 0;
}
