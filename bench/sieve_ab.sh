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

# Median, min and max of one build's per-run medians at one SievePrimes value.
stats() {
  awk -v w="$1" -v l="$2" '$1 == w && $2 == l { print $3 }' "$log" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                              print m, v[1], v[NR] }'
}
printf "%11s  %22s  %22s  %6s   (medians of %s runs each, M candidates/s)\n" SievePrimes \
  "old (min - max)" "new (min - max)" ratio "$rounds"
for limit in $(awk '{ print $2 }' "$log" | sort -n -u); do
  echo "$limit $(stats old "$limit") $(stats new "$limit")" |
    awk '{ printf "%11d  %7.1f (%5.1f - %5.1f)  %7.1f (%5.1f - %5.1f)  %5.2fx\n",
           $1, $2, $3, $4, $5, $6, $7, $5 / $2 }'
done
