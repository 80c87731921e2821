#!/usr/bin/env bash
# BLAKE3 throughput on one thread against Debian's b3sum on the same file, side by side.
# Not part of CI. Usage: bench/base/blake3_vs_b3sum.sh [build dir] [file]
# Without a file, 1 GiB of random bytes is written to $TMPDIR (and removed afterwards).
# Rounds alternate between the programs; each side's best round counts. b3sum maps the
# file by default; its --no-mmap time (reading, like ours) is printed for reference.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
file=${2:-}
rounds=${ROUNDS:-5}
bm=$build/bench/BM_hash
command -v b3sum >/dev/null || { echo "b3sum is not installed (scripts/packages/base-hash.txt)" >&2; exit 1; }
[[ -x $bm ]] || { echo "no $bm: build the BM_hash target first" >&2; exit 1; }
if [[ -z $file ]]; then
  file=$(mktemp "${TMPDIR:-/tmp}/blake3_bench.XXXXXX")
  trap 'rm -f "$file"' EXIT
  head -c $((1 << 30)) /dev/urandom >"$file"
fi
size=$(stat -c %s "$file")
cat "$file" >/dev/null  # both sides read from the page cache

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
best_b3=999999 best_ours=999999 best_b3_read=999999
for ((i = 1; i <= rounds; i++)); do
  t0=$(now)
  b3sum --num-threads 1 "$file" >/dev/null
  t1=$(now)
  b3=$(calc "$t1 - $t0")
  t0=$(now)
  b3sum --num-threads 1 --no-mmap "$file" >/dev/null
  t1=$(now)
  b3_read=$(calc "$t1 - $t0")
  # One iteration: the real time of hashing the file once, in ms.
  ours_ms=$(VORN_BENCH_FILE=$file "$bm" --benchmark_filter='^BM_Hash_Blake3_File/' \
      --benchmark_min_time=0 --benchmark_format=csv 2>/dev/null | awk -F, '/BM_Hash_Blake3_File/ {print $3}')
  ours=$(calc "$ours_ms / 1000")
  printf 'round %d: b3sum %.3f s, b3sum --no-mmap %.3f s, ours %.3f s\n' "$i" "$b3" "$b3_read" "$ours"
  best_b3=$(calc "($b3 < $best_b3) ? $b3 : $best_b3")
  best_ours=$(calc "($ours < $best_ours) ? $ours : $best_ours")
  best_b3_read=$(calc "($b3_read < $best_b3_read) ? $b3_read : $best_b3_read")
done
gbps() { calc "$size / $1 / 1000000000"; }
printf 'file %s, %d bytes\n' "$file" "$size"
printf 'b3sum --num-threads 1: %.3f s (%.2f GB/s)\n' "$best_b3" "$(gbps "$best_b3")"
printf 'b3sum --no-mmap:       %.3f s (%.2f GB/s)\n' "$best_b3_read" "$(gbps "$best_b3_read")"
printf 'BM_Hash_Blake3_File:   %.3f s (%.2f GB/s)\n' "$best_ours" "$(gbps "$best_ours")"
printf 'ratio (ours / b3sum --num-threads 1 throughput): %.2f\n' "$(calc "$best_b3 / $best_ours")"
printf 'ratio (ours / b3sum --no-mmap throughput):       %.2f\n' "$(calc "$best_b3_read / $best_ours")"
