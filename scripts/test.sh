#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the unit tests once more under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
ctest --test-dir build -j2 --output-on-failure --timeout 180

scripts/setup.sh build-asan -DSANITIZE=ON -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build-asan -L unit -j2 --output-on-failure --timeout 180
