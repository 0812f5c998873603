#!/usr/bin/env bash
# Times dskport-rescue against GNU ddrescue (-d -c18, as it reads a floppy) on
# the same healthy 720K disks behind a block device: a full one (a 700 KB
# file, every block used) and a half-empty one (a 350 KB file). The device is
# the test rig (nbdkit serving the image, nbdfuse, a loop device with direct
# I/O: every read a request through FUSE and NBD, as a USB drive's is a
# command) or a plain loop device with direct I/O over the image file. Each
# run starts from no image and no mapfile; they take turns, round after
# round. Prints the median of each and its ratio to ddrescue's on the same
# disk. Usage: bench/rescue_compare.sh [rounds] [rig|loop] [none|terminal|file]
# (default 21 rig none). The third says where each program shows its work:
# none (standard error to /dev/null, ddrescue -q), terminal (each run on a
# pseudo-terminal of script(1), timed there: dskport-rescue's status,
# ddrescue's status screen) or file (their output into a file: dskport-rescue's line for each
# pass, ddrescue's status screen). DSKPORT_BEFORE=DIR times DIR/dskport-rescue
# too (an older build), in the same rounds. Needs root, losetup, ddrescue
# (gddrescue), script (util-linux), and for the rig nbdkit, nbdfuse
# (libnbd-bin) and /dev/fuse.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/rounds.sh
rounds=${1:-21}
device_kind=${2:-rig}
shown=${3:-none}
case $shown in none | terminal | file) ;; *) echo "where the work shows: none, terminal or file, not $shown" >&2; exit 2 ;; esac

build_log=$(mktemp)
cmake --preset release >"$build_log" 2>&1 &&
  cmake --build --preset release --target dskport dskport-format dskport-rescue >>"$build_log" 2>&1 ||
  { cat "$build_log" >&2; exit 1; }
rm -f "$build_log"
bin=$PWD/build/release/src
tools=(ddrescue dskport-rescue)
if [ -n "${DSKPORT_BEFORE:-}" ]; then
  before=$(realpath "$DSKPORT_BEFORE")
  tools+=(before)
fi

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

# One run of a program on a device, its work shown as $shown says; sets took
# to its time in µs. On a terminal the run is timed within the terminal's
# session: script itself takes some 20 ms to start and to end.
run_tool() {
  local tool=$1 dev=$2 command quiet=
  [ "$shown" = none ] && quiet=-q
  case $tool in
    ddrescue) command="ddrescue $quiet -d -c18 $dev out.img out.map" ;;
    dskport-rescue) command="$bin/dskport-rescue $dev out.img out.map" ;;
    before) command="$before/dskport-rescue $dev out.img out.map" ;;
  esac
  local start
  case $shown in
    none)
      start=$(now_us)
      $command 2>/dev/null
      took=$(( $(now_us) - start )) ;;
    terminal)
      script -qfec "bash -c 's=\$(date +%s%N); $command; e=\$(date +%s%N); echo \$(( (e - s) / 1000 )) >$work/took'" \
        /dev/null >/dev/null
      took=$(cat "$work/took") ;;
    file)
      start=$(now_us)
      $command >out.log 2>&1
      took=$(( $(now_us) - start )) ;;
  esac
}

declare -A times
for round in $(seq "$rounds"); do
  for disk in full half; do
    for tool in "${tools[@]}"; do
      rm -f out.img out.map
      run_tool "$tool" "${device[$disk]}"
      times[$disk.$tool]+="$took "
    done
  done
done

printf '%-8s %-16s %10s %8s\n' disk program median "× ddrescue"
for disk in full half; do
  base=$(median "${times[$disk.ddrescue]}")
  for tool in "${tools[@]}"; do
    m=$(median "${times[$disk.$tool]}")
    printf '%-8s %-16s %8s µs %8s\n' "$disk" "$tool" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
  done
done
