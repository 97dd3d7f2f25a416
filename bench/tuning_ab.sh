#!/bin/sh
# SievePrimesAdjust=1 against SievePrimes 25000 fixed, stage by stage, built
# so that the machine's drifting clock (2.9 to 3.9 GHz here with the host's
# load, changing within seconds) falls on both settings alike:
#  - one core: the two settings run at the same time, each on its own core
#    with one PoCL thread, then again with the cores swapped; a round's ratio
#    is tuned/fixed of the two runs' summed times;
#  - all cores: the two settings run one after the other, the order swapped
#    every round; a round's ratio is tuned/fixed of its two runs.
# Prints every round's tf() seconds, the SievePrimes the tuned run ended at
# and the median ratio. Stages: M66362159 2^60-2^61 (whole), 2^64-2^65 and
# M4294967291 2^71-2^72 (the classes after 3999).
#   usage: bench/tuning_ab.sh [build-dir] [rounds, default 5]
#   environment: ONE_CORES (two CPUs, default 0,1), ALL_CORES (taskset list,
#   default every CPU), WHERE ("one", "all" or "one all", the default),
#   STAGES (a subset of "60 64 71")
set -eu
cd "$(dirname "$0")/.."
. bench/common.sh
build="$(cd "${1:-build}" && pwd)"
rounds="${2:-5}"
one_cores="${ONE_CORES:-0,1}"
all_cores="${ALL_CORES:-0-$(($(nproc) - 1))}"
wheres="${WHERE:-one all}"
stages="${STAGES:-60 64 71}"
core_a="${one_cores%%,*}"
core_b="${one_cores##*,}"
nall="$(taskset -c "$all_cores" nproc)"
work="$(mktemp -d /tmp/tolvan-tuning-XXXXXX)"
trap 'rm -rf "$work"' EXIT
for adjust in 0 1; do
  mkdir -p "$work/$adjust"
  copy_kernels "$build" "$work/$adjust"
  sed -e "s/^SievePrimesAdjust=.*/SievePrimesAdjust=$adjust/" -e 's/^SievePrimes=.*/SievePrimes=25000/' \
    -e 's/^Checkpoints=.*/Checkpoints=1/' -e 's/^StopAfterFactor=.*/StopAfterFactor=0/' \
    -e 's/^ProgressHeader=.*/ProgressHeader=class sieve/' -e 's/^ProgressFormat=.*/ProgressFormat=%C %s/' \
    -e 's/^SieveOnGPU=.*/SieveOnGPU=0/' "$build/tolvan.ini" > "$work/$adjust/tolvan.ini"
done

# run <adjust> <cpus> <threads> <exponent> <bit_min> <bit_max> <resume class|->
# Writes "<tf seconds> <last SievePrimes>" to $work/<adjust>/out.
run() {
  dir="$work/$1"
  (
    cd "$dir"
    rm -f M*.ckp*
    [ "$7" = - ] || "$build/bench/checkpoint_at" "$4" "$5" "$6" "$7"
    out="$(taskset -c "$2" env POCL_MAX_PTHREAD_COUNT="$3" "$build/tolvan" -d 11 -tf "$4" "$5" "$6" 2>&1)"
    printf '%s %s\n' "$(echo "$out" | tf_seconds)" \
      "$(echo "$out" | awk '$1 ~ /^[0-9]+$/ && NF == 2 { s = $2 } END { print s }')" > out
  )
}

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); one core: CPUs $core_a and $core_b at once, swapped; all cores: $all_cores ($nall)"
for where in $wheres; do
  for s in $stages; do
    case "$s" in
      60) set -- 66362159 60 61 - ;;
      64) set -- 66362159 64 65 3999 ;;
      71) set -- 4294967291 71 72 3999 ;;
      *) echo "unknown stage $s" >&2; exit 2 ;;
    esac
    : > "$work/ratios"
    detail=""
    for r in $(seq "$rounds"); do
      if [ "$where" = one ]; then
        # Both settings at once, then with the cores swapped.
        run 0 "$core_a" 1 "$@" & run 1 "$core_b" 1 "$@" & wait
        f1="$(cut -d' ' -f1 "$work/0/out")" t1="$(cut -d' ' -f1 "$work/1/out")"
        run 0 "$core_b" 1 "$@" & run 1 "$core_a" 1 "$@" & wait
        f2="$(cut -d' ' -f1 "$work/0/out")" t2="$(cut -d' ' -f1 "$work/1/out")"
        ended="$(cut -d' ' -f2 "$work/1/out")"
        ratio="$(awk -v a="$t1" -v b="$t2" -v c="$f1" -v d="$f2" 'BEGIN { printf "%.3f", (a + b) / (c + d) }')"
        detail="$detail fixed $f1+$f2 tuned $t1+$t2 ($ended) $ratio;"
      else
        if [ $((r % 2)) -eq 1 ]; then
          run 0 "$all_cores" "$nall" "$@"; run 1 "$all_cores" "$nall" "$@"
        else
          run 1 "$all_cores" "$nall" "$@"; run 0 "$all_cores" "$nall" "$@"
        fi
        f="$(cut -d' ' -f1 "$work/0/out")" t="$(cut -d' ' -f1 "$work/1/out")"
        ended="$(cut -d' ' -f2 "$work/1/out")"
        ratio="$(awk -v a="$t" -v b="$f" 'BEGIN { printf "%.3f", a / b }')"
        detail="$detail fixed $f tuned $t ($ended) $ratio;"
      fi
      echo "$ratio" >> "$work/ratios"
    done
    label="one core"
    [ "$where" = one ] || label="$nall cores"
    echo "$label M$1 2^$2-2^$3: tuned/fixed median $(median < "$work/ratios") over $rounds rounds:$detail"
  done
done
