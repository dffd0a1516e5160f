#!/usr/bin/env -S /usr/bin/python3
"""Turns the results that scripts/bench.sh collected into the Markdown table of the README.

    /usr/bin/python3 bench/table.py DATA_DIR

DATA_DIR holds meta.json, flops.json, run-<cores>.json (Google Benchmark's JSON output,
one per CPU set) and memory-*.json. Ratios come first, then the latencies behind them.
"""
import glob
import json
import os
import sys

TARGET_OVERHEAD = 0.15
TARGET_PEER = 0.5
TARGET_MEMORY_MIB = 150.0


def load(path):
    with open(path) as f:
        return json.load(f)


class Run:
    """One program run under one CPU set: benchmarks by registered name."""

    def __init__(self, path):
        self.rows = {}
        for b in load(path)["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            self.rows[b["name"]] = b

    def find(self, prefix):
        for name, b in self.rows.items():
            if (name == prefix or name.startswith(prefix + "/")) and not b.get("error_occurred"):
                return b
        return None

    def counter(self, prefix, key):
        b = self.find(prefix)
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

    head = "| | " + " | ".join(c["label"] for c, _ in sets)
    rule = "|---|" + "---|" * len(sets)

    def row(label, values, target=None, ok=None):
        cells = [fmt(v) for v in values]
        line = "| %s | %s" % (label, " | ".join(cells))
        if target is not None:
            met = ["n/a" if v is None else ("yes" if ok(v) else "no") for v in values]
            line += " | %s | %s" % (target, " / ".join(met))
        w(line + " |")

    peak = [r.counter("peak/matmul2048", "gflops_per_s") for _, r in sets]

    def per_set(fn):
        vals = []
        for _, r in sets:
            try:
                vals.append(fn(r))
            except (TypeError, ZeroDivisionError):
                vals.append(None)
        return vals

    def peer_ratio(name):
        return per_set(lambda r: r.counter("measure/1280x960/" + name, "ms") / r.counter("peer/yolov8n_640", "ms"))

    def achieved(model, prefix, key):
        f = flops.get(model, {}).get("flops")
        return per_set(lambda r: f / (r.counter(prefix, key) * 1e6))

    w("Ratios (medians; a model's achieved rate is its FLOPs over its run's median time):")
    w("")
    w(head + " | target | met |")
    w(rule + "---|---|")
    for name, label in (("level", "no levelling"), ("levelled", "levelled")):
        row("library overhead, 1280x960, %s: (measurement - model runs) / model runs" % label,
            per_set(lambda r, n=name: r.counter("split/1280x960/" + n, "overhead")), "<= %.2f" % TARGET_OVERHEAD,
            lambda v: v <= TARGET_OVERHEAD)
    for name, label in (("level", "no levelling"), ("levelled", "levelled")):
        row("whole measurement / one YOLOv8n-sized detector run, 1280x960, %s" % label, peer_ratio(name),
            "<= %.1f" % TARGET_PEER, lambda v: v <= TARGET_PEER)
    ach_frame = achieved("frame", "detector/1280x960", "det_run_ms")
    ach_eye = achieved("eyeball", "locator/240x240", "loc_run_ms")
    ach_peer = achieved("peer", "peer/yolov8n_640", "ms")
    for label, ach in (("frame.onnx", ach_frame), ("eyeball.onnx", ach_eye), ("YOLOv8n-sized peer", ach_peer)):
        row("%s run: achieved / peak GFLOP/s" % label,
            [None if a is None or p is None else a / p for a, p in zip(ach, peak)])
    w("")

    if memories:
        w("Resident memory, one engine in a process of its own (all cores; MiB from /proc/self/status):")
        w("")
        w("| photo, measurements | peak VmHWM after all | engine's share (peak - before init) | VmRSS after init / after 1 / after all | before init (libraries, photos) | target | met |")
        w("|---|---|---|---|---|---|---|")
        for m in memories:
            hwm = m["after_all"]["hwm_mib"]
            w("| %s%s, %d (%d ok) | %s | %s | %s / %s / %s | %s | <= %.0f MiB | %s |" % (
                m["size"], " levelled" if m["levelled_photo"] else "", m["measurements"], m["ok"], fmt(hwm),
                fmt(hwm - m["before_init"]["rss_mib"]), fmt(m["after_init"]["rss_mib"]), fmt(m["after_first"]["rss_mib"]),
                fmt(m["after_all"]["rss_mib"]), fmt(m["before_init"]["rss_mib"]), TARGET_MEMORY_MIB,
                "yes" if hwm <= TARGET_MEMORY_MIB else "no"))
        w("")

    w("Latency, median ms:")
    w("")
    w(head + " |")
    w(rule)
    for size in ("640x480", "1280x960", "4000x3000"):
        for name in ("level", "levelled"):
            row("measurement (`Optisal_dect`), %s, %s" % (size, "no levelling" if name == "level" else "levelled"),
                per_set(lambda r, s=size, n=name: r.counter("measure/%s/%s" % (s, n), "ms")))
    w("| *detector (`LensDetector::detect`), 1280x960:* |" + " |" * len(sets))
    for key, label in (("det_letterbox_ms", "letterbox and tensor"), ("det_run_ms", "model run"),
                       ("det_decode_ms", "decoding and suppression"), ("detect_ms", "sum")):
        row("&nbsp;&nbsp;" + label, per_set(lambda r, k=key: r.counter("detector/1280x960", k)))
    for size in ("640x480", "4000x3000"):
        row("&nbsp;&nbsp;letterbox and tensor, %s" % size,
            per_set(lambda r, s=size: r.counter("detector/" + s, "det_letterbox_ms")))
    w("| *locator (`PupilLocator::locate`), 240x240 crop:* |" + " |" * len(sets))
    for key, label in (("loc_crop_pre_ms", "preprocessing (pad, resize, normalise)"), ("loc_run_ms", "model run"),
                       ("loc_decode_ms", "heat-map decoding"), ("locate_ms", "sum")):
        row("&nbsp;&nbsp;" + label, per_set(lambda r, k=key: r.counter("locator/240x240", k)))
    for name in ("level", "levelled"):
        w("| *measurement split, 1280x960, %s:* |" % ("no levelling" if name == "level" else "levelled")
          + " |" * len(sets))
        for key, label in (("detection_ms", "detection (all passes)"), ("levelling_ms", "levelling"),
                           ("pupil_left_ms", "pupil search, left lens (crop, preprocessing, run, decoding)"),
                           ("pupil_right_ms", "pupil search, right lens"), ("total_ms", "sum"),
                           ("model_runs_ms", "of which model runs")):
            row("&nbsp;&nbsp;" + label, per_set(lambda r, k=key, n=name: r.counter("split/1280x960/" + n, k)))
    for size in ("640x480", "1280x960", "4000x3000"):
        row("levelling alone (rotation in place), %s" % size, per_set(lambda r, s=size: r.counter("levelling/" + s, "ms")))
    row("YOLOv8n-sized detector run, 640x640", per_set(lambda r: r.counter("peer/yolov8n_640", "ms")))
    row("peak: 2048^3 MatMul, GFLOP/s (runtime threads = allowed cores)", peak)
    for model in ("frame", "eyeball"):
        for kind, label in (("default_threads", "the runtime's default threads, as the library runs it"),
                            ("fitted_threads", "threads set to the allowed cores")):
            row("%s.onnx run in a session of its own, %s" % (model, label),
                per_set(lambda r, m=model, k=kind: r.counter("model/%s/%s" % (m, k), "ms")))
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
        for size in ("640x480", "1280x960", "4000x3000"):
            for name in ("level", "levelled"):
                b = r.find("measure/%s/%s" % (size, name))
                if b is not None:
                    ok.append((c["label"], size, name, b.get("ok"), b.get("levelled")))
    bad = [o for o in ok if o[3] != 1 or (o[4] == 1) != (o[2] == "levelled")]
    if bad:
        w("Note: measurements that failed or did not take the intended path: " +
          ", ".join("%s %s %s (ok %s, levelled %s)" % o for o in bad) + ".")
    same = [r.counter("split/1280x960/" + n, "same_as_engine") for _, r in sets for n in ("level", "levelled")]
    if any(s is not None and s != 1 for s in same):
        w("Note: the staged measurement did not reproduce the engine's answer.")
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
