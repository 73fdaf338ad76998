#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its
# committed seed corpus. Any crash, leak, sanitizer report, timeout or
# out-of-memory fails the suite; the input that did it is kept in
# build-fuzz/artifacts/ and can be replayed: build-fuzz/fuzz/<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$root/build-fuzz
seconds=${LUMETTA_FUZZ_SECONDS:-60}
jobs=${LUMETTA_JOBS:-2}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (deps/debian.txt lists it)" >&2
  exit 1
fi

CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMETTA_WITH_FUZZ=ON -DLUMETTA_WITH_TESTS=OFF -DLUMETTA_WITH_BENCH=OFF \
  -DLUMETTA_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_track_load fuzz_lyrics fuzz_part_manifest fuzz_part_decode

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for target in fuzz_track_load fuzz_lyrics fuzz_part_manifest fuzz_part_decode; do
  seeds=$root/fuzz/corpus/${target#fuzz_}
  # A scratch corpus, so the committed seeds stay as they were written.
  work=$build/corpus/$target
  artifacts=$build/artifacts/$target
  mkdir -p "$work" "$artifacts"
  echo "fuzz: $target for ${seconds} s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$seeds" >"$build/$target.log" 2>&1; then
    echo "fuzz: $target FAILED; the end of its log ($build/$target.log):" >&2
    tail -n 60 "$build/$target.log" >&2
    status=1
  else
    grep -E "^stat::number_of_executed_units|^Done" "$build/$target.log" || true
  fi
done
exit $status
