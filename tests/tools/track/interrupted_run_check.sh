#!/bin/sh
# Runs a program with its output going to a file and Ctrl-C's it (SIGINT)
# once TRIGGER shows in that file: the run must end with exit code 130 and
# say that the earlier results are untouched, and the files an earlier run
# left in FOLDER must be there as they were, with nothing beside them (no
# staging folder either).
# With --closed-pipe the output goes into a pipe whose reader stops reading
# and goes once TRIGGER shows (as `tee` does on Ctrl-C): the program's next
# write fails, and the run must end the same way, its last line on stderr.
# With KEPT set, the last line must also hold that text (what clips that
# ended before the stop kept).
# Usage: interrupted_run_check.sh [--closed-pipe] FOLDER TRIGGER PROGRAM ARGS...
set -u
mode=signal
if [ "$1" = --closed-pipe ]; then mode=pipe; shift; fi
folder=$1 trigger=$2
shift 2
log=$(mktemp)
mkdir -p "$folder"
printf 'frame,tx\n0,1\n' > "$folder/track.csv"
printf 'an earlier overlay' > "$folder/overlay_00099.png"
before=$(cd "$folder" && ls -A && cat track.csv overlay_00099.png)
if [ "$mode" = signal ]; then
  # A script's background job starts with SIGINT ignored (and a program
  # keeps a signal it was started ignoring): the default action restored.
  env --default-signal=INT "$@" > "$log" 2>&1 &
  pid=$!
  # The trigger shows only if the output reaches the file line by line.
  tries=0
  until grep -q -e "$trigger" "$log"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "the run ended before \"$trigger\":"; cat "$log"; exit 1; fi
    tries=$((tries + 1))
    if [ "$tries" -gt 1200 ]; then
      kill "$pid"; echo "no \"$trigger\" in the output within 2 minutes:"; cat "$log"; exit 1
    fi
    sleep 0.1
  done
  kill -INT "$pid"
  wait "$pid"
  rc=$?
else
  # The lines read go to a file of their own; $log holds stderr, where the
  # last line must go once standard output is gone.
  fifo=$(mktemp -u) out=$log.read
  mkfifo "$fifo"
  # SIGPIPE at its default, as a shell's pipeline gives it.
  env --default-signal=PIPE "$@" > "$fifo" 2> "$log" &
  pid=$!
  while IFS= read -r line; do
    printf '%s\n' "$line" >> "$out"
    case $line in *"$trigger"*) break ;; esac
  done < "$fifo"
  wait "$pid"
  rc=$?
  rm -f "$fifo"
fi
after=$(cd "$folder" && ls -A && cat track.csv overlay_00099.png)
status=0
[ "$rc" -eq 130 ] || { echo "exit code $rc, not 130"; status=1; }
grep -q "^interrupted.*: .*the earlier results in $folder are untouched" "$log" ||
  { echo "no \"interrupted\" line"; status=1; }
if [ -n "${KEPT:-}" ]; then
  grep "^interrupted" "$log" | grep -q -F -e "$KEPT" || { echo "the last line lacks \"$KEPT\""; status=1; }
fi
[ "$before" = "$after" ] || { echo "the earlier files changed:"; echo "$after"; status=1; }
if [ "$status" -ne 0 ]; then
  [ -f "$log.read" ] && { echo "read from the pipe:"; cat "$log.read"; echo "on stderr:"; }
  cat "$log"
fi
rm -f "$log" "$log.read"
exit "$status"
