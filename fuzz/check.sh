#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz), replays the seed corpora and the kept
# regressions, then fuzzes each target for a bounded time (seconds, default 60).
# New inputs go to a scratch directory; a crash or hang is saved under
# build/fuzz/artifacts/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz && cmake --build --preset fuzz
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for target in disk disk_hd check cmdline rescue mdv win; do
  fuzzer=build/fuzz/fuzz/fuzz_$target
  # A cartridge input is a whole container; the others are the start of an image.
  max_len=()
  if [ "$target" = mdv ]; then max_len=(-max_len=174930); fi
  echo "== fuzz_$target: replaying fuzz/corpus/$target and fuzz/regressions/$target"
  regressions=()
  if [ -d "fuzz/regressions/$target" ]; then
    while IFS= read -r -d '' f; do regressions+=("$f"); done \
      < <(find "fuzz/regressions/$target" -type f ! -name '.*' -print0 | sort -z)
  fi
  "$fuzzer" -runs=0 -timeout=10 "${max_len[@]}" "fuzz/corpus/$target"
  if [ ${#regressions[@]} -gt 0 ]; then "$fuzzer" -timeout=10 "${regressions[@]}"; fi

  echo "== fuzz_$target: fuzzing for $seconds seconds"
  mkdir -p "$scratch/$target"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${max_len[@]}" \
    -artifact_prefix="$artifacts/$target-" "$scratch/$target" "fuzz/corpus/$target"
done
