#!/usr/bin/env bash
# Installs what the tests need on a fresh machine, then runs every check: formatting and lint, the C++ tests (plain
# build, under AddressSanitizer + UndefinedBehaviorSanitizer, under ThreadSanitizer, with the vector paths capped at
# AVX2, and with every vector path replaced by its scalar twin), the Python tests against the installed package
# (built with warnings as errors), and the release check of the sdist and wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-2}

missing=()
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v nm >/dev/null || missing+=(binutils)
command -v g++ >/dev/null || missing+=(g++)
command -v clang-format >/dev/null || missing+=(clang-format)
command -v clang-tidy >/dev/null || missing+=(clang-tidy)
if ((${#missing[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
pip_install() { "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore "$@"; }
pip_install cmake ninja build
pip_install -C cmake.define.SCORES_WERROR=ON ".[test,lint]"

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

run_stage "Format and lint" bash scripts/lint.sh
run_stage "C++ tests" cxx_tests build/test
run_stage "C++ tests, sanitized" cxx_tests build/test-sanitize -DSCORES_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
run_stage "C++ tests, threads sanitized" cxx_tests build/test-tsan -DSCORES_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_stage "C++ tests, AVX2 paths" cxx_tests build/test-avx2 -DSCORES_SIMD=AVX2
run_stage "C++ tests, scalar paths" cxx_tests build/test-scalar -DSCORES_SIMD=OFF
run_stage "Python tests" "$PYTHON" -m pytest -q -p no:cacheprovider
run_stage "Release package" bash scripts/check_release.sh

echo "==> Summary"
failed=0
for name in "Format and lint" "C++ tests" "C++ tests, sanitized" "C++ tests, threads sanitized" "C++ tests, AVX2 paths" \
    "C++ tests, scalar paths" "Python tests" "Release package"; do
    echo "    $name: ${status[$name]}"
    [ "${status[$name]}" = passed ] || failed=1
done
exit $failed
