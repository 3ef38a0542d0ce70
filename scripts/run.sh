#!/usr/bin/env bash
# Sets up the machine, builds in Release and runs the system's main job as a
# user runs it in the host (tools/corvanta_session): a headless host loads
# the plug-in, and per clip a read of the frames, the mesh and the
# calibrated camera feed a "Formtrail" node; "analyse" analyses the clip,
# the first frame is keyed at its given pose and added as a keyframe on the
# toolbar, "track_to_end" tracks, and the keys are read back.
# 1. ViSP's cube sequence (218 real 640x480 frames): build/session_cube.
# 2. ViSP's castle sequence (30 real frames, a model of four parts):
#    build/session_castle.
# 3. A clip with known truth (assimp-testmodels' box textured with
#    opencv-doc's baboon photograph, 100 frames turning by 60 degrees,
#    written to build/truth_clip): build/session_truth, each frame's line
#    and the summary adding the error against the truth.
# Each prints a line per frame and a summary (edge score of the keyed
# poses, lock), and leaves track.csv, chart.png, overlays from the node's
# viewer (its wireframe over the clip), the saved script session.nk, the
# export of the tracked camera (export_tracked_camera.py) and the analysis,
# which a later run keeps while it was made of the same frames.
# Arguments go to corvanta_session (e.g. --quiet, --clip cube). The engine
# program alone (tools/corvanta_track) stays for comparison.
# Exit status 3 when some frame of some clip is not locked on the object.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/env.sh

configure_release
cmake --build "$release_build" -j "$(nproc)" --target corvanta corvanta_session corvanta_track corvanta_truth_clip

exec "$release_build/tools/corvanta_session" --out build "$@"
