#!/usr/bin/env -S /usr/bin/python3
"""Turns the results that scripts/bench.sh collected into the Markdown table of the README.

    /usr/bin/python3 bench/table.py DATA_DIR

DATA_DIR holds meta.json, flops.json, run-<cores>.json (Google Benchmark's JSON output,
one per CPU set) and memory-*.json (bench_memory's output, with the heap's shares from
bench/heap_shares.py under "heap" where heaptrack ran). Ratios come first, then memory,
then the latencies behind them.
"""
import glob
import json
import os
import sys

TARGET_OVERHEAD = 0.10
TARGET_PEER = 0.5
TARGET_MEMORY_MIB = {"1280x960": 150.0, "4000x3000": 200.0}
SIZES = ("640x480", "1280x960", "4000x3000")
PASSES = (("level", "no levelling"), ("levelled", "levelled"))

def load(path):
    with open(path) as f:
        return json.load(f)


class Run:
    """One program run under one CPU set: benchmarks by registered name. A benchmark run in
    repetitions is reported by Google Benchmark's aggregates over them (the median, and the
    mean for the share of calls that succeeded); one without, by its own row."""

    def __init__(self, path):
        self.rows, self.means = {}, {}
        for b in load(path)["benchmarks"]:
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    self.rows[name] = b
                elif b.get("aggregate_name") == "mean":
                    self.means[name] = b
            elif name not in self.rows or self.rows[name].get("run_type") != "aggregate":
                self.rows.setdefault(name, b)

    def find(self, prefix, mean=False):
        for name, b in (self.means if mean else self.rows).items():
            if (name == prefix or name.startswith(prefix + "/")) and not b.get("error_occurred"):
                return b
        return None

    def counter(self, prefix, key, mean=False):
        b = self.find(prefix, mean)
        return None if b is None or key not in b else float(b[key])

    def error(self, prefix):
        for name, b in self.rows.items():
            if name.startswith(prefix + "/") or name == prefix:
                return b.get("error_message") if b.get("error_occurred") else None
        return "not run"


