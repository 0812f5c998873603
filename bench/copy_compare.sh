#!/usr/bin/env bash
# Times dskport-copy, and cp -r out of a dskport-mount -r, against the FAT tools
# that users know, on the same 40 files (724 KB): mtools' mcopy on a 1.44 MB
# FAT image, and fusefat (a FUSE FAT driver) mounted on it; the QL side is a
# 1.44 MB QL image holding the same files. Prints the median of each run and
# its ratio to the run it is held against. Usage: bench/copy_compare.sh [rounds]
# (default 51). Needs mtools and fusefat (Debian's packages), and /dev/fuse for
# the mounts.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-51}

build_log=$(mktemp)
cmake --preset release >"$build_log" 2>&1 &&
  cmake --build --preset release --target dskport-copy dskport-format dskport-mount >>"$build_log" 2>&1 ||
  { cat "$build_log" >&2; exit 1; }
rm -f "$build_log"
bin=$PWD/build/release/src

work=$(mktemp -d)
cleanup() {
  fusermount3 -u "$work/qlmnt" 2>/dev/null || true
  fusermount3 -u "$work/fatmnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# 40 files of random bytes, 14 to 23 KB each, 741376 bytes (724 KB) in all.
mkdir files
total=0
for i in $(seq 0 39); do
  size=$((18534 + (i * 7919 % 9001) - 4500))
  if [ "$i" -eq 39 ]; then size=$((741376 - total)); fi
  head -c "$size" /dev/urandom > "files/$(printf 'file%02d_dat' "$i")"
  total=$((total + size))
done

mformat -C -f 1440 -i fat_blank.img ::
cp fat_blank.img fat.img
mcopy -i fat.img files/* ::/
"$bin/dskport-format" -H ql_blank.img >/dev/null
cp ql_blank.img ql.img
DSKPORT_A=ql.img "$bin/dskport-copy" files/ a:
mkdir qlmnt fatmnt
"$bin/dskport-mount" -r ql.img qlmnt
fusefat -o ro fat.img fatmnt

# The runs, each "NAME|PREPARE|COMMAND": PREPARE is not timed. They take turns,
# one run of each in every round, so that a change in the machine's load falls
# on all of them alike.
runs_of=(
  "mcopy -n -i fat.img ::/* out/|rm -rf out; mkdir out|mcopy -n -i fat.img '::/*' out/"
  "dskport-copy a: out/|rm -rf out|DSKPORT_A=ql.img \"\$bin/dskport-copy\" a: out/"
  "mcopy -i fat.img files/* ::/ && sync|cp fat_blank.img fatw.img|mcopy -i fatw.img files/* ::/ && sync fatw.img"
  "dskport-copy files/ a:|cp ql_blank.img qlw.img|DSKPORT_A=qlw.img \"\$bin/dskport-copy\" files/ a:"
  "cp -r out of fusefat|rm -rf out|cp -r fatmnt out"
  "cp -r out of dskport-mount -r|rm -rf out|cp -r qlmnt out"
)
# Held against: each dskport run against the FAT run before it.
against=(0 0 2 2 4 4)

for r in "${!runs_of[@]}"; do # warm the page cache and the binaries once
  IFS='|' read -r name prepare command <<<"${runs_of[$r]}"
  eval "$prepare"; eval "$command"
done
cmp -s out/file00_dat files/file00_dat || { echo "the mount does not read back" >&2; exit 1; }

declare -A times
for ((i = 0; i < rounds; i++)); do
  for r in "${!runs_of[@]}"; do
    IFS='|' read -r name prepare command <<<"${runs_of[$r]}"
    eval "$prepare"
    start=${EPOCHREALTIME/./}
    eval "$command"
    end=${EPOCHREALTIME/./}
    times[$r]+="$((end - start)) "
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | sed -n "$(((rounds + 1) / 2))p"; }
printf '%-42s %8s %8s\n' "run ($rounds rounds, median)" "us" "ratio"
for r in "${!runs_of[@]}"; do
  IFS='|' read -r name _ _ <<<"${runs_of[$r]}"
  us=$(median "${times[$r]}")
  base=$(median "${times[${against[$r]}]}")
  printf '%-42s %8d %8s\n' "$name" "$us" "$(awk -v a="$us" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
done
