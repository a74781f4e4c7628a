#!/usr/bin/env bash
# Installs what the tests need on a fresh machine, then runs every test: the C++ tests (plain build and under
# AddressSanitizer + UndefinedBehaviorSanitizer) and the Python tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-2}

missing=()
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v nm >/dev/null || missing+=(binutils)
command -v g++ >/dev/null || missing+=(g++)
if ((${#missing[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore cmake ninja
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore ".[test]"

declare -A status
run_stage() {
    local name=$1
    shift
    echo "==> $name"
    if "$@"; then status[$name]=passed; else status[$name]=FAILED; fi
}

cxx_tests() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DSCORES_BUILD_MODULE=OFF -DBUILD_TESTING=ON -DSCORES_WERROR=ON "$@" >/dev/null &&
        cmake --build "$dir" -j "$JOBS" &&
        ctest --test-dir "$dir" -j "$JOBS" --output-on-failure | tail -n 4
}

run_stage "C++ tests" cxx_tests build/test
run_stage "C++ tests, sanitized" cxx_tests build/test-sanitize -DSCORES_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
run_stage "Python tests" "$PYTHON" -m pytest -q -p no:cacheprovider

echo "==> Summary"
failed=0
for name in "C++ tests" "C++ tests, sanitized" "Python tests"; do
    echo "    $name: ${status[$name]}"
    [ "${status[$name]}" = passed ] || failed=1
done
exit $failed
