#!/usr/bin/env bash
# Fuzzes the datagram and SESSION_REQ decoders with libFuzzer for a while (default 60 s).
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || {
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null; break; }
done
# clang 16 reports an older concepts level than libstdc++ 12 asks for before it offers
# <expected>, although it compiles everything <expected> uses.
CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DFUZZ=ON -DBUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" >/dev/null
cmake --build build-fuzz --target packet_fuzz
mkdir -p build-fuzz/corpus
build-fuzz/fuzz/packet_fuzz -max_total_time="${1:-60}" build-fuzz/corpus
