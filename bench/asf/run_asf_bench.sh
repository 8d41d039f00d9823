#!/usr/bin/env bash
# Sequential write rate of the disk under DIR (dd, 1 GiB, flushed) beside the
# record writer's rates into the same directory.
#   bench/asf/run_asf_bench.sh BUILD_BIN_DIR [DIR]
set -euo pipefail
bin=${1:?usage: run_asf_bench.sh BUILD_BIN_DIR [DIR]}
dir=${2:-/tmp}
tmp="$dir/asf_bench_dd.$$"
trap 'rm -f "$tmp"' EXIT

echo "== dd: sequential write, 1 GiB in 64 KiB blocks, to $dir"
# conv=fdatasync: the figure includes getting the data to the disk, not just the page cache.
dd if=/dev/zero of="$tmp" bs=64k count=16384 conv=fdatasync 2>&1 | tail -1
rm -f "$tmp"
echo "== dd: the same without the flush (page cache rate)"
dd if=/dev/zero of="$tmp" bs=64k count=16384 2>&1 | tail -1
rm -f "$tmp"

echo "== record writer"
ASF_BENCH_DIR="$dir" "$bin/asf_bench" --benchmark_counters_tabular=true
