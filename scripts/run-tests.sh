#!/bin/sh
# Every test: the normal build with all unit and device tests, the host tests
# again under AddressSanitizer/UndefinedBehaviorSanitizer, a short run of each
# fuzz target, and the Windows build with its tests under Wine on the same
# OpenCL device. Ends non-zero on the first failure.
set -eu
cd "$(dirname "$0")/.."
jobs="$(nproc)"

echo "== build and run all tests"
sh scripts/build.sh
(cd build && ctest --output-on-failure -j"$jobs")

echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVAN_SANITIZE=ON -DTOLVAN_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" -L host)

echo "== fuzz targets (short runs)"
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DTOLVAN_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs"
for target in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  corpus="$(pwd)/build-fuzz/corpus-$(basename "$target")"
  mkdir -p "$corpus"
  echo "-- $(basename "$target")"
  log="$(pwd)/build-fuzz/$(basename "$target").log"
  dict="tests/fuzz/$(basename "$target").dict"
  [ -f "$dict" ] && dict_arg="-dict=$(pwd)/$dict" || dict_arg=""
  # The targets work in temp directories of their own; hand them absolute paths.
  if ! (cd build-fuzz && "$(pwd)/../$target" -max_total_time="${TOLVAN_FUZZ_SECONDS:-30}" $dict_arg \
        "$corpus" >"$log" 2>&1); then
    tail -n 40 "$log"
    echo "fuzz target $(basename "$target") failed"
    exit 1
  fi
  tail -n 1 "$log"
done
echo "== Windows build (MinGW-w64) and its tests under Wine"
sh scripts/build-windows.sh
sh scripts/test-windows.sh -j"$jobs"
echo "== all tests passed"
