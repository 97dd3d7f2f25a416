#!/bin/sh
# Whole stages (tf() seconds) of an older build against this one, alternating run by run, on
# one core and on all CPUs of a list, with both sieves: how much the overlapped class run buys
# and how close N cores come to N times one. Every run is pinned with taskset; "one core" is the
# list's first CPU with one PoCL thread, "all" the whole list with as many PoCL threads. The
# stages above 2^64 run only the classes after a checkpoint (bench/checkpoint_at). The shipped
# ini, with Checkpoints=1 (for the resumed stages) and StopAfterFactor=0.
# The load average before each round is printed: the machine is shared.
#   usage: bench/overlap_ab.sh OLD_BUILD [build-dir] [cpu-list] [rounds, default 3]
#   environment: STAGES (";"-separated "exponent bit_min bit_max resume-class|- sieve_on_gpu",
#   default 2^60-2^61 whole and 2^64-2^65 and M4294967291 2^71-2^72 after class 3999, CPU sieve
#   and GPU sieve), WHERE ("one all", default both)
set -eu
cd "$(dirname "$0")/.."
. bench/common.sh
old="$(cd "${1:?usage: bench/overlap_ab.sh OLD_BUILD [build] [cpus] [rounds]}" && pwd)"
build="$(cd "${2:-build}" && pwd)"
cpus="${3:-0-$(($(nproc) - 1))}"
rounds="${4:-3}"
stages="${STAGES:-66362159 60 61 - 0;66362159 60 61 - 1;66362159 64 65 3999 0;66362159 64 65 3999 1;4294967291 71 72 3999 0;4294967291 71 72 3999 1}"
wheres="${WHERE:-one all}"
first_cpu="${cpus%%[-,]*}"
ncpus="$(taskset -c "$cpus" nproc)"
work="$(mktemp -d /tmp/tolvan-ovab-XXXXXX)"
trap 'rm -rf "$work"' EXIT
for side in old new; do
  mkdir -p "$work/$side"
  if [ "$side" = old ]; then b="$old"; else b="$build"; fi
  copy_kernels "$b" "$work/$side"
  sed -e 's/^Checkpoints=.*/Checkpoints=1/' -e 's/^StopAfterFactor=.*/StopAfterFactor=0/' \
    "$b/tolvan.ini" > "$work/$side/tolvan.ini"
done

# run <old|new> <one|all> <exponent> <bit_min> <bit_max> <resume|-> <sieve_on_gpu>: tf() seconds
run() {
  side="$1" where="$2" p="$3" lo="$4" hi="$5" resume="$6" gpu="$7"
  if [ "$side" = old ]; then bin="$old/tolvan"; else bin="$build/tolvan"; fi
  cd "$work/$side"
  rm -f M*.ckp*
  [ "$resume" = - ] || "$build/bench/checkpoint_at" "$p" "$lo" "$hi" "$resume"
  sed -i "s/^SieveOnGPU=.*/SieveOnGPU=$gpu/" tolvan.ini
  if [ "$where" = one ]; then
    out="$(taskset -c "$first_cpu" env POCL_MAX_PTHREAD_COUNT=1 "$bin" -d 11 -tf "$p" "$lo" "$hi" 2>&1)"
  else
    out="$(taskset -c "$cpus" env POCL_MAX_PTHREAD_COUNT="$ncpus" "$bin" -d 11 -tf "$p" "$lo" "$hi" 2>&1)"
  fi
  cd - > /dev/null
  echo "$out" | tf_seconds
}

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), cpus $cpus ($ncpus), one = CPU $first_cpu"
echo "old: $old, new: $build, $rounds rounds"
echo "$stages" | tr ';' '\n' | while read -r p lo hi resume gpu; do
  [ -n "$p" ] || continue
  for where in $wheres; do
    : > "$work/t_old"; : > "$work/t_new"; loads=""
    for i in $(seq "$rounds"); do
      loads="$loads $(cut -d' ' -f1 /proc/loadavg)"
      # The order swaps every round.
      if [ $((i % 2)) = 1 ]; then order="old new"; else order="new old"; fi
      for side in $order; do
        run "$side" "$where" "$p" "$lo" "$hi" "$resume" "$gpu" >> "$work/t_$side"
      done
    done
    o="$(median < "$work/t_old")" n="$(median < "$work/t_new")"
    printf '%s\n' "M$p 2^$lo-2^$hi after=$resume SieveOnGPU=$gpu $where: old $o s ($(tr '\n' ' ' < "$work/t_old")) new $n s ($(tr '\n' ' ' < "$work/t_new")) new/old $(echo "$n / $o" | bc -l | cut -c1-5) load$loads"
  done
done
