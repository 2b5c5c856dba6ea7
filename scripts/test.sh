#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then builds
# everything once more with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test again, so memory faults in the programs fail too (the
# end-to-end tests run the sanitized bot); then cross-builds for Windows and
# runs the unit tests under Wine, and the Windows programs end to end under
# Wine against the Linux tgemu. Pass --quick to skip the sanitized build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
corvel_install_deps "${corvel_test_packages[@]}" "${corvel_windows_packages[@]}"
# playwright-core at the version the lock file holds; it never downloads a browser.
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

jobs=$(nproc)
# Line tables only (-g1): enough for every backtrace and sanitizer report, and
# a quarter less compile time than full debug information on a 2-core machine.
# Without the Windows end-to-end tests, which need the Windows build first.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCORVEL_WINDOWS_BUILD_DIR= >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${1:-}" != "--quick" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCORVEL_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

# The Windows build (cross-built with mingw-w64), its unit tests under Wine
# and the release zip, which the e2e-windows tests unpack and run.
bash scripts/build-windows.sh --test --package
# The installed Windows programs under Wine, driven from the Linux build.
cmake -S . -B build -DCORVEL_WINDOWS_BUILD_DIR="$PWD/build-windows" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -L e2e-windows --output-on-failure -j "$jobs"

# Every fuzz target briefly, so the harnesses keep building and the seeds keep passing.
if [ "${1:-}" != "--quick" ]; then
  bash fuzz/run.sh 20
fi
