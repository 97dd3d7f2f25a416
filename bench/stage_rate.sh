#!/bin/sh
# Whole stages through the program, measured against the kernels' own rate:
#  1. one PoCL thread's kernel rate (bench/kernel_rate) for the kernels the
#     stages below use, p = 66362159;
#  2. the delivered rate of a stage on one core: candidates inside the stage
#     (the sum of the progress lines' counts) per second of tf(), SievePrimes
#     25000 without tuning; 2^71-2^72 runs its last classes only (resumed from
#     a checkpoint after class 4599);
#  3. SievePrimesAdjust=1 against the fixed default, alternating, on one core
#     and on all CPUs of the list (medians of three runs; 2^64-2^65 and
#     M4294967291 2^71-2^72 run the classes after 3999);
#  4. with an older build given, the whole process (start-up and selftest
#     included) of M66362159 2^60-2^61 on one core, alternating old and new.
# The whole process is pinned with taskset; "one core" is the first CPU of the
# list with one PoCL thread.
# Usage: bench/stage_rate.sh [build-dir] [cpu-list] [old-build-dir]
# SECTIONS="2 3" runs only those parts (part 2 needs part 1's rates);
# ROUNDS (default 3) sets the runs per setting of part 3, WHERE="one" or
# WHERE="all" runs part 3 on one core or on all CPUs of the list only.
set -eu
cd "$(dirname "$0")/.."
. bench/common.sh
build="$(cd "${1:-build}" && pwd)"
cpus="${2:-0-$(($(nproc) - 1))}"
old="${3:-}"
[ -n "$old" ] && old="$(cd "$old" && pwd)"
first_cpu="${cpus%%[-,]*}"
sections=" ${SECTIONS:-1 2 3 4} "
rounds="${ROUNDS:-3}"
wheres="${WHERE:-one all}"
want() { case "$sections" in *" $1 "*) return 0 ;; esac; return 1; }
ncpus="$(taskset -c "$cpus" nproc)"
work="$(mktemp -d /tmp/tolvan-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
copy_kernels "$build" "$work"
sed -e 's/^ProgressHeader=.*/ProgressHeader=class candidates sieve seconds/' \
    -e 's/^ProgressFormat=.*/ProgressFormat=%C %n %s %t/' \
    -e 's/^Checkpoints=.*/Checkpoints=1/' -e 's/^StopAfterFactor=.*/StopAfterFactor=0/' \
    -e 's/^SieveOnGPU=.*/SieveOnGPU=0/' "$build/tolvan.ini" > "$work/tolvan.ini"
cd "$work"

# Millions of candidates over the progress lines.
candidates() {
  awk '$1 ~ /^[0-9]+$/ && NF == 4 { v = $2 + 0; if ($2 ~ /G$/) v *= 1000; n += v; c++ }
       END { printf "%.1f %d\n", n, c }'
}

