#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything and runs the
# whole test suite, then the unit tests again under address and
# undefined-behaviour sanitizers. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
./tools/install-packages.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" -LE gui
# The programs' own windows under Xvfb: two at a time, so that a loaded
# machine does not starve their event loops; a window test that fails is run
# once more, since X input under load can race a window still mapping.
ctest --test-dir build --output-on-failure -j 2 -L gui --repeat until-pass:2

if [ "${KV_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_WERROR=ON -DKV_BENCH=OFF -DKV_GUI=OFF
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE 'gui|bench|slow'
fi
