#!/bin/sh
# The CPU sieve before and after a change, in one run: builds bench/sieve_rate
# from an older commit in a temporary directory, then runs it and this tree's
# build/bench/sieve_rate alternately on the same cores, and prints per
# SievePrimes value the medians of the per-run medians and their ratio.
# Alternating keeps slow drifts of the machine's load out of the ratio.
#   usage: bench/sieve_ab.sh OLD_COMMIT [rounds, default 5] [seconds per repeat, default 0.3]
#   environment: CORES (taskset list, default 2)
set -eu
cd "$(dirname "$0")/.."
old_rev="${1:?usage: bench/sieve_ab.sh OLD_COMMIT [rounds] [seconds]}"
rounds="${2:-5}"
seconds="${3:-0.3}"
cores="${CORES:-2}"

old_dir="$(mktemp -d "${TMPDIR:-/tmp}/sieve_ab.XXXXXX")"
trap 'rm -rf "$old_dir"' EXIT
git archive "$old_rev" | tar -x -C "$old_dir"
cmake -S "$old_dir" -B "$old_dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAN_TESTS=OFF >/dev/null
cmake --build "$old_dir/build" -j4 --target sieve_rate >/dev/null
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j4 --target sieve_rate >/dev/null

log="$old_dir/runs.txt"
grep -m1 "model name" /proc/cpuinfo | sed 's/.*: /CPU: /'
echo "old: $(git rev-parse --short "$old_rev"), new: $(git rev-parse --short HEAD) (work tree), cores $cores, $rounds rounds"
r=1
while [ "$r" -le "$rounds" ]; do
  for which in old new; do
    if [ "$which" = old ]; then bin="$old_dir/build/bench/sieve_rate"; else bin=build/bench/sieve_rate; fi
    # Table rows start with the SievePrimes value; column 2 is the median M/s.
    taskset -c "$cores" "$bin" "$seconds" | awk -v w="$which" '$1 ~ /^[0-9]+$/ && NF > 5 { print w, $1, $2 }' >>"$log"
  done
  r=$((r + 1))
done

printf "%11s  %12s  %12s  %6s   (median of %s runs each, M candidates/s)\n" SievePrimes old new ratio "$rounds"
for limit in $(awk '{ print $2 }' "$log" | sort -n -u); do
  old_median="$(awk -v l="$limit" '$1 == "old" && $2 == l { print $3 }' "$log" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
  new_median="$(awk -v l="$limit" '$1 == "new" && $2 == l { print $3 }' "$log" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
  awk -v l="$limit" -v o="$old_median" -v n="$new_median" \
    'BEGIN { printf "%11d  %12.1f  %12.1f  %5.2fx\n", l, o, n, n / o }'
done
