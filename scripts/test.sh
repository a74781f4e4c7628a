#!/usr/bin/env bash
# Installs what the tests need on a fresh machine, then runs every check: formatting and lint, the C++ tests (plain
# build, under AddressSanitizer + UndefinedBehaviorSanitizer, under ThreadSanitizer, with the vector paths capped at
# AVX2, and with every vector path replaced by its scalar twin), the Python tests against the installed package
# (built with warnings as errors), and the release check of the sdist and wheel.
#
# Every stage runs with the interpreter of a virtual environment made afresh under build/, holding only the package
# and its test and lint extras, so that nothing installed by hand on the machine can stand in for a missing
# dependency.
set -euo pipefail
cd "$(dirname "$0")/.."
BASE_PYTHON=${PYTHON:-python3}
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

venv=build/test-venv
"$BASE_PYTHON" -m venv --clear "$venv"
export PYTHON=$PWD/$venv/bin/python
export PATH=$PWD/$venv/bin:$PATH
export VIRTUAL_ENV=$PWD/$venv
# -qq: errors only, without a warning for every package the machine's pip configuration looks for elsewhere.
pip_install() { "$PYTHON" -m pip install -qq --disable-pip-version-check "$@"; }
pip_install --upgrade pip
pip_install cmake ninja build
pip_install -C cmake.define.SCORES_WERROR=ON ".[test,lint]"

declare -A status seconds
stages=()
run_stage() {
    local name=$1 start=$SECONDS
    shift
    stages+=("$name")
    echo "==> $name"
    if "$@"; then status[$name]=passed; else status[$name]=FAILED; fi
    seconds[$name]=$((SECONDS - start))
}

cxx_tests() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DSCORES_BUILD_MODULE=OFF -DBUILD_TESTING=ON -DSCORES_WERROR=ON "$@" >/dev/null &&
        cmake --build "$dir" -j "$JOBS" &&
        ctest --test-dir "$dir" -j "$JOBS" --timeout 600 --output-on-failure | tail -n 4
}

python_log=build/python-tests.log
python_tests() {
    "$PYTHON" -m pytest -q -p no:cacheprovider 2>&1 | tee "$python_log"
}

run_stage "Format and lint" bash scripts/lint.sh
run_stage "C++ tests" cxx_tests build/test
run_stage "C++ tests, sanitized" cxx_tests build/test-sanitize -DSCORES_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
run_stage "C++ tests, threads sanitized" cxx_tests build/test-tsan -DSCORES_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_stage "C++ tests, AVX2 paths" cxx_tests build/test-avx2 -DSCORES_SIMD=AVX2
run_stage "C++ tests, scalar paths" cxx_tests build/test-scalar -DSCORES_SIMD=OFF
run_stage "Python tests" python_tests
run_stage "Release package" bash scripts/check_release.sh

echo "==> Summary"
failed=0
for name in "${stages[@]}"; do
    printf '    %-30s %-7s %5d s\n' "$name:" "${status[$name]}" "${seconds[$name]}"
    [ "${status[$name]}" = passed ] || failed=1
done
# pytest's closing line counts what ran: passed, skipped, failed and errors.
echo "    Python tests ran: $(grep -E '^=*\s*[0-9]+ (passed|failed|error)' "$python_log" | tail -n 1 | tr -d '=' | xargs)"
echo "    total: $SECONDS s"
exit $failed
