#!/usr/bin/env bash
# Measures how the lock verdict (tools/track/lock_report.h) sorts poses by
# how far off they are, and prints the figures the README quotes, in its
# words (tools/corvanta_lock_figures.cpp says how each is drawn):
# - ViSP's cube: poses drawn at random around the engine program's
#   edge-refined poses (tests/tools/track/data/cube_refined_poses.csv), and
#   poses turned 3 to 8 degrees about the cube's own axes (a few seconds);
# - 54 feature-only tracks of the rendered clips box, parts and plane
#   (about 9 minutes on a busy 8-core machine, nearly all of the run);
# - when scripts/run.sh has run (build/session_cube holds its cube
#   session): the node's forward track of the cube again ("track_to_end"
#   alone, on that session's analysis), and how far it and the session's
#   final keys draw the cube's corners from the edge-refined poses.
# Re-run it after a change to the verdict; it is no test and decides
# nothing (exit status 0 when measured). Needs the Release build's
# dependencies (scripts/setup.sh), visp-images-data, assimp-testmodels and
# opencv-doc. Builds what it runs in Release (-j 3). The clips, analyses,
# tracks and the forward session go to build/lock_figures (written anew
# each run). Arguments go to corvanta_lock_figures (e.g. --only cube).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

refined=tests/tools/track/data/cube_refined_poses.csv
out=build/lock_figures
configure_release >/dev/null
cmake --build "$release_build" -j 3 --target corvanta_lock_figures
"$release_build/tools/corvanta_lock_figures" --out "$out" --refined "$refined" "$@"

session=build/session_cube
if [ -f "$session/track.csv" ] && [ -f "$session/analysis.zip" ]; then
  cmake --build "$release_build" -j 3 --target corvanta corvanta_session
  status=0
  "$release_build/tools/corvanta_session" --clip cube --forward-only --quiet --out "$out" \
    --analysis "$session/analysis.zip" >"$out/forward_session.log" 2>&1 || status=$?
  # 3: some frame not locked, as the forward track of the cube leaves it.
  if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    cat "$out/forward_session.log" >&2
    exit "$status"
  fi
  grep '^locked:' "$out/forward_session.log" | sed 's/^/forward track of the cube: /'
  "$release_build/tools/corvanta_lock_figures" --refined "$refined" \
    --cube-track "$out/session_cube/track.csv" "$session/track.csv"
else
  echo "no $session/track.csv: run scripts/run.sh for the cube's corner distances"
fi
