#!/usr/bin/env bash
# Builds the benchmarks into their own folder, runs them on 1 core, 2 cores and all cores
# and prints the table of the README.
#   scripts/bench.sh              the shipped models/ (stand-ins of the same networks with
#                                 random weights while models/ has none)
#   scripts/bench.sh --standin    the stand-ins even when models/ holds the real ones
#   scripts/bench.sh --quick      3 calls per benchmark (a look, not figures to publish)
# Environment: BENCH_BUILD (build folder, default build-bench/ in the repo), BENCH_JOBS
# (build jobs, default 2), BENCH_SAMPLES (timed calls per benchmark, default 15).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
standin=0
samples=${BENCH_SAMPLES:-15}
for arg in "$@"; do
  case "$arg" in
    --standin) standin=1 ;;
    --quick) samples=3 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option '$arg'" >&2; exit 2 ;;
  esac
done
build=${BENCH_BUILD:-$repo/build-bench}
jobs=${BENCH_JOBS:-2}
py=/usr/bin/python3
data="$build/bench-data"
mkdir -p "$data"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DOPTISAL_BUILD_TESTS=OFF -DOPTISAL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target optisal_bench optisal_memory >/dev/null

# The reference models: a YOLOv8n-sized detector and the peak MatMul.
if [ ! -f "$data/peer_yolov8n.onnx" ] || [ ! -f "$data/matmul2048.onnx" ] || \
   [ bench/make_peer.py -nt "$data/peer_yolov8n.onnx" ]; then
  "$py" bench/make_peer.py "$data" 2>/dev/null
fi

# The models measured.
steered=()
if [ "$standin" -eq 0 ] && [ -f models/frame.onnx ] && [ -f models/eyeball.onnx ]; then
  models="$repo/models"
  models_note="shipped models/ ($(git log -1 --format='%h, %cd' --date=format:'%Y-%m-%d %H:%M' -- models/ 2>/dev/null || echo 'not committed'))"
else
  models="$data/standin"
  PYTHONPATH="$repo/training" "$py" bench/make_standins.py "$models" 2>/dev/null
  steered=(--steered)
  models_note="stand-ins: the networks of training/ with random weights, outputs steered to two lenses and two pupils"
fi

# The photo: the bundled sample, else a composite, else a synthetic one.
photo=()
photo_note=synthetic
composites=$(PYTHONPATH="$repo/training" "$py" -m optisal_train.paths COMPOSITES)
if photo_line=$("$py" bench/prepare_photo.py "$data/photo.png" samples/sample.jpg \
                  "$composites/main/manifest.jsonl" "$composites/dev/manifest.jsonl"); then
  photo=(--photo="$data/photo.png")
  photo_note=${photo_line#photo: }
fi

"$py" bench/count_flops.py frame="$models/frame.onnx" eyeball="$models/eyeball.onnx" \
  peer="$data/peer_yolov8n.onnx" --json "$data/flops.json"

cores=$(nproc --all)
all="0-$((cores - 1))"
"$py" - "$data/meta.json" "$models_note" "$photo_note" "$cores" <<'EOF'
import json, subprocess, sys, time
cpu = next((l.split(":", 1)[1].strip() for l in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
            if l.startswith("Model name")), "unknown CPU")
n = int(sys.argv[4])
json.dump({"cpu": cpu, "cores": n, "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
           "load_start": open("/proc/loadavg").read().split()[0], "models": sys.argv[2], "photo": sys.argv[3],
           "cpu_sets": [{"tag": "1", "label": "1 core", "cpus": "0"}, {"tag": "2", "label": "2 cores", "cpus": "0,1"},
                        {"tag": "all", "label": "%d cores" % n, "cpus": "0-%d" % (n - 1)}]},
          open(sys.argv[1], "w"), indent=1)
EOF

# Runs a command on the given CPUs. The runtime's default thread pool pins one worker to
# every core of the machine whatever taskset says, so taskset alone would let a "1 core"
# run use them all; a cpuset cgroup (when this shell may make one) holds the workers too.
cpuset_root=
if [ -w /sys/fs/cgroup/cpuset ] && [ -f /sys/fs/cgroup/cpuset/cpuset.mems ]; then
  cpuset_root=/sys/fs/cgroup/cpuset                       # cgroup v1
elif [ -w /sys/fs/cgroup ] && grep -qw cpuset /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  echo +cpuset > /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
  cpuset_root=/sys/fs/cgroup                              # cgroup v2
fi
on_cpus() {
  local cpus=$1 group
  shift
  if [ -n "$cpuset_root" ]; then
    group="$cpuset_root/optisal-bench"
    mkdir -p "$group" 2>/dev/null || true
    if echo "$cpus" > "$group/cpuset.cpus" 2>/dev/null; then
      [ -f "$group/cpuset.mems" ] && cat "$cpuset_root/cpuset.mems" > "$group/cpuset.mems" 2>/dev/null || true
      local procs="$group/cgroup.procs"
      [ -f "$group/tasks" ] && procs="$group/tasks"
      sh -c 'echo $$ > "$1" && shift && exec "$@"' sh "$procs" taskset -c "$cpus" "$@"
      return
    fi
  fi
  taskset -c "$cpus" "$@"
}
if [ -n "$cpuset_root" ]; then cpu_hold="cpuset cgroup"; else
  cpu_hold="taskset only (no cpuset cgroup here: the runtime's pinned workers may use other cores)"
  echo "bench.sh: no cpuset cgroup can be made; CPU sets are held by taskset only" >&2
fi

bench_args=(--models="$models" "${steered[@]}" "${photo[@]}" --peer="$data/peer_yolov8n.onnx"
            --matmul="$data/matmul2048.onnx" --samples="$samples")
for set in "1:0" "2:0,1" "all:$all"; do
  tag=${set%%:*}
  cpus=${set#*:}
  filter='^(measure|split|detector|detect|levelling|locator|locate|peer|peak|model)/'
  [ "$tag" = all ] && filter='.'
  echo "running on CPUs $cpus ..." >&2
  on_cpus "$cpus" "$build/bench/optisal_bench" "${bench_args[@]}" --benchmark_filter="$filter" \
    --benchmark_out="$data/run-$tag.json" --benchmark_out_format=json >"$data/run-$tag.txt" 2>&1 || {
      echo "bench.sh: the run on CPUs $cpus failed, see $data/run-$tag.txt" >&2; exit 1; }
done

rm -f "$data"/memory-*.json
for case in "1280x960:" "1280x960:--levelled" "4000x3000:--levelled"; do
  size=${case%%:*}
  flag=${case#*:}
  "$build/bench/optisal_memory" --models="$models" "${steered[@]}" "${photo[@]}" --size="$size" $flag \
    >"$data/memory-$size${flag:+-levelled}.json"
done

"$py" - "$data/meta.json" "$cpu_hold" <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
m["load_end"] = open("/proc/loadavg").read().split()[0]
m["cpu_hold"] = sys.argv[2]
json.dump(m, open(sys.argv[1], "w"), indent=1)
EOF
"$py" bench/table.py "$data"
