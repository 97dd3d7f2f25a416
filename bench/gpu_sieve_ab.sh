#!/bin/sh
# The sieve on the host against the sieve on the device, in one run: the classes of one stage
# after a given class (a checkpoint from bench/checkpoint_at skips the others), SieveOnGPU=0 and
# 1 alternating, on the given cores and on the first of them alone, and in every round
# bench/kernel_rate's rate of the same factoring kernel with no sieve on all the given cores.
# Prints each run's GHz-days/day as tolvan reports it (extrapolated to the whole stage), the
# candidates tested per second with SieveOnGPU=1 (the stage's live bits times the share that
# survives the GPU sieve, measured by bench/gpu_sieve_rate, over tolvan's estimated stage time),
# and the medians per setting with the ratios the GPU sieve is judged by.
#   usage: bench/gpu_sieve_ab.sh [build-dir] [rounds, default 3] [class, default 4399]
#   environment: CORES (taskset list, default 9-12), EXPONENT (default 66362159), BITS (bit_min
#   and bit_max, default "64 65"), GPU_SIEVE_PRIMES (GPUSievePrimes of the SieveOnGPU=1 runs,
#   default the shipped ini's), ONE_CORE (0 skips the runs on the first core alone, default 1)
set -eu
cd "$(dirname "$0")/.."
. bench/common.sh
build="$(cd "${1:-build}" && pwd)"
rounds="${2:-3}"
class="${3:-4399}"
cores="${CORES:-9-12}"
exponent="${EXPONENT:-66362159}"
bits="${BITS:-64 65}"
gpu_primes="${GPU_SIEVE_PRIMES:-}"
setups="all one"
[ "${ONE_CORE:-1}" = 0 ] && setups="all"
set -- $bits
bit_min="$1"
bit_max="$2"
first_core="${cores%%[-,]*}"
ncores="$(taskset -c "$cores" nproc)"
work="$(mktemp -d /tmp/tolvan-gsab-XXXXXX)"
trap 'rm -rf "$work"' EXIT
grep -m1 "model name" /proc/cpuinfo | sed 's/.*: /CPU: /'
echo "M$exponent 2^$bit_min-2^$bit_max, classes after $class; all = cores $cores ($ncores), one = core $first_core; $rounds rounds"
for gpu in 0 1; do
  mkdir -p "$work/$gpu"
  copy_kernels "$build" "$work/$gpu"
  sed -e "s/^SieveOnGPU=.*/SieveOnGPU=$gpu/" -e 's/^SievePrimesAdjust=.*/SievePrimesAdjust=1/' \
    -e 's/^Checkpoints=.*/Checkpoints=1/' "$build/tolvan.ini" > "$work/$gpu/tolvan.ini"
done
if [ -n "$gpu_primes" ]; then
  sed -i "s/^GPUSievePrimes=.*/GPUSievePrimes=$gpu_primes/" "$work/1/tolvan.ini"
fi
primes="$(sed -n 's/^GPUSievePrimes=\([0-9]*\).*/\1/p' "$work/1/tolvan.ini")"
survive="$(POCL_MAX_PTHREAD_COUNT=$ncores taskset -c "$cores" "$build/bench/gpu_sieve_rate" \
  --primes "$primes" --exponent "$exponent" --groups 64 --repeats 1 | awk '$1 == "serial" {sub("%", "", $5); print $5 / 100}')"
# Live bits of the stage: 960 of the 4620 classes, k from 2^bit_min/2p to 2^bit_max/2p.
stage_bits="$(awk -v p="$exponent" -v a="$bit_min" -v b="$bit_max" 'BEGIN {print 960 / 4620 * (2^b - 2^a) / (2 * p)}')"
echo "SieveOnGPU=1 with GPUSievePrimes=$primes: $survive of the bits survive the GPU sieve"
log="$work/runs.txt"
: > "$log"
kernel=""
r=1
while [ "$r" -le "$rounds" ]; do
  for name in $setups; do
    if [ "$name" = all ]; then set -- all "$cores" "$ncores"; else set -- one "$first_core" 1; fi
    for gpu in 0 1; do
      cd "$work/$gpu"
      rm -f "M$exponent.ckp"*
      "$build/bench/checkpoint_at" "$exponent" "$bit_min" "$bit_max" "$class"
      POCL_MAX_PTHREAD_COUNT=$3 taskset -c "$2" "$build/tolvan" -d 11 -tf "$exponent" "$bit_min" "$bit_max" > out.txt 2>&1
      rate="$(grep 'GHz-days / day' out.txt | tail -n 1 | sed 's/.*(\([0-9.]*\) GHz-days.*/\1/')"
      # "estimated total time spent: [Nd ][Nh ][Nm ]S.SSSs (...)"
      seconds="$(grep 'estimated total time spent' out.txt | tail -n 1 | sed 's/.*spent: *\([^(]*\)(.*/\1/' |
        awk '{t = 0; for (i = 1; i <= NF; i++) {u = substr($i, length($i)); v = substr($i, 1, length($i) - 1);
          t += v * (u == "d" ? 86400 : u == "h" ? 3600 : u == "m" ? 60 : 1)} print t}')"
      line="round $r $1 SieveOnGPU=$gpu $rate GHz-days/day"
      if [ "$gpu" = 1 ]; then
        kernel="$(sed -n 's/.*\[tolvan [^ ]* \(.*\)_gs_[0-9]*\]$/\1/p' out.txt | tail -n 1)"
        tested="$(awk -v n="$stage_bits" -v f="$survive" -v t="$seconds" 'BEGIN {printf "%.1f", n * f / t / 1e6}')"
        line="$line $tested M tested/s"
      fi
      echo "$line" | tee -a "$log"
      cd - >/dev/null
    done
  done
  raw="$(taskset -c "$cores" "$build/bench/kernel_rate" --threads "$ncores" --kernel "$kernel" \
    --exponent "$exponent" --repeats 3 | awk -v k="$kernel" -v b="$bit_min-$bit_max" '$1 == k && $2 == b {print $3}')"
  echo "round $r kernel_rate $kernel $raw M/s" | tee -a "$log"
  r=$((r + 1))
done
for setup in $setups; do
  for gpu in 0 1; do
    m="$(grep " $setup SieveOnGPU=$gpu " "$log" | awk '{print $5}' | median)"
    eval "m_${setup}_$gpu=$m"
    echo "median $setup SieveOnGPU=$gpu: $m GHz-days/day"
  done
  eval "a=\$m_${setup}_1 b=\$m_${setup}_0"
  awk -v a="$a" -v b="$b" -v s="$setup" 'BEGIN {printf "ratio SieveOnGPU=1/0, %s: %.2f\n", s, a / b}'
done
tested="$(grep " all SieveOnGPU=1 " "$log" | awk '{print $7}' | median)"
raw="$(grep " kernel_rate " "$log" | awk '$5 ~ /^[0-9.]+$/ {print $5}')"
[ -n "$raw" ] && raw="$(echo "$raw" | median)"
if [ -z "$raw" ]; then
  echo "median all SieveOnGPU=1: $tested M candidates tested/s; kernel_rate has no row for $kernel at 2^$bit_min-2^$bit_max"
  exit 0
fi
echo "median all SieveOnGPU=1: $tested M candidates tested/s; kernel_rate $kernel: $raw M/s"
awk -v a="$tested" -v b="$raw" 'BEGIN {printf "ratio tested/kernel_rate: %.2f\n", a / b}'
