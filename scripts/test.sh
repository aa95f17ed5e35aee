#!/usr/bin/env bash
# Installs what is missing, builds, checks the format of every C++ file, and runs every test;
# checks the install rules and the Debian package; then runs the unit tests once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, and once more under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
# The format is checked, not trusted: a file that drifts from .clang-format fails the run.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
ctest --test-dir build -j2 --output-on-failure --timeout 180
scripts/package_check.sh build

scripts/setup.sh build-asan -DSANITIZE=ON -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build-asan -L unit -j2 --output-on-failure --timeout 180

# halt_on_error: the first data race fails the test that shows it, as an assertion would.
# Left out here, and run in the two passes above: the single-threaded property tests of the
# decoder and the erasure code, which share nothing between threads and would take most of this
# pass's time.
tsan_skip='^(DecodeRandomTest\..*|RSEncoder\.(EncodeThenReconstructRoundTrips|EncodeMatrixIs.*))$'
scripts/setup.sh build-tsan -DTSAN=ON -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build-tsan -L unit -j2 --output-on-failure --timeout 180 -E "$tsan_skip"
