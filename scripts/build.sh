#!/bin/sh
# Builds tolvan, its tests, tools and benchmarks into build/ with all cores.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
