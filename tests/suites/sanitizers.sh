#!/usr/bin/env bash
# The test suite again under the sanitizers:
# - build-asan: AddressSanitizer + UndefinedBehaviorSanitizer, every test but
#   the whole-program ones: the end-to-end and real-sound checks (label e2e:
#   they drive the real program in an X server or on a private sound server
#   for minutes) and the accessibility checks (label a11y: the real program
#   on a private AT-SPI bus, whose D-Bus and bridge libraries leak on their
#   own); the same code runs under ASan in the window and mixer tests;
# - build-tsan: ThreadSanitizer, without Qt, the tests where SDL's callback
#   thread and the caller's thread (and the load's decoding threads, and the
#   stretcher's run-ahead thread) meet: every test whose suite name starts
#   with Sound, Mixer, Hostile, TempoKey, StretchedPlay or Practice (after
#   the instantiation prefix of a parameterised test, if any).
# Any sanitizer report fails its test and so this suite. The builds are kept
# and reused, so a second run only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=${LUMETTA_JOBS:-2}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
status=0
started=$SECONDS

# halt_on_error: the first report ends the test with a failure.
# max_allocation_size_mb: no test needs 1 GiB in one piece; a bigger request
# is a header's claim that slipped past the decoder's checks.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:allocator_may_return_null=0:max_allocation_size_mb=1024:detect_stack_use_after_return=0"
# Leaks of third-party libraries we cannot mend (fontconfig, Qt's platform
# plugins, SDL's drivers) are suppressed by name; ours are not.
export LSAN_OPTIONS="suppressions=$root/tests/suites/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/suites/tsan.supp"

echo "sanitizers: address,undefined (build-asan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMETTA_SANITIZE=address,undefined -DLUMETTA_WITH_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE 'e2e|a11y' --timeout 300 || status=1
echo "sanitizers: address,undefined took $((SECONDS - started)) s"

started_tsan=$SECONDS
echo "sanitizers: thread (build-tsan)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMETTA_SANITIZE=thread -DLUMETTA_WITH_QT=OFF -DLUMETTA_WITH_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^([A-Za-z0-9_]+/)?(Sound|Mixer|Hostile|TempoKey|StretchedPlay|Practice)' --timeout 300 \
  || status=1
echo "sanitizers: thread took $((SECONDS - started_tsan)) s"
echo "sanitizers: $((SECONDS - started)) s in all"
exit $status
