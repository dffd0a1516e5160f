#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine (run as root).
# Safe to run again: finished steps are detected and skipped.
#
#   scripts/setup.sh              build and test dependencies, ONNX Runtime 1.21.0
#   scripts/setup.sh --training   also the Python packages of training/ (generation, training, evaluation and their
#                                 tests): Debian's, and those of training/requirements.txt in .venv-training/
#   scripts/setup.sh --print-packages [--training]   only print the Debian packages it would install
#
# ONNX Runtime is not packaged for Debian 12. The shared library comes from the npm
# package onnxruntime-node@1.21.0 (checked against its published sha512 integrity);
# the matching headers come from Debian 13's libonnxruntime-dev, fetched through a
# private apt configuration that never touches the system's own sources. Both land in
# third_party/onnxruntime/ (not tracked by git).
set -euo pipefail

ORT_VERSION=1.21.0
ORT_NPM_INTEGRITY='sha512-NeaCX6WW2L8cRCSqy3bInlo5ojjQqu2fD3D+9W5qb5irwxhEyWKXeH2vZ8W9r6VxaMPUan+4/7NDwZMtouZxEw=='
ORT_DEB_SUITE=trixie

repo=$(cd "$(dirname "$0")/.." && pwd)
ort_dir="$repo/third_party/onnxruntime"
training=0
print_packages=0
for arg in "$@"; do
  case "$arg" in
    --training) training=1 ;;
    --print-packages) print_packages=1 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
  esac
done

log() { printf '[setup] %s\n' "$*"; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Without --training: all that the unit tests need, their Python modules too (scripts/test.sh checks).
packages=(build-essential cmake pkg-config ca-certificates openssl
          libopencv-dev libgtest-dev libgmock-dev libbenchmark-dev heaptrack
          python3 python3-onnx python3-numpy python3-opencv clang libclang-rt-14-dev
          libcli11-dev nlohmann-json3-dev libcsv-dev libjpeg-dev zlib1g-dev libssl-dev
          libexif-dev)
if [ "$training" -eq 1 ]; then
  packages+=(python3-torch python3-torchvision python3-scipy python3-matplotlib python3-pytest python3-venv
             python3-pil python3-yaml python3-requests python3-packaging python3-typing-extensions)
fi
if [ "$print_packages" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
# npm may come from another packaging of Node.js; Debian's npm only when none is there.
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing: ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  log "Debian packages already installed"
fi

# The training side's own packages (timm and the model hub's client), pinned, in a virtual
# environment beside Debian's: training/env.sh and training/test.sh run its python.
if [ "$training" -eq 1 ]; then
  venv="$repo/.venv-training"
  reqs="$repo/training/requirements.txt"
  if [ ! -x "$venv/bin/python" ]; then
    /usr/bin/python3 -m venv --system-site-packages "$venv"
  fi
  if ! cmp -s "$reqs" "$venv/requirements.installed"; then
    log "installing training/requirements.txt into .venv-training"
    "$venv/bin/python" -m pip install -q --no-deps -r "$reqs"
    cp "$reqs" "$venv/requirements.installed"
  else
    log "training packages already in .venv-training"
  fi
fi

lib="$ort_dir/lib/libonnxruntime.so.$ORT_VERSION"
hdr="$ort_dir/include/onnxruntime_cxx_api.h"
if [ -f "$lib" ] && [ -f "$hdr" ] && [ -f "$ort_dir/VERSION" ] && [ "$(cat "$ort_dir/VERSION")" = "$ORT_VERSION" ]; then
  log "ONNX Runtime $ORT_VERSION already in $ort_dir"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1. The shared library, from the npm tarball (no install scripts are run).
log "fetching onnxruntime-node@$ORT_VERSION with npm pack"
(cd "$work" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
tgz="$work/onnxruntime-node-$ORT_VERSION.tgz"
got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
if [ "$got" != "$ORT_NPM_INTEGRITY" ]; then
  echo "setup.sh: integrity mismatch for onnxruntime-node-$ORT_VERSION.tgz" >&2
  echo "  expected $ORT_NPM_INTEGRITY" >&2
  echo "  got      $got" >&2
  exit 1
fi
mkdir -p "$work/npm"
tar -xzf "$tgz" -C "$work/npm" "package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION"

# 2. The headers, from Debian 13 through a private apt configuration. The mirror is
#    read from this system's own apt sources; apt verifies the package against the
#    signed archive index.
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mirror=$(awk 'tolower($1)=="uris:" {print $2; exit}' "$f")
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1=="deb" { for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
fi
if [ -z "$mirror" ]; then
  echo "setup.sh: could not find a Debian mirror in the system's apt configuration" >&2
  exit 1
fi
apt_root="$work/apt"
mkdir -p "$apt_root"/{lists/partial,cache/archives/partial,sources.list.d,preferences.d}
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $ORT_DEB_SUITE main" > "$apt_root/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_root/sources.list"
          -o "Dir::Etc::SourceParts=$apt_root/sources.list.d"
          -o "Dir::Etc::Preferences=$apt_root/preferences"
          -o "Dir::Etc::PreferencesParts=$apt_root/preferences.d"
          -o "Dir::State::Lists=$apt_root/lists"
          -o "Dir::Cache=$apt_root/cache"
          -o "Dir::State::status=/dev/null"
          -o "APT::Sandbox::User=root"
          -o "APT::Architecture=amd64"
          -o "APT::Architectures=amd64")
log "fetching libonnxruntime-dev ($ORT_DEB_SUITE) headers"
apt-get -q "${apt_opts[@]}" update >/dev/null
ver=$(apt-cache "${apt_opts[@]}" show libonnxruntime-dev | awk '/^Version:/{print $2; exit}')
case "$ver" in
  "$ORT_VERSION"+*|"$ORT_VERSION"-*) ;;
  *) echo "setup.sh: $ORT_DEB_SUITE offers libonnxruntime-dev $ver, need $ORT_VERSION" >&2; exit 1 ;;
esac
(cd "$work" && apt-get -q "${apt_opts[@]}" download "libonnxruntime-dev=$ver" >/dev/null)
mkdir -p "$work/deb"
dpkg-deb -x "$work"/libonnxruntime-dev_*.deb "$work/deb"

rm -rf "$ort_dir"
mkdir -p "$ort_dir/lib" "$ort_dir/include"
cp "$work/npm/package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION" "$ort_dir/lib/"
ln -s "libonnxruntime.so.$ORT_VERSION" "$ort_dir/lib/libonnxruntime.so.1"
ln -s "libonnxruntime.so.1" "$ort_dir/lib/libonnxruntime.so"
cp "$work"/deb/usr/include/onnxruntime/*.h "$ort_dir/include/"
if [ -d "$work/deb/usr/include/onnxruntime/core" ]; then cp -r "$work/deb/usr/include/onnxruntime/core" "$ort_dir/include/"; fi
# The runtime's copyright and license (MIT), installed with it by cmake --install.
copyright="$work/deb/usr/share/doc/libonnxruntime-dev/copyright"
if [ -f "$copyright" ]; then cp "$copyright" "$ort_dir/COPYRIGHT"; fi
echo "$ORT_VERSION" > "$ort_dir/VERSION"
log "ONNX Runtime $ORT_VERSION installed in $ort_dir"
