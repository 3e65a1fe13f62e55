#!/usr/bin/env bash
# Builds a Release binary and the scan micro-benchmark, installs the tools
# compared against, and runs both benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh libbenchmark-dev libdeflate-dev ugrep ripgrep sleuthkit python3 time fio bc e2fsprogs ntfs-3g
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
# Every row that runs the program is paired with the last release's build
# (BENCH_BASELINE_REVISION, be5b420 unless named), round by round.
baseline_revision=${BENCH_BASELINE_REVISION:-be5b420}
BENCH_BASELINE=$(bash bench/build-revision.sh "$baseline_revision")
export BENCH_BASELINE BENCH_BASELINE_NAME="$baseline_revision"
echo "== paired against $baseline_revision: $BENCH_BASELINE"
echo "== string scan, one 63-sector track in memory"
build/release/bench/string_scan_bench --benchmark_min_time=0.2
echo "== inflate libraries on deflated document text, one core"
build/release/bench/inflate_libraries
echo "== whole image through the binary"
python3 bench/compare.py build/release/platterhunt || status=$?
echo "== keyword lists: 1,000 and 10,000 keywords with their UTF-16LE forms"
python3 bench/keywords.py build/release/platterhunt || status=$?
echo "== name lists in four encodings against /UTF16"
python3 bench/name_lists.py build/release/platterhunt || status=$?
echo "== /DECODE: the cost without containers, and a disk of documents against ugrep -z"
python3 bench/decode.py build/release/platterhunt || status=$?
echo "== the same disk in every image format"
python3 bench/formats.py build/release/platterhunt build/release/bench/image_read || status=$?
echo "== many images at once, one process per image"
BENCH_SOURCE="$PWD/bench" bash bench/parallel.sh build/release/platterhunt || status=$?
echo "== /FILES on ext4 file systems of 1,000 to 100,000 files"
bash bench/files.sh build/release/platterhunt || status=$?
echo "== /LOGICAL /FILES on ext4 and NTFS file systems of 100,000 files, against fls, icat and grep"
python3 bench/logical.py build/release/platterhunt || status=$?
echo "== a case through Celery workers against one run per image"
bash bench/case.sh build/release/platterhunt || status=$?
exit "${status:-0}"
