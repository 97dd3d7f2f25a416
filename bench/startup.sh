#!/bin/sh
# Start-up time to the first finished class, and the start-up selftest's share
# of it: cold (no PoCL kernel cache, no binary kernel file), with only PoCL's
# own cache warm, and with tolvan's binary kernel file (UseBinfile) warm; the
# warm cases on one core (the whole process pinned to the first CPU of the
# list, one PoCL thread) and on all CPUs of the list. Median of five runs each.
# Usage: bench/startup.sh [build-dir] [cpu-list]   (default: build, all CPUs)
set -eu
cd "$(dirname "$0")/.."
. bench/common.sh
build="$(cd "${1:-build}" && pwd)"
cpus="${2:-0-$(($(nproc) - 1))}"
first_cpu="${cpus%%[-,]*}"
ncpus="$(taskset -c "$cpus" nproc)"
work="$(mktemp -d /tmp/tolvan-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp "$build/tolvan_Kernels.cl" "$build/tolvan.ini" "$work/"
cd "$work"

# Prints "<selftest seconds> <seconds to the first progress line>".
first_class() {
  start="$(date +%s.%N)"
  "$@" 2>/dev/null | while IFS= read -r line; do
    case "$line" in
      "Started a simple selftest"*) st="$(date +%s.%N)" ;;
      "selftest PASSED"*) sp="$(date +%s.%N)" ;;
      *"|"*"%") echo "$sp - $st" | bc | tr '\n' ' '; echo "$(date +%s.%N) - $start" | bc; break ;;
    esac
  done
}

measure() {
  label="$1"; shift
  for i in 1 2 3 4 5; do
    case "$label" in cold*) rm -rf "$work/pocl-cache" "$work/kernels.bin" ;; esac
    first_class "$@"
  done > times
  printf '%-42s selftest %ss, first class after %ss\n' "$label" \
    "$(cut -d' ' -f1 times | median)" "$(cut -d' ' -f2 times | median)"
}

export POCL_CACHE_DIR="$work/pocl-cache"
# Line-buffered, so that each line is seen when it is printed.
job="stdbuf -oL $build/tolvan -d 11 -tf 66362159 64 65"
one="taskset -c $first_cpu env POCL_MAX_PTHREAD_COUNT=1 $job"
all="taskset -c $cpus env POCL_MAX_PTHREAD_COUNT=$ncpus $job"
measure "cold, $ncpus cores" $all
measure "PoCL cache warm, one core" $one
measure "PoCL cache warm, $ncpus cores" $all
printf 'UseBinfile=kernels.bin\n' >> tolvan.ini
first_class $all >/dev/null
measure "binary kernel file warm, one core" $one
measure "binary kernel file warm, $ncpus cores" $all
