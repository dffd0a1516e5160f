#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs one of them for a given time.
#   fuzz/run.sh buffer 1800     the pixel-buffer entry, 30 minutes
#   fuzz/run.sh model 1800      mutated model files
#   fuzz/run.sh photo 1800      photo files through the command line's reader and measurement
#   fuzz/run.sh exif 1800       the focal length from EXIF blocks and JPEG files
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_WORK (working corpus and
# findings, default $FUZZ_BUILD/work). The committed seeds in fuzz/corpus/<target> are
# copied into the working corpus first and never written to. Crashes land in
# $FUZZ_WORK/<target>/findings/; replay one with: $FUZZ_BUILD/fuzz/fuzz_<target> FILE
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-}
seconds=${2:-60}
case "$target" in
  buffer|model|photo|exif) ;;
  *) echo "usage: fuzz/run.sh buffer|model|photo|exif [seconds]" >&2; exit 2 ;;
esac
build=${FUZZ_BUILD:-$repo/build-fuzz}
work=${FUZZ_WORK:-$build/work}/$target

cmake -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOPTISAL_BUILD_FUZZ=ON -DOPTISAL_BUILD_TESTS=OFF -DOPTISAL_BUILD_TOOLS=OFF -DOPTISAL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "fuzz_$target" -j "${FUZZ_JOBS:-2}"

mkdir -p "$work/corpus" "$work/findings"
cp -n "$repo/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null || true

args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -malloc_limit_mb=4096
      -print_final_stats=1 -detect_leaks=0 -artifact_prefix="$work/findings/")
if [ "$target" = buffer ]; then
  # Room for a 640 x 40 photo with distinct rows; larger photos repeat their bytes.
  args+=(-max_len=65536)
elif [ "$target" = exif ]; then
  args+=(-max_len=4096 -dict="$repo/fuzz/exif.dict")
elif [ "$target" = photo ]; then
  # Small photo files; the dictionary holds the formats' signatures and markers.
  args+=(-max_len=65536 -dict="$repo/fuzz/photo.dict")
else
  # Big enough for the probe locator and small mutated detectors.
  args+=(-max_len=8192 -dict="$repo/fuzz/model.dict")
fi
# Huge tensors a mutated model asks for: the allocation fails (the runtime reports it)
# instead of the process stopping at the sanitizer's limit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The fuzzer's own thread runs on FUZZ_CPU. The runtime's default pool starts one worker per
# core and pins each to its own core, which taskset cannot prevent: to hold the whole run to
# a few cores, start this script inside a cpuset cgroup (the pinning then fails harmlessly
# with a logged "pthread_setaffinity_np failed" per worker).
export OMP_NUM_THREADS=1
exec taskset -c "${FUZZ_CPU:-0}" "$build/fuzz/fuzz_$target" "${args[@]}" "$work/corpus"
