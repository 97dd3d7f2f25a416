#!/bin/sh
# Start-up time to the first finished class: cold (no PoCL kernel cache, no
# binary kernel file), with only PoCL's own cache warm, and with tolvan's binary
# kernel file (UseBinfile) warm. Median of five runs each.
# Usage: bench/startup.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
work="$(mktemp -d /tmp/tolvan-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp "$build/tolvan_Kernels.cl" "$build/tolvan.ini" "$work/"
cd "$work"

# Seconds from start until the first progress line (the first class is done).
first_class() {
  start="$(date +%s.%N)"
  "$@" 2>/dev/null | while IFS= read -r line; do
    case "$line" in
      *"|"*"%") echo "$(date +%s.%N) - $start" | bc; break ;;
    esac
  done
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

measure() {
  label="$1"; shift
  for i in 1 2 3 4 5; do
    [ "$label" = cold ] && rm -rf "$work/pocl-cache" "$work/kernels.bin"
    "$@"
  done | median | xargs printf '%-30s %ss\n' "$label"
}

export POCL_CACHE_DIR="$work/pocl-cache"
job="$build/tolvan -d 11 -tf 66362159 64 65"
measure cold first_class $job
measure "PoCL cache warm" first_class $job
printf 'UseBinfile=kernels.bin\n' >> tolvan.ini
first_class $job >/dev/null
measure "binary kernel file warm" first_class $job
