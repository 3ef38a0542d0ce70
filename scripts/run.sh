#!/usr/bin/env bash
# Sets up the machine, builds in Release and runs the system's main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTA_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target corvanta_demo
"$build/tools/corvanta_demo" "$@"
