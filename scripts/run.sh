#!/usr/bin/env bash
# Sets up the machine, builds in Release and runs the system's main job:
# ViSP's cube sequence (218 real 640x480 frames) is analysed and the cube
# tracked through it from the first frame's pose, each pose refined on the
# image's edges. One line per frame and a
# summary are printed; the CSV, overlays and chart go to build/track_cube.
# Arguments are passed on to corvanta_track (e.g. --last 49 for a short run).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/env.sh

configure_release
cmake --build "$release_build" -j "$(nproc)" --target corvanta_track

mbt=/usr/share/visp-images-data/ViSP-images/mbt
out=build/track_cube
"$release_build/tools/corvanta_track" \
  --frames "$mbt/cube/image%04d.pgm" \
  --camera-xml "$mbt/cube.xml" \
  --mesh "$mbt/cube.cao" \
  --pose-file "$mbt/cube.0.pos" \
  --out "$out" --overlay-every 25 --edge-refine "$@"
