#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs every target once over each
# input of its checked-in seed corpus (fuzz/corpus/<target>/). Targets and
# corpora are paired by name: a target without a corpus, or a corpus without
# a target, fails the run. Seconds, not minutes: nothing new is generated.
#   fuzz/replay.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER="${CC_FUZZ:-clang}" -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" \
      -DKVX_BUILD_FUZZ=ON -DKVX_BUILD_TESTS=OFF -DKVX_BUILD_TOOLS=OFF \
      -DKVX_BUILD_EXAMPLES=OFF >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=0
targets=()
for src in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
done
# Only the targets: the rest of the tree is not meant to link with the
# fuzzing instrumentation.
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    if [[ ! -f fuzz/$name.cpp ]]; then
        echo "corpus $corpus has no target fuzz/$name.cpp"
        failed=1
    fi
done
for name in "${targets[@]}"; do
    bin=$dir/fuzz/$name
    corpus=fuzz/corpus/$name
    mapfile -t inputs < <(find "$corpus" -type f 2>/dev/null | sort)
    if [[ ${#inputs[@]} -eq 0 ]]; then
        echo "$name: no seed corpus in $corpus"
        failed=1
        continue
    fi
    if [[ ! -x $bin ]]; then
        echo "$name: not built ($bin)"
        failed=1
        continue
    fi
    if "$bin" -runs=0 "${inputs[@]}" >"$dir/$name.replay.log" 2>&1; then
        echo "$name: ${#inputs[@]} inputs replayed"
    else
        echo "$name: FAILED on its corpus"
        tail -n 40 "$dir/$name.replay.log"
        failed=1
    fi
done
exit "$failed"
