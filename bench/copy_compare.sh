#!/usr/bin/env bash
# Times dskport-copy, and cp -r out of a dskport-mount -r, against the FAT tools
# that users know, on the same 40 files (724 KB): mtools' mcopy on a 1.44 MB
# FAT image, and fusefat (a FUSE FAT driver) mounted on it; the QL side is a
# 1.44 MB QL image holding the same files. Prints the median of each run and
# its ratio to the run it is held against. Usage: bench/copy_compare.sh [rounds]
# (default 51). Needs mtools and fusefat (Debian's packages), and /dev/fuse for
# the mounts. DSKPORT_BIN=DIR times the programs in DIR instead of building the
# release preset; DSKPORT_BEFORE=DIR times those of DIR too (an older build),
# in the same rounds, each against the same FAT run.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/rounds.sh
rounds=${1:-51}

if [ -n "${DSKPORT_BIN:-}" ]; then
  bin=$(realpath "$DSKPORT_BIN")
else
  build_log=$(mktemp)
  cmake --preset release >"$build_log" 2>&1 &&
    cmake --build --preset release --target dskport-copy dskport-format dskport-mount >>"$build_log" 2>&1 ||
    { cat "$build_log" >&2; exit 1; }
  rm -f "$build_log"
  bin=$PWD/build/release/src
fi

work=$(mktemp -d)
cleanup() {
  for m in qlmnt fatmnt qlcold fatcold oldmnt oldcold; do fusermount3 -u "$work/$m" 2>/dev/null || true; done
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
mkdir qlmnt fatmnt qlcold fatcold
"$bin/dskport-mount" -r ql.img qlmnt
fusefat -o ro fat.img fatmnt >/dev/null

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
  # A mount of its own for one cp -r: the first read of each file, each name
  # looked up once.
  "mount, cp -r, unmount: fusefat|rm -rf out|fusefat -o ro fat.img fatcold >/dev/null && cp -r fatcold out && fusermount3 -u fatcold"
  "mount, cp -r, unmount: dskport-mount|rm -rf out|\"\$bin/dskport-mount\" -r ql.img qlcold && cp -r qlcold out && fusermount3 -u qlcold"
)
# Held against: each dskport run against the FAT run before it.
against=(0 0 2 2 4 4 6 6)
if [ -n "${DSKPORT_BEFORE:-}" ]; then
  old=$(realpath "$DSKPORT_BEFORE")
  mkdir oldmnt oldcold
  "$old/dskport-mount" -r ql.img oldmnt
  runs_of+=(
    "before: dskport-copy a: out/|rm -rf out|DSKPORT_A=ql.img \"\$old/dskport-copy\" a: out/"
    "before: dskport-copy files/ a:|cp ql_blank.img qlw.img|DSKPORT_A=qlw.img \"\$old/dskport-copy\" files/ a:"
    "before: cp -r out of dskport-mount -r|rm -rf out|cp -r oldmnt out"
    "before: mount, cp -r, unmount|rm -rf out|\"\$old/dskport-mount\" -r ql.img oldcold && cp -r oldcold out && fusermount3 -u oldcold"
  )
  against+=(0 2 4 6)
fi

for r in "${!runs_of[@]}"; do # warm the page cache and the binaries once
  IFS='|' read -r name prepare command <<<"${runs_of[$r]}"
  eval "$prepare"; eval "$command"
done
cmp -s out/file00_dat files/file00_dat || { echo "the mount does not read back" >&2; exit 1; }

declare -A times
time_rounds "$rounds"

printf '%-46s %8s %8s\n' "run ($rounds rounds, median)" "us" "ratio"
for r in "${!runs_of[@]}"; do
  IFS='|' read -r name _ _ <<<"${runs_of[$r]}"
  us=$(median "${times[$r]}")
  base=$(median "${times[${against[$r]}]}")
  printf '%-46s %8d %8s\n' "$name" "$us" "$(awk -v a="$us" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
done
