#!/usr/bin/env bash
# Installs a built tree, moves the installed prefix, then builds and runs the consumer
# project against the moved prefix twice (CMake package and pkg-config), runs the installed
# optisal-measure, and checks that find_package refuses a version the package is not.
#   tests/consumer/check.sh [BUILD_DIR]     (default build/, already built)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
photo="$repo/samples/sample.jpg"
passed=0
failed=0
check() {  # check NAME COMMAND...: runs the command, its output indented
  local name=$1; shift
  echo "-- $name"
  if "$@" 2>&1 | sed 's/^/   /'; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    passed=$((passed + 1))
  else
    echo "   FAILED: $name"
    failed=$((failed + 1))
  fi
}
expect_output() {  # expect_output PATTERN COMMAND...: the command succeeds and prints PATTERN
  local pattern=$1; shift
  local out
  out=$("$@") || { echo "$out"; return 1; }
  echo "$out"
  grep -Eq "$pattern" <<<"$out" || { echo "no line matches: $pattern"; return 1; }
}
measured='^PD [0-9.]+ mm, mono PD [0-9.]+ \| [0-9.]+ mm, fitting height [0-9.]+ \| [0-9.]+ mm$'

cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/moved"
prefix="$work/moved"
version=$(sed -n 's/^#define KIVOOPTISAL_VERSION_STRING "\(.*\)"$/\1/p' "$repo/include/KivoOptisal.h")

consumer_cmake() {
  cmake -S "$repo/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null &&
    cmake --build "$work/cmake" >/dev/null &&
    expect_output "^KivoOptisal $version " "$work/cmake/consumer" "$photo" 55 39 &&
    expect_output "$measured" "$work/cmake/consumer" "$photo" 55 39 >/dev/null
}
consumer_pkgconfig() {
  local pc="env PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config"
  expect_output "^$version$" $pc --modversion kivooptisal &&
    c++ -std=c++17 -o "$work/consumer-pc" "$repo/tests/consumer/consumer.cpp" \
        $($pc --cflags --libs kivooptisal) -Wl,-rpath,"$($pc --variable=libdir kivooptisal)" &&
    expect_output "$measured" "$work/consumer-pc" "$photo" 55 39
}
host_model_folder() {  # the models where the host keeps them, none in the library's folder
  mkdir -p "$work/host-models" &&
    mv "$prefix/share/kivooptisal/models/frame.onnx" "$prefix/share/kivooptisal/models/eyeball.onnx" "$work/host-models/" &&
    ! "$work/cmake/consumer" "$photo" 55 39 >/dev/null 2>&1 &&
    expect_output "$measured" "$work/cmake/consumer" "$photo" 55 39 "$work/host-models"
  local status=$?
  mv "$work/host-models/"*.onnx "$prefix/share/kivooptisal/models/" || return 1
  return $status
}
wrong_version_refused() {
  if cmake -S "$repo/tests/consumer" -B "$work/cmake-wrong" -DCMAKE_PREFIX_PATH="$prefix" \
       -DKIVOOPTISAL_WANTED_VERSION=0.1 >"$work/wrong.log" 2>&1; then
    echo "find_package(KivoOptisal 0.1) accepted $version"
    return 1
  fi
  # Refused for its version, not for anything else.
  grep -A4 'compatible with requested version "0.1"' "$work/wrong.log" | grep -F "version: $version"
}
installed_layout() {
  local lib="$prefix/lib/libkivooptisal.so.$version"
  readelf -d "$lib" | grep -E 'SONAME|RUNPATH' &&
    readelf -d "$lib" | grep -qF "[libkivooptisal.so.${version%%.*}]" &&
    ! ldd -r "$lib" 2>&1 | grep -E 'not found|undefined symbol' &&
    ! grep -rqF "$work/staged" "$prefix/lib/cmake" "$prefix/lib/pkgconfig" &&
    ! strings "$lib" | grep -qF "$work/staged"
}

check "installed library: SONAME with the major version, every symbol resolved, no path of the old prefix" installed_layout
check "CMake consumer built against the moved prefix" consumer_cmake
check "pkg-config consumer built against the moved prefix" consumer_pkgconfig
check "CMake consumer loading the models from a folder of its own (Optisal_init(folder))" host_model_folder
check "find_package(KivoOptisal 0.1) refused" wrong_version_refused
check "installed optisal-measure in the moved prefix" \
  expect_output "PD" "$prefix/bin/optisal-measure" --lens-width 55 --lens-height 39 "$photo"
check "installed optisal-measure --version names and hashes the moved prefix's models" \
  expect_output "^models in $prefix/lib/\\.\\./share/kivooptisal/models:$|^models in $prefix/share/kivooptisal/models:$" \
    "$prefix/bin/optisal-measure" --version
echo "consumer: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
