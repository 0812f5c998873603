#!/usr/bin/env bash
# Line and branch coverage of src/ reached by a fuzz corpus: builds the targets
# with clang's source-based coverage (no sanitizers) in build/fuzz-coverage, runs
# every input of the given corpus directories once and prints llvm-cov's report.
# Usage: fuzz/coverage.sh TARGET CORPUS_DIR... (TARGET is disk or cmdline)
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?target: disk or cmdline}
shift
[ $# -gt 0 ] || set -- "fuzz/corpus/$target"

build=build/fuzz-coverage
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF -DDSKPORT_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" --target "fuzz_$target" -j 8 >/dev/null

profiles=$(mktemp -d)
trap 'rm -rf "$profiles"' EXIT
LLVM_PROFILE_FILE="$profiles/%p.profraw" "$build/fuzz/fuzz_$target" -runs=0 "$@" >/dev/null 2>&1
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
llvm-cov report "$build/fuzz/fuzz_$target" -instr-profile="$profiles/merged.profdata" "$PWD/src"