def fmt(v, digits=2):
    if v is None:
        return "n/a"
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return ("%%.%df" % digits) % v


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    d = sys.argv[1]
    meta = load(os.path.join(d, "meta.json"))
    flops = load(os.path.join(d, "flops.json"))
    sets = [(c, Run(os.path.join(d, "run-%s.json" % c["tag"]))) for c in meta["cpu_sets"]
            if os.path.exists(os.path.join(d, "run-%s.json" % c["tag"]))]
    memories = [load(p) for p in sorted(glob.glob(os.path.join(d, "memory-*.json")))]
    out = []
    w = out.append
    samples = meta.get("samples", "?")

    head = "| | " + " | ".join(c["label"] for c, _ in sets)
    rule = "|---|" + "---|" * len(sets)

    def row(label, values, target=None, ok=None):
        cells = [fmt(v) for v in values]
        line = "| %s | %s" % (label, " | ".join(cells))
        if target is not None:
            met = ["n/a" if v is None else ("yes" if ok(v) else "no") for v in values]
            line += " | %s | %s" % (target, " / ".join(met))
        w(line + " |")

    def per_set(fn):
        vals = []
        for _, r in sets:
            try:
                vals.append(fn(r))
            except (TypeError, ZeroDivisionError):
                vals.append(None)
        return vals

    peak = [r.counter("peak/matmul2048", "gflops_per_s") for _, r in sets]

    def achieved(model, prefix, key):
        f = flops.get(model, {}).get("flops")
        return per_set(lambda r: f / (r.counter(prefix, key) * 1e6))

    w("Every figure is the median of %s timed calls (after 2 warm-up calls) in one run of the "
      "benchmark per CPU set; a call's model runs are timed inside it, through the runtime's "
      "function table." % samples)
    w("")
    w("Ratios:")
    w("")
    w(head + " | target | met |")
    w(rule + "---|---|")
    for size in SIZES:
        for name, label in PASSES:
            row("library overhead, %s, %s: (measurement - its model runs) / its model runs" % (size, label),
                per_set(lambda r, s=size, n=name: r.counter("measure/%s/%s" % (s, n), "overhead")),
                "<= %.2f" % TARGET_OVERHEAD, lambda v: v <= TARGET_OVERHEAD)
    for size in SIZES:
        for name, label in PASSES:
            row("whole measurement / one YOLOv8n-sized detector run, %s, %s" % (size, label),
                per_set(lambda r, s=size, n=name: r.counter("measure/%s/%s" % (s, n), "ms") /
                        r.counter("peer/yolov8n_640", "ms")),
                "<= %.1f" % TARGET_PEER, lambda v: v <= TARGET_PEER)
    ach_frame = achieved("frame", "detector/1280x960", "run_ms")
    ach_eye = achieved("eyeball", "locator/240x240", "run_ms")
    ach_peer = achieved("peer", "peer/yolov8n_640", "ms")
    for label, ach in (("frame.onnx", ach_frame), ("eyeball.onnx", ach_eye), ("YOLOv8n-sized peer", ach_peer)):
        row("%s run: achieved / peak GFLOP/s" % label,
            [None if a is None or p is None else a / p for a, p in zip(ach, peak)])
    w("")

    if memories:
        w("Resident memory of a process with one engine (all cores; MiB): peak VmHWM from "
          "/proc/self/status; the libraries' pages from /proc/self/smaps after the last "
          "measurement; the heap at its peak split by heaptrack (bench/heap_shares.py). The "
          "process makes a new photo for each measurement, as a host decodes each photo.")
        w("")
        w("| photo, measurements | peak VmHWM | target | met | runtime: library pages + heap | OpenCV: library pages + "
          "images | library's float buffers | the photo | other files / anonymous pages after the last |")
        w("|---|---|---|---|---|---|---|---|---|")
        for m in memories:
            hwm = m["after_all"]["hwm_mib"]
            target = TARGET_MEMORY_MIB.get(m["size"])
            mapped = m.get("after_all_mapped", {})
            heap = m.get("heap", {})

            def both(pages, key):
                if pages is None or key not in heap:
                    return fmt(pages) if pages is not None else "n/a"
                return "%s + %s" % (fmt(pages), fmt(heap[key]))
            w("| %s%s, %d (%d ok) | %s | %s | %s | %s | %s | %s | %s | %s / %s |" % (
                m["size"], " levelled" if m["levelled_photo"] else "", m["measurements"], m["ok"], fmt(hwm),
                "<= %.0f" % target if target else "", ("yes" if hwm <= target else "no") if target else "",
                both(mapped.get("runtime_library_mib"), "runtime"), both(mapped.get("opencv_libraries_mib"), "opencv_images"),
                fmt(heap.get("library_buffers")), fmt(heap.get("photos", m.get("photo_mib"))),
                fmt(mapped.get("other_files_mib")), fmt(mapped.get("anonymous_mib"))))
        w("")

    w("Latency, median ms:")
    w("")
    w(head + " |")
    w(rule)
    for size in SIZES:
        for name, label in PASSES:
            prefix = "measure/%s/%s" % (size, name)
            row("measurement (`Optisal_dect`), %s, %s" % (size, label), per_set(lambda r, p=prefix: r.counter(p, "ms")))
            row("&nbsp;&nbsp;of which model runs", per_set(lambda r, p=prefix: r.counter(p, "model_ms")))
            row("&nbsp;&nbsp;the library's own work", per_set(lambda r, p=prefix: r.counter(p, "own_ms")))
    gaps = {
        "level": ("before the detector run: entry, letterbox and tensor",
                  "detector run to left pupil run: decoding, pair, left crop and its preprocessing",
                  "left to right pupil run: left decoding, right crop and its preprocessing",
                  "after the right pupil run: its decoding, the results"),
        "levelled": ("before the first detector run: entry, letterbox and tensor",
                     "first to second detector run: decoding, pair, levelling, letterbox of the levelled photo",
                     "second detector run to left pupil run: decoding, pair, left crop and its preprocessing",
                     "left to right pupil run: left decoding, right crop and its preprocessing",
                     "after the right pupil run: its decoding, the results"),
    }
    for name, label in PASSES:
        w("| *the library's own work in a measurement, 1280x960, %s, between the model runs:* |" % label + " |" * len(sets))
        for i, what in enumerate(gaps[name]):
            row("&nbsp;&nbsp;" + what, per_set(lambda r, n=name, k=i: r.counter("measure/1280x960/" + n, "gap%d_ms" % k)))
    for size in SIZES:
        w("| *detector (`LensDetector::detect`), %s:* |" % size + " |" * len(sets))
        for key, label in (("letterbox_ms", "letterbox and tensor"), ("run_ms", "model run"),
                           ("decode_ms", "decoding and suppression"), ("ms", "whole call")):
            row("&nbsp;&nbsp;" + label, per_set(lambda r, k=key, s=size: r.counter("detector/" + s, k)))
    w("| *locator (`PupilLocator::locate`), 240x240 crop:* |" + " |" * len(sets))
    for key, label in (("pre_ms", "preprocessing (pad, resize, normalise)"), ("run_ms", "model run"),
                       ("decode_ms", "heat-map decoding"), ("ms", "whole call")):
        row("&nbsp;&nbsp;" + label, per_set(lambda r, k=key: r.counter("locator/240x240", k)))
    row("YOLOv8n-sized detector run, 640x640, the library's thread count", per_set(lambda r: r.counter("peer/yolov8n_640", "ms")))
    row("frame.onnx run in a session of its own, the library's thread count", per_set(lambda r: r.counter("model/frame", "ms")))
    row("eyeball.onnx run in a session of its own, the library's thread count", per_set(lambda r: r.counter("model/eyeball", "ms")))
    row("peak: 2048^3 MatMul, GFLOP/s (runtime threads = allowed cores)", peak)
    row("frame.onnx achieved GFLOP/s", ach_frame)
    row("eyeball.onnx achieved GFLOP/s", ach_eye)
    w("")

    tput = [(c, r) for c, r in sets if any(n.startswith("throughput/") for n in r.rows)]
    if tput:
        c, r = tput[-1]
        w("Throughput, N engines on N threads, 1280x960 without levelling (%s):" % c["label"])
        w("")
        w("| engines = threads | measurements / s | per engine, ms |")
        w("|---|---|---|")
        for name, b in sorted(((n, b) for n, b in r.rows.items() if n.startswith("throughput/")),
                              key=lambda nb: int(nb[0].rsplit(":", 1)[1])):
            n = int(name.rsplit(":", 1)[1])
            ips = b.get("items_per_second")
            w("| %d | %s | %s |" % (n, fmt(ips), fmt(n * 1e3 / ips if ips else None)))
        w("")

    w("Models: " + "; ".join("%s %.2f GFLOP, %.2f M parameters" % (k, v["flops"] / 1e9, v["parameters"] / 1e6)
                             for k, v in flops.items()) + ".")
    ok = []
    for c, r in sets:
        for size in SIZES:
            for name, _ in PASSES:
                prefix = "measure/%s/%s" % (size, name)
                if r.find(prefix) is not None:
                    # the share of calls that succeeded: the mean over the repetitions
                    share = r.counter(prefix, "ok", mean=True)
                    ok.append((c["label"], size, name, r.counter(prefix, "ok") if share is None else share,
                               r.counter(prefix, "levelled")))
    bad = [o for o in ok if o[3] != 1 or (o[4] == 1) != (o[2] == "levelled")]
    if bad:
        w("Note: measurements that failed or did not take the intended path: " +
          ", ".join("%s %s %s (ok %s, levelled %s)" % o for o in bad) + ".")
    if peak and all(r.error("peer/yolov8n_640") for _, r in sets):
        w("Note: no peer row: %s." % sets[0][1].error("peer/yolov8n_640"))
    w("")
    w("Machine: %s, %s cores; %s. Load average at start / end: %s / %s. Models: %s. Photo: %s. CPU sets held by: %s."
      % (meta["cpu"], meta["cores"], meta["date"], meta["load_start"], meta.get("load_end", "?"), meta["models"],
         meta["photo"], meta.get("cpu_hold", "taskset")))
    text = "\n".join(out)
    print(text)
    with open(os.path.join(d, "table.md"), "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
