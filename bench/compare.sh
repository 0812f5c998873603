#!/usr/bin/env bash
# Times whole runs of the release dskport on a full 720K image against reading
# the same image with `cat IMAGE > /dev/null`, and prints the median of each and
# the ratio of medians. Usage: bench/compare.sh [runs] (default 51).
#
# The image: a fresh dskport-format volume with one 700 KB file imported. The
# runs: the long listing, extraction of that file to /dev/null, and its import
# onto a fresh copy of the blank volume (the copy is made before each timed run
# and not counted). Each timed run is one process started from this shell,
# as cat is.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/rounds.sh
runs=${1:-51}

build_log=$(mktemp)
cmake --preset release >"$build_log" 2>&1 && cmake --build --preset release --target dskport dskport-format >>"$build_log" 2>&1 ||
  { cat "$build_log" >&2; exit 1; }
rm -f "$build_log"
dskport=$PWD/build/release/src/dskport
format=$PWD/build/release/src/dskport-format

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 716800 /dev/urandom > big
"$format" blank.img >/dev/null
cp blank.img full.img
DSKPORT_A=full.img "$dskport" a: -w big >/dev/null
[ "$(DSKPORT_A=full.img "$dskport" a: -n1 | cmp - big && echo same)" = same ] || { echo "the 700 KB file does not read back" >&2; exit 1; }

# The runs, each "NAME|PREPARE|COMMAND": PREPARE is not timed. They take turns,
# one run of each in every round, so that a change in the machine's load falls
# on all of them alike.
runs_of=(
  "cat full.img > /dev/null|:|cat full.img > /dev/null"
  "dskport a: -d|:|DSKPORT_A=full.img \"\$dskport\" a: -d > /dev/null"
  "dskport a: -n1 > /dev/null|:|DSKPORT_A=full.img \"\$dskport\" a: -n1 > /dev/null"
  "dskport a: -w big (fresh copy)|cp blank.img work.img|DSKPORT_A=work.img \"\$dskport\" a: -w big > /dev/null"
)

# Warm the page cache and the binary once.
cat full.img > /dev/null; DSKPORT_A=full.img "$dskport" a: -d > /dev/null

declare -A times
time_rounds "$runs"

cat_us=$(median "${times[0]}")
printf '%-34s %8s %8s\n' "run ($runs rounds, median)" "us" "x cat"
for r in "${!runs_of[@]}"; do
  IFS='|' read -r name _ _ <<<"${runs_of[$r]}"
  us=$(median "${times[$r]}")
  printf '%-34s %8d %8s\n' "$name" "$us" "$(awk -v a="$us" -v b="$cat_us" 'BEGIN { printf "%.2f", a / b }')"
done
