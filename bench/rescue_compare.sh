#!/usr/bin/env bash
# Times dskport-rescue against GNU ddrescue (-d -c18, as it reads a floppy) on
# the same healthy 720K disks behind a block device: a full one (a 700 KB
# file, every block used) and a half-empty one (a 350 KB file). The device is
# the test rig (nbdkit serving the image, nbdfuse, a loop device with direct
# I/O: every read a request through FUSE and NBD, as a USB drive's is a
# command) or a plain loop device with direct I/O over the image file. Each
# run starts from no image and no mapfile; they take turns, round after
# round. Prints the median of each and its ratio to ddrescue's on the same
# disk. Usage: bench/rescue_compare.sh [rounds] [rig|loop] (default 21 rig).
# Needs root, losetup, ddrescue (gddrescue), and for the rig nbdkit, nbdfuse
# (libnbd-bin) and /dev/fuse.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/rounds.sh
rounds=${1:-21}
device_kind=${2:-rig}

build_log=$(mktemp)
cmake --preset release >"$build_log" 2>&1 &&
  cmake --build --preset release --target dskport dskport-format dskport-rescue >>"$build_log" 2>&1 ||
  { cat "$build_log" >&2; exit 1; }
rm -f "$build_log"
bin=$PWD/build/release/src

work=$(mktemp -d)
devices=()
mounts=()
pids=()
cleanup() {
  for d in "${devices[@]}"; do losetup -d "$d" 2>/dev/null || true; done
  for m in "${mounts[@]}"; do fusermount3 -u "$m" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

"$bin/dskport-format" -l BENCH blank.img >/dev/null
for disk in full half; do
  size=$([ "$disk" = full ] && echo 700000 || echo 350000)
  head -c "$size" /dev/urandom > big
  cp blank.img "$disk.img"
  DSKPORT_A=$disk.img "$bin/dskport" a: -w big >/dev/null
done

# The block device of an image, on the rig or a plain loop device.
device_of() {
  local image=$1
  if [ "$device_kind" = loop ]; then
    losetup -r --direct-io=on -f --show "$image"
    return
  fi
  local sock=$work/$image.sock
  nbdkit -U "$sock" --pidfile "$work/$image.pid" file file="$work/$image"
  while [ ! -S "$sock" ]; do sleep 0.05; done
  pids+=("$(cat "$work/$image.pid")")
  mkdir -p "$work/$image.fuse"
  nbdfuse "$work/$image.fuse" --unix "$sock" >/dev/null 2>&1 </dev/null &
  pids+=("$!")
  while [ ! -e "$work/$image.fuse/nbd" ]; do sleep 0.05; done
  losetup -r --direct-io=on -f --show "$work/$image.fuse/nbd"
}
declare -A device
for disk in full half; do
  device[$disk]=$(device_of "$disk.img")
  devices+=("${device[$disk]}")
  [ "$device_kind" = loop ] || mounts+=("$work/$disk.img.fuse")
done

now_us() { echo $(( $(date +%s%N) / 1000 )); }
declare -A times
for round in $(seq "$rounds"); do
  for disk in full half; do
    for tool in ddrescue dskport-rescue; do
      rm -f out.img out.map
      start=$(now_us)
      if [ "$tool" = ddrescue ]; then
        ddrescue -q -d -c18 "${device[$disk]}" out.img out.map
      else
        "$bin/dskport-rescue" "${device[$disk]}" out.img out.map 2>/dev/null
      fi
      times[$disk.$tool]+="$(( $(now_us) - start )) "
    done
  done
done

printf '%-8s %-16s %10s %8s\n' disk program median "× ddrescue"
for disk in full half; do
  base=$(median "${times[$disk.ddrescue]}")
  for tool in ddrescue dskport-rescue; do
    m=$(median "${times[$disk.$tool]}")
    printf '%-8s %-16s %8s µs %8s\n' "$disk" "$tool" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
  done
done
