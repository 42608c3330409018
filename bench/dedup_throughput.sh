#!/usr/bin/env bash
# bench/dedup_throughput.sh [corpus MiB]: builds the dedup benchmark in
# build/release and prints the figures of the dedup data path:
#   - file data rate of a dedup send of a generated corpus (half random,
#     half repetitive text) into a sink on loopback, for flags 0 (raw),
#     0x10 (LZ4), 0x20 (AES) and 0x30 (LZ4 and AES);
#   - the same corpus resent with every hash known (headers only);
#   - MurmurHash3 speed, known-hash list parsing (items/s at 0.1, 1 and 4
#     million hashes: flat means linear) and lookups;
#   - the peak resident memory of the sending side.
# The corpus (1024 MiB by default) is kept in $NURAK_BENCH_DIR or
# $TMPDIR/nurak-dedup-corpus between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
export NURAK_BENCH_CORPUS_MB=${1:-${NURAK_BENCH_CORPUS_MB:-1024}}
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target dedup_send_bench >/dev/null
echo "corpus: ${NURAK_BENCH_CORPUS_MB} MiB in ${NURAK_BENCH_DIR:-${TMPDIR:-/tmp}/nurak-dedup-corpus}"
build/release/bench/dedup_send_bench --benchmark_counters_tabular=true
