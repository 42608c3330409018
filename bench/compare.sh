#!/usr/bin/env bash
# bench/compare.sh [compare.py options]: builds the release flavour and runs
# bench/compare.py: nurak beside restic and borgbackup on the same trees
# (tmpfs, loopback only), each row interleaved and repeated; prints the
# medians with their spread, the ratio to the best peer, CPU seconds per GB
# and the peak RSS.  Takes a few minutes; leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j 8 --target nurak >/dev/null
NURAK_BIN="$PWD/build/release/agent/nurak" exec /usr/bin/python3 bench/compare.py "$@"
