#!/usr/bin/env bash
# Sets up the machine, builds in Release and runs the system's main job:
# 1. ViSP's cube sequence (218 real 640x480 frames) is analysed and the cube
#    tracked through it from the first frame's pose, each pose refined on
#    the image's edges. One line per frame and a summary are printed; the
#    CSV, overlays and chart go to build/track_cube.
# 2. A clip with known truth is rendered (assimp-testmodels' box textured
#    with opencv-doc's baboon photograph, 100 frames turning by 60 degrees)
#    and tracked the same way; each frame's line and the summary add the
#    rotation and translation error against the truth (median, 95th
#    percentile, maximum). Clip in build/truth_clip, results in
#    build/track_truth.
# 3. The same clip as a refine between two keyframes (the first and last
#    frames' poses given): tracked forward and backward, the passes merged,
#    on the second run's analysis of the clip (not analysed again).
#    Results in build/track_truth_refine.
# Each run reuses its analysis file while it matches the clip (a re-run
# after Ctrl-C or with other tracking options skips the analysis).
# Arguments are passed on to both corvanta_track runs (e.g. --quiet).
# A run whose frames are not all locked on the image (corvanta_track's exit
# status 3) is reported at the end; the script then exits with 3 as well.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/env.sh

configure_release
cmake --build "$release_build" -j "$(nproc)" --target corvanta_track corvanta_truth_clip

unlocked=()
# Runs corvanta_track; its status 3 (tracked, some frame not locked) is noted, others end the script.
track() {
  local name=$1 status=0
  shift
  "$release_build/tools/corvanta_track" "$@" || status=$?
  if [ "$status" -eq 3 ]; then unlocked+=("$name"); elif [ "$status" -ne 0 ]; then exit "$status"; fi
}

mbt=/usr/share/visp-images-data/ViSP-images/mbt
out=build/track_cube
track cube \
  --frames "$mbt/cube/image%04d.pgm" \
  --camera-xml "$mbt/cube.xml" \
  --mesh "$mbt/cube.cao" \
  --pose-file "$mbt/cube.0.pos" \
  --out "$out" --overlay-every 25 --edge-refine "$@"

clip=build/truth_clip
echo
"$release_build/tools/corvanta_truth_clip" --out "$clip" --frames 100 --rotation 60
track "truth clip" \
  --frames "$clip/frame%04d.png" \
  --camera-xml "$clip/camera.xml" \
  --mesh "$clip/mesh.cao" \
  --pose-file "$clip/start.pos" \
  --truth "$clip/truth.csv" \
  --out build/track_truth --overlay-every 25 --edge-refine "$@"

echo
track "truth clip refine" \
  --frames "$clip/frame%04d.png" \
  --camera-xml "$clip/camera.xml" \
  --mesh "$clip/mesh.cao" \
  --pose-file "$clip/start.pos" \
  --end-pose-file "$clip/end.pos" \
  --truth "$clip/truth.csv" \
  --analysis build/track_truth/analysis.zip \
  --out build/track_truth_refine --overlay-every 25 --edge-refine "$@"

# 4. A low-texture clip with known truth, where the edges carry the pose:
#    three flat-shaded, weakly textured parts (assimp-testmodels' cubes)
#    over a blurred floor, lit from one side, 100 frames turning by 60
#    degrees; tracked forward with edge refinement, errors against the
#    truth in the summary as for the box clip. Clip in build/truth_clip_parts,
#    results in build/track_parts.
parts=build/truth_clip_parts
echo
"$release_build/tools/corvanta_truth_clip" --out "$parts" --scene parts --frames 100 --rotation 60
track "low-texture clip" \
  --frames "$parts/frame%04d.png" \
  --camera-xml "$parts/camera.xml" \
  --mesh "$parts/mesh.cao" \
  --pose-file "$parts/start.pos" \
  --truth "$parts/truth.csv" \
  --out build/track_parts --overlay-every 25 --edge-refine "$@"

if [ "${#unlocked[@]}" -gt 0 ]; then
  echo
  echo "not every frame locked in: ${unlocked[*]}"
  exit 3
fi
