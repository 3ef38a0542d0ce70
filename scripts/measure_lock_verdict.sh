#!/usr/bin/env bash
# Measures how the lock verdict (tools/track/lock_report.h) sorts poses by
# how far off they are, and prints the figures the README quotes, in its
# words (tools/corvanta_lock_figures.cpp says how each is drawn):
# - ViSP's cube: poses drawn at random around the engine program's
#   edge-refined poses (tests/tools/track/data/cube_refined_poses.csv), and
#   poses turned 3 to 8 degrees about the cube's own axes (a few seconds);
# - 54 feature-only tracks of the rendered clips box, parts and plane
#   (about 9 minutes on a busy 8-core machine, nearly all of the run);
# - 32 tracks of the articulated figures human.zae and spider.obj, started
#   10 and 15 degrees off, refined and not: per track the frames locked and
#   how far each lies from the truth's outline (about a minute);
# - the node's track of the rendered truth clip over 50 frames
#   (corvanta_session --clip truth --truth-frames 50): forward alone, then
#   with the automatic keyframes and refinement (under a minute);
# - when scripts/run.sh has run (build/session_cube holds its cube
#   session): the node's forward track of the cube again ("track_to_end"
#   alone, on that session's analysis), and how far it and the session's
#   final keys draw the cube's corners from the edge-refined poses.
# Re-run it after a change to the verdict; it is no test and decides
# nothing (exit status 0 when measured). Needs the Release build's
# dependencies (scripts/setup.sh), visp-images-data, assimp-testmodels and
# opencv-doc. Builds what it runs in Release (-j 3); about 11 minutes in
# all. The clips, analyses, tracks and sessions go to build/lock_figures
# (written anew each run). Arguments go to corvanta_lock_figures (e.g.
# --only cube skips the tracks of the rendered clips and of the figures:
# under a minute; --only figures, of its measurements, the figures' tracks
# alone; with --track spider_15_2_refined, one of them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

refined=tests/tools/track/data/cube_refined_poses.csv
out=build/lock_figures
configure_release >/dev/null
cmake --build "$release_build" -j 3 --target corvanta_lock_figures
"$release_build/tools/corvanta_lock_figures" --out "$out" --refined "$refined" "$@"

cmake --build "$release_build" -j 3 --target corvanta corvanta_session
mkdir -p "$out"
# Runs the session into the log $1 (its status 3, some frame not locked,
# is a result here, not a failure).
session() {
  local log=$1 status=0
  shift
  "$release_build/tools/corvanta_session" --quiet "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    cat "$log" >&2
    exit "$status"
  fi
}

session "$out/truth50_forward.log" --clip truth --truth-frames 50 --forward-only --out "$out/truth50_forward"
grep -E '^(locked:|error against truth)' "$out/truth50_forward.log" | sed 's/^/truth clip, 50 frames, forward track: /'
session "$out/truth50.log" --clip truth --truth-frames 50 --out "$out/truth50" \
  --analysis "$out/truth50_forward/session_truth/analysis.zip"
sed -n '/^== what the workflow achieved ==$/,$p' "$out/truth50.log" | sed 's/^/truth clip, 50 frames: /'
grep -E '^(locked:|error against truth)' "$out/truth50.log" | sed 's/^/truth clip, 50 frames, at the end: /'

session=build/session_cube
if [ -f "$session/track.csv" ] && [ -f "$session/analysis.zip" ]; then
  session "$out/cube_forward.log" --clip cube --forward-only --out "$out" --analysis "$session/analysis.zip"
  grep '^locked:' "$out/cube_forward.log" | sed 's/^/forward track of the cube: /'
  "$release_build/tools/corvanta_lock_figures" --refined "$refined" \
    --cube-track "$out/session_cube/track.csv" "$session/track.csv"
else
  echo "no $session/track.csv: run scripts/run.sh for the cube's corner distances"
fi
