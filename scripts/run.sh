#!/usr/bin/env bash
# Sets up the machine, builds in Release and runs the system's main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/env.sh

configure_release
cmake --build "$release_build" -j "$(nproc)" --target corvanta_demo
"$release_build/tools/corvanta_demo" "$@"
