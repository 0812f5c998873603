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

# median_us PREPARE COMMAND: runs PREPARE (untimed) and COMMAND (timed) $runs
# times and prints the median wall time of COMMAND in microseconds.
median_us() {
  local prepare=$1 command=$2 i start end
  local -a times=()
  for ((i = 0; i < runs; i++)); do
    eval "$prepare"
    start=${EPOCHREALTIME/./}
    eval "$command"
    end=${EPOCHREALTIME/./}
    times+=($((end - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

# Warm the page cache and the binary once.
cat full.img > /dev/null; DSKPORT_A=full.img "$dskport" a: -d > /dev/null

cat_us=$(median_us : 'cat full.img > /dev/null')
printf '%-34s %8s %8s\n' "run ($runs each, median)" "us" "x cat"
printf '%-34s %8d %8s\n' "cat full.img > /dev/null" "$cat_us" "1.00"
report() {
  local name=$1 us=$2
  printf '%-34s %8d %8s\n' "$name" "$us" "$(awk -v a="$us" -v b="$cat_us" 'BEGIN { printf "%.2f", a / b }')"
}
report "dskport a: -d" "$(median_us : 'DSKPORT_A=full.img "$dskport" a: -d > /dev/null')"
report "dskport a: -n1 > /dev/null" "$(median_us : 'DSKPORT_A=full.img "$dskport" a: -n1 > /dev/null')"
report "dskport a: -w big (fresh copy)" "$(median_us 'cp blank.img work.img' 'DSKPORT_A=work.img "$dskport" a: -w big > /dev/null')"
