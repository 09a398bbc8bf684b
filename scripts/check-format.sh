#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format makes of
# it with the project's .clang-format. `scripts/check-format.sh --fix`
# rewrites the files instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-format
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' ':!:fuzz/corpus/*')
if [[ ${1:-} == --fix ]]; then
    clang-format -i --style=file "${files[@]}"
    exit 0
fi
clang-format --dry-run --Werror --style=file "${files[@]}"
echo "format check: ${#files[@]} files as .clang-format makes them"