# run <cores: one|all> <adjust> <exponent> <bit_min> <bit_max> <resume class|-> [binary]
# Prints "<tf seconds> <M candidates> <classes> <last SievePrimes>".
run() {
  where="$1" adjust="$2" p="$3" lo="$4" hi="$5" resume="$6" bin="${7:-$build/tolvan}"
  rm -f M*.ckp*
  [ "$resume" = - ] || "$build/bench/checkpoint_at" "$p" "$lo" "$hi" "$resume"
  sed -i "s/^SievePrimesAdjust=.*/SievePrimesAdjust=$adjust/" tolvan.ini
  if [ "$where" = one ]; then
    out="$(taskset -c "$first_cpu" env POCL_MAX_PTHREAD_COUNT=1 "$bin" -d 11 -tf "$p" "$lo" "$hi" 2>&1)"
  else
    out="$(taskset -c "$cpus" env POCL_MAX_PTHREAD_COUNT="$ncpus" "$bin" -d 11 -tf "$p" "$lo" "$hi" 2>&1)"
  fi
  printf '%s %s %s\n' "$(echo "$out" | tf_seconds)" "$(echo "$out" | candidates)" \
    "$(echo "$out" | awk '$1 ~ /^[0-9]+$/ && NF == 4 { s = $3 } END { print s }')"
}

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), cpus $cpus"
if want 1; then
echo
echo "1. kernel_rate, one thread on CPU $first_cpu (median of 5 windows, M candidates/s)"
taskset -c "$first_cpu" "$build/bench/kernel_rate" --threads 1 --repeats 5 --kernel cl_mg62 > kr 2>&1
taskset -c "$first_cpu" "$build/bench/kernel_rate" --threads 1 --repeats 5 --kernel cl_barrett32_77 >> kr 2>&1
k61="$(awk '$1 == "cl_mg62" && $2 == "61-62" { print $4 }' kr)"
k64="$(awk '$1 == "cl_barrett32_77" && $2 == "64-65" { print $4 }' kr)"
k71="$(awk '$1 == "cl_barrett32_77" && $2 == "71-72" { print $4 }' kr)"
echo "  cl_mg62 61-62: $k61   cl_barrett32_77 64-65: $k64   71-72: $k71"
fi
if want 1 && want 2; then
echo
echo "2. delivered rate of a stage on one core, SievePrimes 25000 fixed"
for a in "66362159 60 61 - $k61" "66362159 64 65 3999 $k64" "66362159 71 72 4599 $k71"; do
  set -- $a
  set -- $(run one 0 "$1" "$2" "$3" "$4") "$@"
  awk -v t="$1" -v n="$2" -v c="$3" -v p="$5" -v lo="$6" -v hi="$7" -v k="$9" 'BEGIN {
    r = n / t; printf "  M%s 2^%s-2^%s: %d classes, %.1f M candidates in %.2f s = %.1f M/s, %.0f%% of the kernel rate %s\n",
      p, lo, hi, c, n, t, r, 100 * r / k, k }'
done
fi
if want 3; then
echo
echo "3. SievePrimesAdjust=1 against SievePrimes 25000 fixed, alternating, medians of $rounds (tf() seconds)"
for where in $wheres; do
  for a in "66362159 60 61 -" "66362159 64 65 3999" "4294967291 71 72 3999"; do
    set -- $a
    : > fixed; : > tuned; : > primes
    for i in $(seq "$rounds"); do
      run "$where" 0 "$@" | cut -d' ' -f1 >> fixed
      run "$where" 1 "$@" > r; cut -d' ' -f1 r >> tuned; cut -d' ' -f4 r >> primes
    done
    f="$(median < fixed)" t="$(median < tuned)"
    awk -v w="$where" -v n="$ncpus" -v p="$1" -v lo="$2" -v hi="$3" -v f="$f" -v t="$t" \
        -v F="$(tr '\n' ' ' < fixed)" -v T="$(tr '\n' ' ' < tuned)" -v P="$(tr '\n' ' ' < primes)" 'BEGIN {
      printf "  %-8s M%s 2^%s-2^%s: fixed %.2f s (%s), tuned %.2f s (%s; ended at %s), tuned/fixed %.3f\n",
        (w == "one" ? "one core" : n " cores"), p, lo, hi, f, F, t, T, P, t / f }'
  done
done
fi
if want 4 && [ -n "$old" ]; then
  echo
  echo "4. whole process, M66362159 2^60-2^61, one core, alternating (seconds, medians of 3)"
  mkdir -p old_kernels; copy_kernels "$old" old_kernels
  sed -i "s/^SievePrimesAdjust=.*/SievePrimesAdjust=0/" tolvan.ini # as shipped
  : > told; : > tnew
  for i in 1 2 3; do
    mkdir -p o; copy_kernels old_kernels o; cp tolvan.ini o/
    s="$(date +%s.%N)"
    (cd o && taskset -c "$first_cpu" env POCL_MAX_PTHREAD_COUNT=1 "$old/tolvan" -d 11 -tf 66362159 60 61 > /dev/null 2>&1)
    echo "$(date +%s.%N) - $s" | bc >> told
    rm -f M*.ckp*
    s="$(date +%s.%N)"
    taskset -c "$first_cpu" env POCL_MAX_PTHREAD_COUNT=1 "$build/tolvan" -d 11 -tf 66362159 60 61 > /dev/null 2>&1
    echo "$(date +%s.%N) - $s" | bc >> tnew
  done
  o="$(median < told)" n="$(median < tnew)"
  awk -v o="$o" -v n="$n" -v O="$(tr '\n' ' ' < told)" -v N="$(tr '\n' ' ' < tnew)" 'BEGIN {
    printf "  old %.2f s (%s), new %.2f s (%s): %.2fx faster\n", o, O, n, N, o / n }'
fi
