#!/usr/bin/env bash
# Sets up the machine, builds into build/ and runs the unit tests.
#   scripts/test.sh            normal build
#   scripts/test.sh --asan     also build into build-asan/ with AddressSanitizer and
#                              UndefinedBehaviorSanitizer, and run the tests there
#   scripts/test.sh --tsan     also build into build-tsan/ with ThreadSanitizer and run
#                              the thread tests there
# Before building it checks that the Python scripts the tests run import only modules of
# the packages scripts/setup.sh installs by default. JOBS=N limits the parallel jobs.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
asan=0
tsan=0
for arg in "$@"; do
  case "$arg" in
    --asan) asan=1 ;;
    --tsan) tsan=1 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option '$arg'" >&2; exit 2 ;;
  esac
done
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
(cd build && ctest --show-only=json-v1) > build/ctest-tests.json
mapfile -t test_scripts < <(find tests -name '*.py' | sort)
/usr/bin/python3 scripts/python_deps.py --packages "$(scripts/setup.sh --print-packages)" \
  --ctest-json build/ctest-tests.json "${test_scripts[@]}"
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

if [ "$asan" -eq 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPTISAL_SANITIZE_ADDRESS=ON -DOPTISAL_BUILD_BENCH=OFF
  cmake --build build-asan -j "$jobs"
  # The runtime's own allocations are released at exit through its allocator; leaks are
  # checked by the dedicated leak test (tests/test_leaks.cpp, which the build runs with
  # detect_leaks=1) rather than at every test's exit.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$jobs")
fi

if [ "$tsan" -eq 1 ]; then
  # Only what the thread tests need; the runtime is not built with ThreadSanitizer, see
  # tests/sanitizers/tsan.supp for what that hides.
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPTISAL_SANITIZE_THREAD=ON \
        -DOPTISAL_BUILD_BENCH=OFF -DOPTISAL_BUILD_TOOLS=OFF
  cmake --build build-tsan -j "$jobs" --target test_threads
  (cd build-tsan && ctest --output-on-failure -j "$jobs" -R '^Threads\.')
fi
