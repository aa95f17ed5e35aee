#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; checks the install rules and the Debian
# package; then runs the unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
ctest --test-dir build -j2 --output-on-failure --timeout 180
scripts/package_check.sh build

scripts/setup.sh build-asan -DSANITIZE=ON -DBUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build-asan -L unit -j2 --output-on-failure --timeout 180
