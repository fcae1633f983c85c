#!/usr/bin/env bash
# The whole test suite, as CI runs it:
#  1. the tests of the plain build,
#  2. the same tests built with AddressSanitizer, UndefinedBehaviorSanitizer
#     and LeakSanitizer, failing on any report,
#  3. the transform's tests and roundtrip's threads built with
#     ThreadSanitizer, which sees a race on the kept twiddle tables or
#     between the threads that make a long input's blocks even where it
#     does no visible harm,
#  4. the loader's fuzzer, for FUZZ_SECONDS seconds (60 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

# The cases that a build's CTest run skipped, each with the reason it gave
# (GoogleTest's "Skipped" message, or harness.py's "skipped:" line).
skipped_cases() {
  awk -v build="$1" '
    /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); name = $0; next }
    next_is_reason { print build ": " name ": " $0; next_is_reason = 0; next }
    /: Skipped$/ { next_is_reason = 1; next }
    /^skipped: / { sub(/^skipped: /, ""); print build ": " name ": " $0 }
  ' "$1/Testing/Temporary/LastTest.log" | sort -u
}

echo "== plain build"
cmake -S . -B build
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs"

echo "== sanitized build"
cmake -S . -B build-sanitize -DWAVTOOLS_SANITIZE=ON
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j"$jobs"

echo "== ThreadSanitizer build of the transform's tests and roundtrip's threads"
cmake -S . -B build-tsan -DWAVTOOLS_SANITIZE_THREAD=ON
cmake --build build-tsan -j"$jobs" --target fft_test roundtrip_threads_test programs_test
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build-tsan/tests/fft_test
build-tsan/tests/roundtrip_threads_test
# The program itself, built with ThreadSanitizer too, on a long input on
# several processors; a report makes it fail.
build-tsan/tests/programs_test \
  --gtest_filter='Roundtrip.SameOutputOnOneTwoAndEveryProcessor:Roundtrip.SaveFailingInTheMiddleOfALongInputKeepsTheOlderFile:Roundtrip.AnInputThatCannotBeReadFailsTheSave'
unset TSAN_OPTIONS

echo "== fuzzer"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DWAVTOOLS_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build-fuzz -j"$jobs" --target wavdata_fuzz
fuzz/run.sh build-fuzz/fuzz/wavdata_fuzz "$fuzz_seconds"

skips=$(skipped_cases build; skipped_cases build-sanitize)
echo "== cases skipped, with their reasons: $(printf '%s' "$skips" | grep -c . || true)"
if [ -n "$skips" ]; then
  printf '%s\n' "$skips"
fi
echo "suites: 4 passed, 0 failed"
