#!/bin/sh
# Throughput of whole assignments in GHz-days per day, as tolvan itself prints
# it at the end of a stage, with the CPU sieve: on all cores and on one core
# (the whole process pinned to CPU 0, so sieve and kernels share it).
# Usage: bench/ghzdays.sh [build-dir]   (default: build)
set -eu
cd "$(dirname "$0")/.."
. bench/common.sh
build="$(cd "${1:-build}" && pwd)"
work="$(mktemp -d /tmp/tolvan-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
copy_kernels "$build" "$work"
cp "$build/tolvan.ini" "$work/"
# SievePrimesAdjust lets the run balance sieving against the device, as users run it.
sed -i -e 's/^SievePrimesAdjust=.*/SievePrimesAdjust=1/' -e 's/^SieveOnGPU=.*/SieveOnGPU=0/' "$work/tolvan.ini"
cd "$work"

run() {
  label="$1"; shift
  line="$("$@" 2>&1 | grep 'GHz-days / day' | tail -n 1)"
  printf '%-34s %s\n' "$label" "$line"
}

for a in "66362159 60 61" "66362159 64 65" "4294967291 71 72"; do
  set -- $a
  run "M$1 2^$2-2^$3 all cores" "$build/tolvan" -d 11 -tf "$1" "$2" "$3"
  run "M$1 2^$2-2^$3 one core" env POCL_MAX_PTHREAD_COUNT=1 taskset -c 0 "$build/tolvan" -d 11 -tf "$1" "$2" "$3"
done
