#!/usr/bin/env bash
# Runs the WAV parse's fuzzer from the seed corpus for a bounded time; exits
# non-zero on any finding, whose input is kept in the folder it names.
#
#     fuzz/run.sh FUZZER [SECONDS]
set -euo pipefail
fuzzer=$(realpath "$1")
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
mkdir "$work/corpus" "$work/findings"
echo "fuzzing the parse of the header for ${seconds}s in $work"
status=0
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
  -malloc_limit_mb=64 -dict="$here/wav.dict" -artifact_prefix="$work/findings/" \
  -print_final_stats=1 "$work/corpus" "$here/corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the fuzzer found a fault: its input is kept in $work/findings" >&2
  exit "$status"
fi
rm -rf "$work"
