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

# Copies the kernel file with the parts it includes (every tolvan_*.cl and
# tolvan_*.h of a build or source folder; an older build may have the kernel
# file alone) from folder $1 into folder $2.
copy_kernels() {
  for kernel_part in "$1"/tolvan_*.cl "$1"/tolvan_*.h; do
    [ -f "$kernel_part" ] && cp "$kernel_part" "$2/"
  done
  return 0
}
