#!/bin/sh
# The sieve on the host against the sieve on the device, in one run: the
# classes of M66362159 from 2^64 to 2^65 after a given class (a checkpoint
# from bench/checkpoint_at skips the others), SieveOnGPU=0 and 1 alternating,
# on the given cores and on the first of them alone. Prints each run's
# GHz-days/day as tolvan reports it (extrapolated to the whole stage) and the
# medians per setting.
#   usage: bench/gpu_sieve_ab.sh [build-dir] [rounds, default 3] [class, default 4399]
#   environment: CORES (taskset list, default 9-12), GPU_SIEVE_PRIMES (GPUSievePrimes
#   of the SieveOnGPU=1 runs, default the shipped ini's)
set -eu
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
rounds="${2:-3}"
class="${3:-4399}"
cores="${CORES:-9-12}"
gpu_primes="${GPU_SIEVE_PRIMES:-}"
first_core="${cores%%[-,]*}"
ncores="$(taskset -c "$cores" nproc)"
work="$(mktemp -d /tmp/tolvan-gsab-XXXXXX)"
trap 'rm -rf "$work"' EXIT
grep -m1 "model name" /proc/cpuinfo | sed 's/.*: /CPU: /'
echo "M66362159 2^64-2^65, classes after $class; cores $cores ($ncores) and $first_core; $rounds rounds"
for gpu in 0 1; do
  mkdir -p "$work/$gpu"
  cp "$build/tolvan_Kernels.cl" "$work/$gpu/"
  sed -e "s/^SieveOnGPU=.*/SieveOnGPU=$gpu/" -e 's/^SievePrimesAdjust=.*/SievePrimesAdjust=1/' \
    -e 's/^Checkpoints=.*/Checkpoints=1/' "$build/tolvan.ini" > "$work/$gpu/tolvan.ini"
done
if [ -n "$gpu_primes" ]; then
  sed -i "s/^GPUSievePrimes=.*/GPUSievePrimes=$gpu_primes/" "$work/1/tolvan.ini"
fi
echo "SieveOnGPU=1 with $(grep '^GPUSievePrimes=' "$work/1/tolvan.ini")"
log="$work/runs.txt"
: > "$log"
r=1
while [ "$r" -le "$rounds" ]; do
  for setup in "all $cores $ncores" "one $first_core 1"; do
    set -- $setup
    for gpu in 0 1; do
      cd "$work/$gpu"
      rm -f M66362159.ckp*
      "$build/bench/checkpoint_at" 66362159 64 65 "$class"
      rate="$(POCL_MAX_PTHREAD_COUNT=$3 taskset -c "$2" "$build/tolvan" -d 11 -tf 66362159 64 65 2>&1 |
        grep 'GHz-days / day' | tail -n 1 | sed 's/.*(\([0-9.]*\) GHz-days.*/\1/')"
      echo "round $r $1 SieveOnGPU=$gpu $rate" | tee -a "$log"
      cd - >/dev/null
    done
  done
  r=$((r + 1))
done
for setup in all one; do
  for gpu in 0 1; do
    grep " $setup SieveOnGPU=$gpu " "$log" | awk '{print $5}' | sort -n |
      awk -v s="$setup" -v g="$gpu" '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2;
        printf "median %s cores SieveOnGPU=%s: %.2f GHz-days/day (%d runs)\n", s, g, m, NR}'
  done
done
