#!/bin/sh
# The Lucas-Kanade kernels are compiled for AVX2 and AVX-512 and chosen at
# run time. Such an object must define nothing weak: an inline function or
# template instantiated there is a weak definition the linker may keep for
# the whole program, and it would then run, with those instructions, on
# processors that lack them. Arguments: the library's object files.
status=0
found=0
for object in "$@"; do
  case "$object" in
    *lk_tracker_avx*) ;;
    *) continue ;;
  esac
  found=$((found + 1))
  weak=$(nm -C "$object" | awk '$2 ~ /^[WVu]$/ && $0 !~ /DW\.ref\.__gxx_personality_v0$/')
  if [ -n "$weak" ]; then
    echo "$object defines weak symbols:"
    echo "$weak"
    status=1
  fi
done
if [ "$found" -lt 2 ]; then
  echo "expected the AVX2 and AVX-512 kernel objects among the arguments, found $found"
  status=1
fi
exit $status
