#!/usr/bin/env bash
# Formatting and lint: clang-format and clang-tidy for the C++ sources, ruff for the Python files.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-2}

cxx_files=$(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror $cxx_files
"$PYTHON" -m ruff check --quiet .
"$PYTHON" -m ruff format --check --quiet .

# clang-tidy reads the compile commands of a configure that includes the module and the C++ tests.
cmake -S . -B build/lint -G Ninja -DBUILD_TESTING=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
git ls-files 'native/*.cpp' | xargs -P "$JOBS" -n 1 clang-tidy -p build/lint --quiet 2>/dev/null
echo "format and lint clean"
