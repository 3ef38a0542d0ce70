#!/usr/bin/env bash
# Sets up the machine and runs every test twice: on the optimised Release
# build that users and the benchmarks get, and on a build with
# AddressSanitizer and UndefinedBehaviorSanitizer (float-cast-overflow
# included). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/env.sh

jobs=$(nproc)
# Mesa's software rasteriser starts one thread per core in every test
# program that draws. The tests draw small images, so four are plenty, and
# with many more LeakSanitizer's exit check (which stops every thread) was
# seen to crash in the rig viewer tests on an 8-core machine.
export LP_NUM_THREADS=${LP_NUM_THREADS:-4}
sanitize_build=${SANITIZE_BUILD_DIR:-build/test}
status=0

echo "== Release build: every test"
configure_release
cmake --build "$release_build" -j "$jobs"
ctest --test-dir "$release_build" --output-on-failure -j "$jobs" --timeout 600 || status=1

echo "== Sanitizer build: every test"
# -O1 and line tables only: the sanitizers' usual setting, and it keeps this
# build (the larger of the two) within CI's budget on a two-core machine.
cmake -S . -B "$sanitize_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCORVANTA_SANITIZE=ON -DCORVANTA_BUILD_TESTS=ON -DCORVANTA_BUILD_BENCH=OFF
cmake --build "$sanitize_build" -j "$jobs"
# intercept_tls_get_addr=0: the sanitizer runtime's own record of dynamic TLS
# blocks (those of a dlopen'ed plug-in's thread_local data on its worker
# threads) can hold a garbage range, and LeakSanitizer's exit check then
# crashes reading it ("Tracer caught signal 11"). Without the record the
# blocks are still found through each thread's DTV, as any heap memory is.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$sanitize_build" --output-on-failure -j "$jobs" --timeout 600 || status=1

exit $status
