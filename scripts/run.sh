#!/usr/bin/env bash
# Sets up the machine, builds in Release, tracks a low-texture clip with
# the engine program alone for comparison, and ends with the system's main
# job as a user runs it in the host (tools/corvanta_session): a headless
# host loads the plug-in, and per clip a read of the frames, the mesh and
# the calibrated camera feed a "Formtrail" node; "analyse" analyses the
# clip, the first frame is keyed at its given pose and added as a keyframe
# on the toolbar, "track_to_end" tracks, and every frame is judged: locked
# when the drawn model lies where the image shows the object (its edges on
# the image's lines, its outline where the image's contrast is).
# Where the forward track is not locked, the job does what a user of the
# node does next: an automatic keyframe ("magic_keyframe") at the first
# frame not locked and "track_to_end" on from it, again where it drifts
# next, "refine_all" between the keyframes, and more automatic keyframes
# with "refine" around them where frames are still not locked; each step's
# verdict is printed, and the run ends with what the workflow achieved per
# clip (or why it stopped).
# 1. A low-texture clip with known truth, where the edges carry the pose:
#    three flat-shaded, weakly textured parts (assimp-testmodels' cubes)
#    over a blurred floor, lit from one side, 100 frames turning by 60
#    degrees, tracked by the engine program alone (tools/corvanta_track)
#    forward with edge refinement, errors against the truth in the summary.
#    Clip in build/truth_clip_parts, results in build/track_parts.
# 2. ViSP's cube sequence (218 real 640x480 frames): build/session_cube.
#    After tracking, a "Skinloom" node under the tracker (fed the clip, the
#    tracked cube and the camera) bakes the cube's six faces into a 3 x 2
#    UV atlas from frames 0, 40, ..., 200 into texture.png, and the
#    normalised cross-correlation of the bakes of frames 0/40/80 and
#    120/160/200 is printed.
# 3. ViSP's castle sequence (30 real frames, a model of four parts):
#    build/session_castle. Reported, but it does not decide the exit
#    status, and no keyframes are added: ViSP's model lacks the tower's
#    battlements, so even the given first-frame pose does not lock on the
#    image's edges.
# 4. A clip with known truth (assimp-testmodels' box textured with
#    opencv-doc's baboon photograph, turning 0.6 degrees a frame, written
#    to build/truth_clip): build/session_truth, each frame's line and the
#    summary adding the error against the truth.
# Each prints a line per frame and a summary (edge score and edge support
# of the keyed poses, lock), and leaves track.csv, chart.png, overlays from
# the node's viewer (its wireframe over the clip), the saved script
# session.nk, the export of the tracked camera (export_tracked_camera.py)
# and the analysis, which a later run keeps while it was made of the same
# frames.
# Arguments go to corvanta_session (e.g. --quiet, --clip cube,
# --forward-only); --quiet also quiets the engine program's run.
# Exit status 3 when some frame of the low-texture clip, the cube or the
# truth clip is not locked on the object at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/env.sh

configure_release
cmake --build "$release_build" -j "$(nproc)" --target corvanta corvanta_session corvanta_track corvanta_truth_clip

unlocked=()
# Runs a program; its status 3 (tracked, some frame not locked) is noted, others end the script.
run() {
  local name=$1 status=0
  shift
  "$@" || status=$?
  if [ "$status" -eq 3 ]; then unlocked+=("$name"); elif [ "$status" -ne 0 ]; then exit "$status"; fi
}

quiet=()
for a in "$@"; do [ "$a" = --quiet ] && quiet=(--quiet); done
parts=build/truth_clip_parts
"$release_build/tools/corvanta_truth_clip" --out "$parts" --scene parts --frames 100 --rotation 60
run "low-texture clip" "$release_build/tools/corvanta_track" \
  --frames "$parts/frame%04d.png" \
  --camera-xml "$parts/camera.xml" \
  --mesh "$parts/mesh.cao" \
  --pose-file "$parts/start.pos" \
  --truth "$parts/truth.csv" \
  --out build/track_parts --overlay-every 25 --edge-refine "${quiet[@]}"

run "the session" "$release_build/tools/corvanta_session" --out build "$@"

if [ "${#unlocked[@]}" -gt 0 ]; then
  echo
  echo "not every frame locked in: ${unlocked[*]}"
  exit 3
fi
