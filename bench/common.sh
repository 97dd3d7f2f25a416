# Helpers the benchmark scripts source (after changing to the project's root).

# The median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}

# Seconds of tolvan's tf() timing line ("1m 2.345s" and the like) on standard input.
tf_seconds() {
  awk '/^tf\(\): / { sub(/.*(spent:|restart:)/, ""); s = 0
         for (i = 1; i <= NF && $i !~ /^\(/; i++) {
           v = $i + 0
           if ($i ~ /d$/) s += v * 86400; else if ($i ~ /h$/) s += v * 3600
           else if ($i ~ /m$/) s += v * 60; else s += v }
         print s; exit }'
}
