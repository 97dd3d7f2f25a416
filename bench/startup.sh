#!/bin/sh
# Start-up time to the first finished class, and the start-up selftest's share
# of it: cold (no PoCL kernel cache, no binary kernel file), with only PoCL's
# own cache warm, and with tolvan's binary kernel file (UseBinfile) warm; each
# on one core (the whole process pinned to the first CPU of the list, one PoCL
# thread) and on all CPUs of the list. Median of five runs each. Given a
# reference build as well, every run of this build is followed by one of the
# reference (each with its own folder and PoCL cache, its own kernel file and
# ini file), and the line gives both medians and their ratio.
# Usage: bench/startup.sh [build-dir] [cpu-list] [reference-build-dir]
#        (default: build, all CPUs, no reference)
# INI="Key=value ..." in the environment replaces those keys in both ini files
# (for example INI=UseIFMA=0 for the kernels of CPUs without IFMA).
set -eu
cd "$(dirname "$0")/.."
. bench/common.sh
build="$(cd "${1:-build}" && pwd)"
cpus="${2:-0-$(($(nproc) - 1))}"
reference="${3:+$(cd "$3" && pwd)}"
first_cpu="${cpus%%[-,]*}"
ncpus="$(taskset -c "$cpus" nproc)"
work="$(mktemp -d /tmp/tolvan-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
for side in new ${reference:+ref}; do
  from="$build"
  [ "$side" = ref ] && from="$reference"
  mkdir "$work/$side"
  copy_kernels "$from" "$work/$side"
  cp "$from/tolvan.ini" "$work/$side/"
  for setting in ${INI:-}; do
    sed -i "/^${setting%%=*}=/d" "$work/$side/tolvan.ini"
    echo "$setting" >> "$work/$side/tolvan.ini"
  done
done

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

# One run of a side's build in its folder: "one" core or "all" CPUs.
run_side() {
  side="$1" cores="$2"
  bin="$build/tolvan"
  [ "$side" = ref ] && bin="$reference/tolvan"
  cd "$work/$side"
  export POCL_CACHE_DIR="$work/$side/pocl-cache"
  # Line-buffered, so that each line is seen when it is printed.
  if [ "$cores" = one ]; then
    first_class taskset -c "$first_cpu" env POCL_MAX_PTHREAD_COUNT=1 stdbuf -oL "$bin" -d 11 \
      -tf 66362159 64 65
  else
    first_class taskset -c "$cpus" env POCL_MAX_PTHREAD_COUNT="$ncpus" stdbuf -oL "$bin" -d 11 \
      -tf 66362159 64 65
  fi
  cd "$work"
}

# measure <label> <cold|warm> <one|all>
measure() {
  label="$1" cache="$2" cores="$3"
  for i in 1 2 3 4 5; do
    for side in new ${reference:+ref}; do
      [ "$cache" = cold ] && rm -rf "$work/$side/pocl-cache" "$work/$side/kernels.bin"
      run_side "$side" "$cores" >> "$work/times.$side"
    done
  done
  new_total="$(cut -d' ' -f2 "$work/times.new" | median)"
  printf '%-40s selftest %ss, first class after %ss' "$label" \
    "$(cut -d' ' -f1 "$work/times.new" | median)" "$new_total"
  if [ -n "$reference" ]; then
    ref_total="$(cut -d' ' -f2 "$work/times.ref" | median)"
    printf '; reference %ss, %ss; reference/this %s' \
      "$(cut -d' ' -f1 "$work/times.ref" | median)" "$ref_total" \
      "$(echo "scale=2; $ref_total / $new_total" | bc)"
  fi
  printf '\n'
  rm -f "$work/times.new" "$work/times.ref"
}

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), CPUs $cpus;" \
  "settings changed: ${INI:-none}; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
measure "cold, one core" cold one
measure "cold, $ncpus cores" cold all
measure "PoCL cache warm, one core" warm one
measure "PoCL cache warm, $ncpus cores" warm all
for side in new ${reference:+ref}; do
  printf 'UseBinfile=kernels.bin\n' >> "$work/$side/tolvan.ini"
  run_side "$side" all >/dev/null
done
measure "binary kernel file warm, one core" warm one
measure "binary kernel file warm, $ncpus cores" warm all
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
