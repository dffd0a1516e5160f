"""A yardstick for real photos without labels: how steady the measurements stay under
harmless changes of the photo, measured through `optisal-measure --json`.

Every photo is measured as it is and in five variants that change nothing a measurement
should depend on:
  mirrored     flipped left to right (results mapped back: image-left is image-right)
  scale-0.75   resized to 0.75 of its size, area interpolation
  scale-0.5    resized to 0.5 of its size, area interpolation
  jpeg-70      encoded again as JPEG at quality 70
  pad-10       the canvas widened by 10 % of the width on the image's right, mid grey
Each variant is given the same lens size as the photo itself (all figures below are
ratios of pixels, so any fixed lens size serves a photo without one; --lens-width and
--lens-height set it).

Quantities, from the tool's five values:
  PD in lens widths            PD / lens width (pupil distance over the mean lens box width)
  lens-width ratio             image-left lens box width / image-right lens box width
  fitting height, left/right   fitting height / lens height (in lens heights)

Spread of a quantity on one photo: (max - min) / median of its values over the variants
in which the photo was measured, in per cent; a photo measured in fewer than two
variants has no spread (the tables give how many photos have one). A set's spread
figures are the median and the 90th percentile over its photos.

Sets: folders of photos (--photos NAME=DIR, searched recursively), folders of photos
without spectacles whose measurements are refusals to check (--refusals NAME=DIR), and
the rows of a composite manifest (--composites MANIFEST, their own lens sizes, with their
errors against the truth). With --labels CSV (hand-made lens boxes and pupils of the
photos, columns photo,split,left_x,left_y,left_w,left_h,right_x,right_y,right_w,right_h,
left_pupil_x,left_pupil_y,right_pupil_x,right_pupil_y,...), the photos it names are also
compared with their labels (as-is variant): box width error, pupil error, PD-in-lens-widths
error, over every labelled photo and per label split.

    PYTHONPATH=training /usr/bin/python3 -m optisal_train.evaluate.yardstick COMMAND ...
      report --out DIR [--models DIR] [--insert README.md --card models/frame.md ...]
      rule --out DIR [--models DIR]
      timing BASE_MODELS CANDIDATE_MODELS --output T.json
      verdict BASE_DIR CANDIDATE_DIR [--timing T.json] [--output VERDICT.md]
      measure --out DIR [--photos NAME=DIR] [--refusals NAME=DIR] [--composites MANIFEST]

`report` measures the README's sets: the real portraits in glasses with their labels,
the portraits without glasses (refusals), the web photos of people in glasses, the
first 500 test composites. `rule` measures the validation sets a candidate model is
judged on: the portraits in glasses in every variant (the rule reads their held-out
people), the portraits without glasses as they are, the first 800 validation composites
as they are. `timing` times both models' runs at 2 threads (the benchmark program, built
under the cache, in a cpuset cgroup of two CPUs, the folders taking turns, the baseline's twice).
`verdict` compares a candidate's `rule` folder with the baseline's, clause by clause.

--models DIR measures with DIR's frame.onnx and eyeball.onnx (one missing there comes
from the repo's models/). The tool reads its models from a folder fixed when it is
built, so a second build under the cache is configured with -DOPTISAL_MODEL_DIR on a
folder that receives copies of the two files; a lock keeps two runs from sharing it.
--jobs (at most 4) is the number of engines the tool runs at once.

Writes into --out: <set>/results.jsonl (the tool's lines), figures.json (every figure),
table.md (the tables), <set>/sheet.jpg (contact sheet of the largest PD spreads, each
photo as it is and in its farthest variant, annotated by the tool).
"""
import argparse
import csv
import datetime
import fcntl
import hashlib
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import cv2
import numpy as np

from .. import paths
from ..manifest import read_manifest
from .evaluate import frame_crop

HERE = os.path.dirname(os.path.abspath(__file__))
REPO, DATA, CACHE = paths.REPO, paths.DATA, paths.CACHE

VARIANTS = ("as-is", "mirrored", "scale-0.75", "scale-0.5", "jpeg-70", "pad-10")
QUANTITIES = (("pd", "PD in lens widths"), ("ratio", "lens-width ratio, image-left / image-right"),
              ("height_left", "fitting height image-left, lens heights"),
              ("height_right", "fitting height image-right, lens heights"))
PAD_COLOUR = (128, 128, 128)
PHOTO_ENDINGS = (".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff")
MAX_JOBS = 4


# ---------------------------------------------------------------- variants

def variant_image(img, name):
    """The photo's pixels in one variant (jpeg-70 changes only how it is written)."""
    h, w = img.shape[:2]
    if name in ("as-is", "jpeg-70"):
        return img
    if name == "mirrored":
        return cv2.flip(img, 1)
    if name.startswith("scale-"):
        f = float(name[len("scale-"):])
        return cv2.resize(img, (max(1, int(round(w * f))), max(1, int(round(h * f)))), interpolation=cv2.INTER_AREA)
    if name == "pad-10":
        return cv2.copyMakeBorder(img, 0, 0, 0, max(1, int(round(0.1 * w))), cv2.BORDER_CONSTANT, value=PAD_COLOUR)
    raise ValueError("unknown variant %r" % name)


def write_variant(job):
    """(source photo, variant, path without ending) -> the file written. PNG keeps the
    variant's pixels exact; jpeg-70 is the one lossy variant."""
    src, name, base = job
    cv2.setNumThreads(1)
    img = cv2.imread(src, cv2.IMREAD_COLOR)
    if img is None:
        return None
    if name == "jpeg-70":
        path = base + ".jpg"
        ok = cv2.imwrite(path, img, [cv2.IMWRITE_JPEG_QUALITY, 70])
    else:
        path = base + ".png"
        ok = cv2.imwrite(path, variant_image(img, name), [cv2.IMWRITE_PNG_COMPRESSION, 1])
    return path if ok else None


# ---------------------------------------------------------------- figures of one photo

def quantities(rec, variant):
    """The four quantities of a measured record, in the original photo's left and right
    (a mirrored photo's image-left lens is the original's image-right one); None when
    the record is not a measurement."""
    if rec is None or rec.get("status") != "ok":
        return None
    left, right = rec["lenses"]
    hl, hr = rec["left_height"], rec["right_height"]
    if variant == "mirrored":
        left, right, hl, hr = right, left, hr, hl
    return {"pd": rec["pd"] / rec["lens_width"], "ratio": left["box"][2] / right["box"][2],
            "height_left": hl / rec["lens_height"], "height_right": hr / rec["lens_height"]}


def spread(values):
    """(max - min) / median of a quantity over the variants it was measured in, or None
    with fewer than two values."""
    v = np.asarray([x for x in values if x is not None], float)
    if v.size < 2:
        return None
    med = np.median(v)
    return float((v.max() - v.min()) / abs(med)) if med else None


def photo_spreads(records):
    """{variant: record} of one photo -> {quantity: spread or None}."""
    q = {v: quantities(r, v) for v, r in records.items()}
    return {k: spread([x[k] for x in q.values() if x is not None]) for k, _ in QUANTITIES}


def farthest_variant(records):
    """The measured variant whose PD in lens widths lies farthest from the photo's median."""
    q = {v: quantities(r, v) for v, r in records.items()}
    q = {v: x for v, x in q.items() if x is not None}
    if len(q) < 2:
        return None
    med = np.median([x["pd"] for x in q.values()])
    return max((v for v in q if v != "as-is"), key=lambda v: abs(q[v]["pd"] - med), default=None)


def percentile(values, p):
    v = [x for x in values if x is not None]
    return float(np.percentile(v, p)) if v else None


# ---------------------------------------------------------------- labels

LABEL_FIELDS = ("left_x", "left_y", "left_w", "left_h", "right_x", "right_y", "right_w", "right_h",
                "left_pupil_x", "left_pupil_y", "right_pupil_x", "right_pupil_y")


def read_labels(path):
    """{photo file name: row} of a labels CSV (or of a photo,split list): "split", "frame",
    and when the row has both boxes and both pupils, "labelled" True and those as floats."""
    out = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            name = os.path.basename((row.get("photo") or "").strip())
            if not name:
                continue
            vals = {"split": (row.get("split") or "").strip(), "frame": (row.get("frame") or "").strip()}
            try:
                vals.update({k: float(row[k]) for k in LABEL_FIELDS})
                vals["labelled"] = True
            except (KeyError, TypeError, ValueError):
                vals["labelled"] = False
            out[name] = vals
    return out


def label_geometry(lab):
    """Boxes (x, y, w, h) and pupils of a label row, image-left first."""
    boxes = [[lab["left_x"], lab["left_y"], lab["left_w"], lab["left_h"]],
             [lab["right_x"], lab["right_y"], lab["right_w"], lab["right_h"]]]
    pupils = [[lab["left_pupil_x"], lab["left_pupil_y"]], [lab["right_pupil_x"], lab["right_pupil_y"]]]
    return boxes, pupils


def level_points(points, boxes):
    """The points as they lie in the photo levelled the way the library levels it: turned
    about the midpoint of the two box centres until the centres are level. The library
    turns by its own first detection's centres; the labelled boxes stand in for them."""
    (c1x, c1y), (c2x, c2y) = [(b[0] + b[2] / 2, b[1] + b[3] / 2) for b in boxes]
    mx, my = (c1x + c2x) / 2, (c1y + c2y) / 2
    a = -math.atan2(c2y - c1y, c2x - c1x)
    ca, sa = math.cos(a), math.sin(a)
    return [[mx + ca * (x - mx) - sa * (y - my), my + sa * (x - mx) + ca * (y - my)] for x, y in points]


def label_errors(rec, lab):
    """Errors of one as-is record against its label: relative box width error per lens
    (when the tool kept two boxes), pupil error in pixels and in labelled lens widths
    per pupil found, PD-in-lens-widths error (when measured), all image-left first."""
    boxes, pupils = label_geometry(lab)
    out = {"width_rel": [], "pupil_px": [], "pupil_lw": [], "pd_lw": None, "box_off": 0}
    lenses = rec.get("lenses") if rec else None
    if not lenses or any(l["box"][2] <= 0 for l in lenses):
        return out
    if rec.get("levelled"):
        pupils = level_points(pupils, boxes)
        centres = level_points([[b[0] + b[2] / 2, b[1] + b[3] / 2] for b in boxes], boxes)
    else:
        centres = [[b[0] + b[2] / 2, b[1] + b[3] / 2] for b in boxes]
    for lens, box, pupil, c in zip(lenses, boxes, pupils, centres):
        x, y, w, h = lens["box"]
        out["width_rel"].append(w / box[2] - 1)
        # a box whose centre misses the labelled lens by more than half its size holds another thing
        if abs(x + w / 2 - c[0]) > box[2] / 2 or abs(y + h / 2 - c[1]) > box[3] / 2:
            out["box_off"] += 1
        if lens.get("pupil") is not None and lens.get("pupil_score", 0) > 0:
            d = math.hypot(lens["pupil"][0] - pupil[0], lens["pupil"][1] - pupil[1])
            out["pupil_px"].append(d)
            out["pupil_lw"].append(d / box[2])
    if rec.get("status") == "ok":
        true_pd = math.hypot(pupils[1][0] - pupils[0][0], pupils[1][1] - pupils[0][1]) / ((boxes[0][2] + boxes[1][2]) / 2)
        out["pd_lw"] = rec["pd"] / rec["lens_width"] - true_pd
    return out


def label_summary(errs):
    """Median and 90th percentile of the absolute errors over a list of label_errors."""
    w = [abs(e) for x in errs for e in x["width_rel"]]
    px = [e for x in errs for e in x["pupil_px"]]
    lw = [e for x in errs for e in x["pupil_lw"]]
    pd = [x["pd_lw"] for x in errs if x["pd_lw"] is not None]
    return {"photos": len(errs), "photos_with_boxes": sum(bool(x["width_rel"]) for x in errs),
            "boxes_off_lens": sum(x["box_off"] for x in errs),
            "width_rel_median": percentile(w, 50), "width_rel_p90": percentile(w, 90),
            "width_rel_signed_median": percentile([e for x in errs for e in x["width_rel"]], 50),
            "pupils": len(px), "pupil_px_median": percentile(px, 50), "pupil_px_p90": percentile(px, 90),
            "pupil_lw_median": percentile(lw, 50), "pupil_lw_p90": percentile(lw, 90),
            "pd_measured": len(pd), "pd_lw_median": percentile([abs(e) for e in pd], 50),
            "pd_lw_p90": percentile([abs(e) for e in pd], 90), "pd_lw_signed_median": percentile(pd, 50)}


# ---------------------------------------------------------------- composites against truth

def truth_summary(rows, recs):
    """As-is figures of composites against their truth: shares over all photos."""
    n = len(rows)
    err = [rec["pd"] - r["truth_mm"]["pd"] for r, rec in zip(rows, recs) if rec and rec["status"] == "ok"]
    a = np.abs(err)
    visible = [all(r["pupil_visible"]) for r in rows]
    vis_missed = sum(v and not (rec and rec["status"] == "ok") for v, rec in zip(visible, recs))
    hid_measured = sum((not v) and rec is not None and rec["status"] == "ok" for v, rec in zip(visible, recs))
    heights = [abs(rec[k] - r["truth_mm"][k]) for r, rec in zip(rows, recs) if rec and rec["status"] == "ok"
               for k in ("left_height", "right_height")]
    return {"photos": n, "measured": int(a.size), "pd_within_1mm": float((a <= 1.0).sum() / n) if n else None,
            "pd_mae": float(a.mean()) if a.size else None, "pd_median_abs": percentile(a, 50),
            "pd_p95_abs": percentile(a, 95), "height_within_1mm": float(sum(h <= 1.0 for h in heights) / (2 * n))
            if n else None, "visible": sum(visible), "visible_not_measured": vis_missed,
            "visible_not_measured_share": vis_missed / sum(visible) if sum(visible) else None,
            "hidden": n - sum(visible), "hidden_measured": hid_measured,
            "hidden_measured_share": hid_measured / (n - sum(visible)) if n - sum(visible) else None}


# ---------------------------------------------------------------- a set's figures

def set_summary(photos, variants):
    """photos: [{"name", "records": {variant: record}}]. Shares measured per variant, over
    every photo-variant and in every variant; spread figures of the four quantities."""
    n = len(photos)
    out = {"photos": n, "variants": list(variants), "measured": {}}
    for v in variants:
        out["measured"][v] = sum(quantities(p["records"].get(v), v) is not None for p in photos)
    total = n * len(variants)
    done = sum(out["measured"].values())
    out["photo_variants"] = total
    out["photo_variants_measured"] = done
    out["photo_variants_share"] = done / total if total else None
    out["measured_in_every_variant"] = sum(all(quantities(p["records"].get(v), v) is not None for v in variants)
                                           for p in photos)
    out["measured_in_some_variant"] = sum(any(quantities(p["records"].get(v), v) is not None for v in variants)
                                          for p in photos)
    spreads = [photo_spreads(p["records"]) for p in photos]
    out["spread"] = {}
    for k, _ in QUANTITIES:
        s = [x[k] for x in spreads if x[k] is not None]
        out["spread"][k] = {"photos": len(s), "median": percentile(s, 50), "p90": percentile(s, 90)}
    return out


# ---------------------------------------------------------------- running the tool

def tool_model_dir(tool):
    """The model folder a build of the tool reads (the last line of its --help)."""
    text = subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
    for line in text.splitlines():
        if line.startswith("Models:") and " in " in line:
            return line.split(" in ", 1)[1].strip()
    return None


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def models_of(tool):
    d = tool_model_dir(tool)
    out = {"dir": d}
    for m in ("frame.onnx", "eyeball.onnx"):
        p = os.path.join(d or "", m)
        out[m] = sha256(p)[:16] if d and os.path.exists(p) else None
    return out


def tool_for_models(models, jobs):
    """A build of the tool that reads models's frame.onnx and eyeball.onnx (the repo's
    models/ for one missing there). One build under the cache serves every folder: its
    model folder receives copies of the two files, and a lock on it is held until this
    process ends, so two runs never share it."""
    slot = os.path.join(CACHE, "yard", "model-slot")
    build = os.path.join(CACHE, "yard", "build-model-slot")
    os.makedirs(os.path.dirname(slot), exist_ok=True)
    lock = open(os.path.join(CACHE, "yard", "model-slot.lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    tool_for_models.lock = lock  # held for the life of the process
    complete_models(models, slot)
    cached_build(build, "optisal-measure", ["-DOPTISAL_MODEL_DIR=" + slot], jobs)
    return os.path.join(build, "tools", "measure", "optisal-measure")


def build_source(build):
    """The source folder a build folder was configured from (None when it has none)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def cached_build(build, target, flags, jobs):
    """Build target of this checkout in the cache's build folder, configured with flags
    first where it is not yet. A folder configured from another checkout (the cache
    outlives checkouts) is emptied and configured again, so the build is always this
    checkout's code."""
    source = build_source(build)
    if source is not None and os.path.realpath(source) != os.path.realpath(REPO):
        shutil.rmtree(build)
        source = None
    if source is None:
        subprocess.run(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DOPTISAL_BUILD_TESTS=OFF"]
                       + flags, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", str(min(jobs, MAX_JOBS)), "--target", target],
                   check=True, stdout=subprocess.DEVNULL)


def complete_models(models, folder):
    """A folder with models's frame.onnx and eyeball.onnx, the repo's models/ filling
    in one missing there (copies: a folder a build reads from must not change under it)."""
    os.makedirs(folder, exist_ok=True)
    for m in ("frame.onnx", "eyeball.onnx"):
        src = os.path.join(models, m)
        if not os.path.exists(src):
            src = os.path.join(REPO, "models", m)
            print("yardstick: %s has no %s; the repo's is used" % (models, m), file=sys.stderr)
        tmp = os.path.join(folder, m + ".tmp")
        shutil.copyfile(src, tmp)
        os.replace(tmp, os.path.join(folder, m))
    return folder


def cpuset_runner(cpus):
    """A preexec function that moves the child into a cpuset cgroup of those CPUs (the
    runtime pins its workers, so an affinity mask alone does not hold them), or None
    where no cgroup can be made (then only the affinity mask holds)."""
    root = "/sys/fs/cgroup/cpuset"
    group = os.path.join(root, "optisal-yard")
    try:
        os.makedirs(group, exist_ok=True)
        with open(os.path.join(group, "cpuset.cpus"), "w") as f:
            f.write(cpus)
        with open(os.path.join(root, "cpuset.mems")) as f:
            mems = f.read().strip()
        with open(os.path.join(group, "cpuset.mems"), "w") as f:
            f.write(mems)
    except OSError:
        group = None
    wanted = {int(c) for part in cpus.split(",") for c in
              (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))}

    def enter():
        if group:
            with open(os.path.join(group, "tasks"), "w") as f:
                f.write(str(os.getpid()))
        os.sched_setaffinity(0, wanted)
    return enter, group is not None


# The benchmark program's runs of each model alone (bench/bench_optisal.cpp names them).
MODEL_RUNS = "^model/(frame|eyeball)/"


def model_run_times(models_list, cpus="2,3", rounds=9, samples=15, jobs=MAX_JOBS):
    """Run time (ms) of each model of each folder at 2 threads on the given CPUs, through
    the benchmark program's model runs with the threads fitted to the allowed CPUs; the
    folders take turns, rounds times, against drift of the machine's load. Answers
    {folder: {model: [median of each turn]}} and whether a cgroup held. Other work on the
    machine only adds time, so the lowest turn is the steadiest figure."""
    build = os.path.join(CACHE, "yard", "build-bench")
    cached_build(build, "optisal_bench", ["-DOPTISAL_BUILD_TOOLS=OFF"], jobs)
    program = os.path.join(build, "bench", "optisal_bench")
    enter, held = cpuset_runner(cpus)
    times = {m: {"frame.onnx": [], "eyeball.onnx": []} for m in models_list}
    out = os.path.join(build, "yard-timing.json")
    for _ in range(rounds):
        for m in models_list:
            subprocess.run([program, "--models=" + m, "--samples=%d" % samples,
                            "--benchmark_filter=" + MODEL_RUNS,
                            "--benchmark_out=" + out, "--benchmark_out_format=json"], check=True,
                           stdout=subprocess.DEVNULL, preexec_fn=enter)
            with open(out) as f:
                for b in json.load(f)["benchmarks"]:
                    name = re.match(MODEL_RUNS, b["name"]).group(1) + ".onnx"
                    times[m][name].append(b["ms"])
    return times, held


def architecture(path):
    """What fixes a model's run time apart from its weights' values: the nodes in order
    (operator, attributes, inputs and outputs), the initializers' shapes and types, and
    the graph's inputs and outputs."""
    import onnx  # only the run-time comparison needs it
    m = onnx.load(path)
    g = m.graph
    return {"nodes": [(n.op_type, n.domain, tuple(n.input), tuple(n.output),
                       tuple(sorted(onnx.helper.printable_attribute(a) for a in n.attribute))) for n in g.node],
            "initializers": sorted((t.name, tuple(t.dims), t.data_type) for t in g.initializer),
            "io": [str(v.type) for v in list(g.input) + list(g.output)],
            "opsets": sorted((o.domain, o.version) for o in m.opset_import)}


def run_tool(tool, jobs_list, folder, jobs, annotate=None):
    """Measures [(photo, lens width, lens height)] in one call; the tool's records in order."""
    os.makedirs(folder, exist_ok=True)
    listing = os.path.join(folder, "listing.csv")
    with open(listing, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["photo", "lens_width", "lens_height"])
        for p, lw, lh in jobs_list:
            w.writerow([os.path.abspath(p), lw, lh])
    results = os.path.join(folder, "results.jsonl")
    cmd = [tool, listing, "--json", "--jobs", str(jobs), "--no-progress", "--output", results]
    if annotate:
        cmd += ["--annotate", annotate]
    with open(os.path.join(folder, "tool.log"), "w") as log:
        code = subprocess.call(cmd, stderr=log)
    if code not in (0, 1):
        sys.exit("yardstick: %s failed with exit status %d (see %s)" % (" ".join(cmd), code, log.name))
    with open(results) as f:
        recs = [json.loads(line) for line in f if line.strip()]
    if len(recs) != len(jobs_list) or any(os.path.abspath(r["file"]) != os.path.abspath(j[0])
                                          for r, j in zip(recs, jobs_list)):
        sys.exit("yardstick: the results in %s do not match the listing" % results)
    return recs


def photos_in(folder):
    found = []
    for root, _, files in os.walk(folder):
        found += [os.path.join(root, f) for f in files if f.lower().endswith(PHOTO_ENDINGS)]
    return sorted(found)


def measure_set(tool, name, photos, variants, out, jobs, reuse=False, keep=False):
    """photos: [{"name", "path", "lens": (w, h)}] -> the same dicts with "records"
    {variant: record}. Variant files are written under <out>/<name>/variants and
    removed after measuring unless keep."""
    folder = os.path.join(out, name)
    results = os.path.join(folder, "results.jsonl")
    vdir = os.path.join(folder, "variants")
    plan = [(p, v) for p in photos for v in variants]
    jobs_list = None
    if reuse and os.path.exists(results):
        with open(results) as f:
            recs = [json.loads(line) for line in f if line.strip()]
        if len(recs) == len(plan):
            jobs_list = [(r["file"],) for r in recs]
    if jobs_list is None:
        os.makedirs(vdir, exist_ok=True)
        writes = [(p["path"], v, os.path.join(vdir, "%05d-%s" % (i, v)))
                  for i, p in enumerate(photos) for v in variants if v != "as-is"]
        start = time.time()
        with ProcessPoolExecutor(max_workers=max(1, min(jobs, MAX_JOBS))) as pool:
            written = dict(zip([(w[0], w[1], w[2]) for w in writes], pool.map(write_variant, writes, chunksize=4)))
        files = []
        for i, p in enumerate(photos):
            for v in variants:
                if v == "as-is":
                    files.append(p["path"])
                else:
                    f = written[(p["path"], v, os.path.join(vdir, "%05d-%s" % (i, v)))]
                    files.append(f or p["path"] + ".unreadable")
        jobs_list = [(f, pv[0]["lens"][0], pv[0]["lens"][1]) for f, pv in zip(files, plan)]
        recs = run_tool(tool, jobs_list, folder, jobs)
        print("yardstick: %s: %d photos x %d variants in %.0f s" % (name, len(photos), len(variants),
                                                                   time.time() - start), file=sys.stderr)
        if not keep:
            shutil.rmtree(vdir, ignore_errors=True)
    for p in photos:
        p["records"] = {}
    for (p, v), rec in zip(plan, recs):
        p["records"][v] = rec
    return photos


# ---------------------------------------------------------------- contact sheet

def contact_sheet(tool, name, photos, out, jobs, n=8, tile=(420, 260), credit=None):
    """The n photos with the largest PD spread: as it is and its farthest variant, both
    annotated by the tool, with the quantities of every variant."""
    scored = [(s, p) for p in photos for s in [photo_spreads(p["records"])["pd"]] if s is not None]
    scored.sort(key=lambda t: -t[0])
    picks = scored[:n]
    if not picks:
        return None
    folder = os.path.join(out, name, "sheet")
    os.makedirs(folder, exist_ok=True)
    items = []
    for i, (s, p) in enumerate(picks):
        far = farthest_variant(p["records"])
        for v in ("as-is", far):
            if v is None:
                continue
            base = os.path.join(folder, "%02d-%s" % (i, v))
            path = p["path"] if v == "as-is" else write_variant((p["path"], v, base))
            items.append((i, v, path, p["lens"]))
    recs = run_tool(tool, [(it[2], it[3][0], it[3][1]) for it in items], folder, jobs,
                    annotate=os.path.join(folder, "annotated"))
    tw, th = tile
    cap = 64
    rows = len(picks)
    sheet = np.full((rows * (th + cap) + (24 if credit else 0), 2 * tw, 3), 255, np.uint8)
    for (i, v, _, _), rec in zip(items, recs):
        col = 0 if v == "as-is" else 1
        img = cv2.imread(rec["annotated"]) if rec.get("annotated") else None
        if img is None:
            img = np.zeros((th, tw, 3), np.uint8)
        img = frame_crop(img, rec, tile, side=0.6, above=1.0, below=1.0)
        f = min(tw / img.shape[1], th / img.shape[0])
        img = cv2.resize(img, (max(1, int(img.shape[1] * f)), max(1, int(img.shape[0] * f))),
                         interpolation=cv2.INTER_AREA)
        oy, ox = i * (th + cap), col * tw
        sheet[oy:oy + th, ox:ox + tw] = 40
        py, px = (th - img.shape[0]) // 2, (tw - img.shape[1]) // 2
        sheet[oy + py:oy + py + img.shape[0], ox + px:ox + px + img.shape[1]] = img
        cv2.putText(sheet, v, (ox + 6, oy + 18), cv2.FONT_HERSHEY_SIMPLEX, 0.55, (255, 255, 255), 2, cv2.LINE_AA)
        cv2.putText(sheet, v, (ox + 6, oy + 18), cv2.FONT_HERSHEY_SIMPLEX, 0.55, (20, 20, 20), 1, cv2.LINE_AA)
    for i, (s, p) in enumerate(picks):
        oy = i * (th + cap) + th
        sp = photo_spreads(p["records"])
        lines = ["%s  PD spread %.1f %%, ratio %s, heights %s / %s" % (
            p["name"], 100 * s, *["-" if sp[k] is None else "%.1f %%" % (100 * sp[k])
                                  for k in ("ratio", "height_left", "height_right")])]
        if "row" in p:
            lines[0] += "; true PD %.3f lens widths" % (p["row"]["truth_mm"]["pd"] / p["row"]["A_mm"])
        qs = [(v, quantities(p["records"].get(v), v)) for v in p["records"]]
        lines.append("PD in lens widths: " + "  ".join("%s %s" % (v, "-" if q is None else "%.3f" % q["pd"])
                                                       for v, q in qs))
        lines.append("ratio: " + "  ".join("%s %s" % (v, "-" if q is None else "%.3f" % q["ratio"]) for v, q in qs))
        for j, t in enumerate(lines):
            cv2.putText(sheet, t, (6, oy + 17 + 18 * j), cv2.FONT_HERSHEY_SIMPLEX, 0.42, (30, 30, 30), 1, cv2.LINE_AA)
    if credit:
        cv2.putText(sheet, credit, (6, sheet.shape[0] - 8), cv2.FONT_HERSHEY_SIMPLEX, 0.42, (60, 60, 60), 1,
                    cv2.LINE_AA)
    path = os.path.join(out, name, "sheet.jpg")
    cv2.imwrite(path, sheet, [cv2.IMWRITE_JPEG_QUALITY, 82])
    shutil.rmtree(folder, ignore_errors=True)
    with open(os.path.join(out, name, "sheet.txt"), "w") as f:
        for s, p in picks:
            f.write("%s %.4f %s\n" % (p["name"], s, farthest_variant(p["records"])))
    return path


# ---------------------------------------------------------------- the sets

def folder_set(path, lens, select=None):
    if not os.path.isdir(path):
        sys.exit("yardstick: no folder %s (--data names the shared data folder)" % path)
    photos = [{"name": os.path.relpath(p, path), "path": p, "lens": lens} for p in photos_in(path)]
    if select is not None:
        photos = [p for p in photos if os.path.basename(p["path"]) in select]
    return photos


def composite_set(manifest, split, skip, limit):
    folder = os.path.dirname(os.path.abspath(manifest))
    if not os.path.exists(manifest):
        sys.exit("yardstick: no manifest %s (--manifest, or OPTISAL_CACHE for the cache folder)" % manifest)
    rows = [r for r in read_manifest(manifest) if split == "all" or r["split"] == split][skip:]
    rows = rows[:limit] if limit else rows
    return [{"name": r["id"], "path": os.path.join(folder, r["image"]), "lens": (r["A_mm"], r["B_mm"]), "row": r}
            for r in rows]


def subsets_of(kind, photos, labels, clear):
    """The named subsets a set reports besides all its photos."""
    out = []
    if labels:
        splits = sorted({labels[os.path.basename(p["path"])]["split"] for p in photos
                         if os.path.basename(p["path"]) in labels} - {""})
        for s in splits:
            out.append(("split " + s, [p for p in photos if labels.get(os.path.basename(p["path"]), {})
                                       .get("split") == s]))
    chosen = [p for p in photos if os.path.basename(p["path"]) in (clear or ())]
    if chosen:
        out.append(("clear lenses", chosen))
    return out


def summarise(kind, photos, variants, labels=None, clear=None):
    """Figures of one set and of its subsets."""
    def figures(ps):
        f = set_summary(ps, variants)
        if kind == "composites":
            f["truth"] = truth_summary([p["row"] for p in ps], [p["records"].get("as-is") for p in ps])
            f["truth_per_variant"] = {}
            for v in variants:
                f["truth_per_variant"][v] = truth_summary([p["row"] for p in ps], [p["records"].get(v) for p in ps])[
                    "pd_within_1mm"]
        if labels:
            errs = [label_errors(p["records"].get("as-is"), labels[os.path.basename(p["path"])]) for p in ps
                    if labels.get(os.path.basename(p["path"]), {}).get("labelled")]
            if errs:
                f["labels"] = label_summary(errs)
        f["names"] = [p["name"] for p in ps]
        return f
    out = {"kind": kind, "all": figures(photos), "subsets": {}}
    for sname, ps in subsets_of(kind, photos, labels, clear):
        out["subsets"][sname] = figures(ps)
    return out


# ---------------------------------------------------------------- tables

def pct(v, digits=1):
    return "-" if v is None else ("%." + str(digits) + "f %%") % (100 * v)


def num(v, digits=3):
    return "-" if v is None else ("%." + str(digits) + "f") % v


def columns_of(figs):
    """[(heading, figures, kind)] of every set and subset, in order."""
    cols = []
    for name, s in figs["sets"].items():
        cols.append(("%s (%d)" % (name, s["all"]["photos"]), s["all"], s["kind"]))
        for sub, f in s["subsets"].items():
            cols.append(("%s, %s (%d)" % (name, sub, f["photos"]), f, s["kind"]))
    return cols


def tables(figs):
    """The tables of a run as Markdown."""
    cols = columns_of(figs)
    main = [c for c in cols if c[2] != "refusals"]
    L = ["Spread of a quantity on a photo: (max - min) / median over the variants in which the photo "
         "was measured (as is, mirrored, scaled 0.75 and 0.5 with area interpolation, JPEG 70, canvas "
         "padded 10 % on the right), in %; median and 90th percentile over the photos measured in at least "
         "two variants. Mirrored results are mapped back (image-left is image-right).", ""]
    L.append("| | " + " | ".join(c[0] for c in main) + " |")
    L.append("|---" * (len(main) + 1) + "|")
    variants = figs["variants"]
    for v in variants:
        L.append("| measured, %s | " % v + " | ".join(
            "%d (%s)" % (c[1]["measured"][v], pct(c[1]["measured"][v] / c[1]["photos"] if c[1]["photos"] else None))
            if v in c[1]["measured"] else "-" for c in main) + " |")
    L.append("| photo-variants measured | " + " | ".join(
        "%d of %d (%s)" % (c[1]["photo_variants_measured"], c[1]["photo_variants"], pct(c[1]["photo_variants_share"]))
        for c in main) + " |")
    L.append("| measured in every variant | " + " | ".join(
        "%d (%s)" % (c[1]["measured_in_every_variant"], pct(c[1]["measured_in_every_variant"] / c[1]["photos"]
                                                          if c[1]["photos"] else None)) for c in main) + " |")
    for k, title in QUANTITIES:
        L.append("| spread of %s: median / p90 | " % title + " | ".join(
            "%s / %s (%d)" % (pct(c[1]["spread"][k]["median"], 2), pct(c[1]["spread"][k]["p90"], 2),
                              c[1]["spread"][k]["photos"]) for c in main) + " |")
    L.append("")
    refusals = [c for c in cols if c[2] == "refusals"]
    for c in refusals:
        m = c[1]["measured"]
        L.append("Refusals, %s: measured as is %d (%s refused); measured in some variant %d; photo-variants "
                 "measured %d of %d." % (c[0], m.get("as-is", 0), pct(1 - m.get("as-is", 0) / c[1]["photos"]
                                                                         if c[1]["photos"] else None),
                                        c[1]["measured_in_some_variant"], c[1]["photo_variants_measured"],
                                        c[1]["photo_variants"]))
    labelled = [c for c in cols if "labels" in c[1]]
    if labelled:
        L += ["", "Against the hand-made labels (`%s`, %s; as is; box width error relative to the labelled width, "
                  "per lens; pupil error per pupil found, in pixels and in labelled lens widths, the labels turned "
                  "with the photo where the library levelled it; PD-in-lens-widths error of the measured photos; "
                  "absolute values, median / p90):" % (figs.get("labels_shown"), figs.get("labels_count")), ""]
        L.append("| | " + " | ".join(c[0] for c in labelled) + " |")
        L.append("|---" * (len(labelled) + 1) + "|")
        rows = [("lens pairs found", lambda l: "%d of %d" % (l["photos_with_boxes"], l["photos"])),
                ("boxes off the labelled lens", lambda l: "%d" % l["boxes_off_lens"]),
                ("box width error", lambda l: "%s / %s" % (pct(l["width_rel_median"], 2), pct(l["width_rel_p90"], 2))),
                ("box width error, signed median", lambda l: pct(l["width_rel_signed_median"], 2)),
                ("pupil error, px", lambda l: "%s / %s (%d)" % (num(l["pupil_px_median"], 1), num(l["pupil_px_p90"], 1),
                                                                 l["pupils"])),
                ("pupil error, lens widths", lambda l: "%s / %s" % (num(l["pupil_lw_median"]), num(l["pupil_lw_p90"]))),
                ("PD-in-lens-widths error", lambda l: "%s / %s (%d)" % (num(l["pd_lw_median"], 4),
                                                                         num(l["pd_lw_p90"], 4), l["pd_measured"])),
                ("PD-in-lens-widths error, signed median", lambda l: num(l["pd_lw_signed_median"], 4))]
        for title, f in rows:
            L.append("| %s | " % title + " | ".join(f(c[1]["labels"]) for c in labelled) + " |")
    comps = [c for c in cols if c[2] == "composites"]
    for c in comps:
        t = c[1]["truth"]
        L += ["", "Composites against their truth (%s, as is): PD within 1 mm %s, PD MAE %s mm, heights within "
                  "1 mm %s; visible-pupil photos not measured %d of %d (%s), hidden-pupil photos measured %d of %d. "
                  "PD within 1 mm per variant: %s." % (
                      c[0], pct(t["pd_within_1mm"]), num(t["pd_mae"], 2), pct(t["height_within_1mm"]),
                      t["visible_not_measured"], t["visible"], pct(t["visible_not_measured_share"]),
                      t["hidden_measured"], t["hidden"],
                      ", ".join("%s %s" % (v, pct(x)) for v, x in c[1]["truth_per_variant"].items()))]
    L += ["", "Models: frame.onnx %s, eyeball.onnx %s (sha256, first 16 hex digits); tables made %s." % (
        figs["models"]["frame.onnx"], figs["models"]["eyeball.onnx"], figs["date"])]
    if figs.get("clear"):
        L += ["", "Web photos with clear lenses and both pupils visible through them, one person in the photo "
                  "(chosen by eye): " + ", ".join("`%s`" % n for n in sorted(figs["clear"])) + "."]
    if figs.get("reproduce"):
        L += ["", "Reproduce: `%s`" % figs["reproduce"]]
    return "\n".join(L) + "\n"


BEGIN, END = "<!-- real-photo table: begin -->", "<!-- real-photo table: end -->"
CARD_HEAD = """## Real photos

End to end through `optisal-measure` with both shipped models: how steady the measurements
stay on real photos under changes that should move nothing, and the errors against the
hand labels of the portraits (`python3 -m optisal_train.evaluate.yardstick report`; the
sets and how the figures are made: README, "Real photos").

"""


def insert_table(path, text):
    """Replaces what lies between the real-photo markers of a Markdown file (nothing else);
    answers whether the file had them."""
    with open(path) as f:
        old = f.read()
    if BEGIN not in old or END not in old:
        return False
    head, rest = old.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(path, "w") as f:
        f.write(head + BEGIN + "\n" + text.rstrip("\n") + "\n" + END + tail)
    return True


# ---------------------------------------------------------------- the ship rule

RULE_VARIANTS = VARIANTS


def rule_figures(figs):
    """The figures of a `rule` folder the ship rule compares."""
    r = figs["sets"]["R"]
    rs = r["subsets"].get("split heldout", r["all"])
    n = figs["sets"]["N"]
    nh = n["subsets"].get("split heldout")
    v = figs["sets"]["V"]["all"]["truth"]
    return {"R_photos": rs["photos"], "R_photo_variants": rs["photo_variants"],
            "R_photo_variants_measured": rs["photo_variants_measured"], "R_share": rs["photo_variants_share"],
            "R_spread_median": rs["spread"]["pd"]["median"], "R_spread_p90": rs["spread"]["pd"]["p90"],
            "R_width_err_median": (rs.get("labels") or {}).get("width_rel_median"),
            "N_photos": n["all"]["photos"], "N_measured": n["all"]["measured"]["as-is"],
            "N_heldout_photos": nh["photos"] if nh else None, "N_heldout_measured": nh["measured"]["as-is"] if nh else None,
            "V_photos": v["photos"], "V_pd_within_1mm": v["pd_within_1mm"],
            "V_visible_not_measured": v["visible_not_measured_share"], "V_hidden_measured": v["hidden_measured_share"]}


def verdict(s, c, timing=None, n_heldout=False):
    """Clause by clause: [(clause, [(figure, S, C, test, passed)], passed)]. n_heldout:
    the candidate was trained on some portraits without glasses, so only the held-out
    ones count for N."""
    def line(name, sv, cv, test, ok):
        return (name, sv, cv, test, bool(ok))
    clauses = []
    have_w = s["R_width_err_median"] is not None and c["R_width_err_median"] is not None
    c1 = [line("R photo-variants measured (share)", s["R_share"], c["R_share"], "C >= S", c["R_share"] >= s["R_share"]),
          line("R PD spread median", s["R_spread_median"], c["R_spread_median"], "C <= S",
               c["R_spread_median"] <= s["R_spread_median"]),
          line("R PD spread p90", s["R_spread_p90"], c["R_spread_p90"], "C <= 1.1 x S",
               c["R_spread_p90"] <= 1.1 * s["R_spread_p90"])]
    if have_w:
        c1.append(line("R box width error median", s["R_width_err_median"], c["R_width_err_median"],
                       "C <= S + 0.1 pt", c["R_width_err_median"] <= s["R_width_err_median"] + 0.001))
    clauses.append(("1. R no worse", c1, all(x[4] for x in c1)))
    c2 = [line("R photo-variants measured (count)", s["R_photo_variants_measured"], c["R_photo_variants_measured"],
               "C >= S + 1", c["R_photo_variants_measured"] >= s["R_photo_variants_measured"] + 1),
          line("R PD spread median", s["R_spread_median"], c["R_spread_median"], "C <= 0.9 x S",
               c["R_spread_median"] <= 0.9 * s["R_spread_median"]),
          line("R PD spread p90", s["R_spread_p90"], c["R_spread_p90"], "C <= 0.9 x S",
               c["R_spread_p90"] <= 0.9 * s["R_spread_p90"])]
    if have_w:
        c2.append(line("R box width error median", s["R_width_err_median"], c["R_width_err_median"], "C <= 0.9 x S",
                       c["R_width_err_median"] <= 0.9 * s["R_width_err_median"]))
    clauses.append(("2. R better in one", c2, any(x[4] for x in c2)))
    k = "N_heldout_measured" if n_heldout else "N_measured"
    c3 = [line("N%s photos measured as is" % (" held-out" if n_heldout else ""), s[k], c[k], "C <= max(S, 0)",
               c[k] <= max(s[k], 0))]
    clauses.append(("3. N refused", c3, c3[0][4]))
    c4 = [line("V PD within 1 mm", s["V_pd_within_1mm"], c["V_pd_within_1mm"], "C >= S - 1.0 pt",
               c["V_pd_within_1mm"] >= s["V_pd_within_1mm"] - 0.010),
          line("V visible-pupil photos not measured", s["V_visible_not_measured"], c["V_visible_not_measured"],
               "C <= S + 0.5 pt", c["V_visible_not_measured"] <= s["V_visible_not_measured"] + 0.005),
          line("V hidden-pupil photos measured", s["V_hidden_measured"], c["V_hidden_measured"], "C <= max(5 %, S)",
               (c["V_hidden_measured"] or 0) <= max(0.05, s["V_hidden_measured"] or 0))]
    clauses.append(("4. V no worse", c4, all(x[4] for x in c4)))
    if timing:
        same = timing.get("_same_architecture", {})
        c5 = [line("%s run at 2 threads, ms%s" % (m, ", same architecture as S" if same.get(m) else ""),
                   timing[m][0], timing[m][1], "C <= 1.05 x S" + (" (passes by construction)" if same.get(m) else ""),
                   same.get(m) or timing[m][1] <= 1.05 * timing[m][0]) for m in sorted(timing) if not m.startswith("_")]
        clauses.append(("5. run time", c5, all(x[4] for x in c5)))
    return clauses


def verdict_text(name, s, c, clauses, complete, timing=None):
    def show(v):
        if isinstance(v, float) and abs(v) <= 1.5:
            return "%.4f" % v
        return "%.4g" % v if isinstance(v, float) else str(v)
    L = ["# Verdict: %s" % name, "", "Against the baseline S (the shipped models); figures from "
         "`python3 -m optisal_train.evaluate.yardstick rule` on the validation sets (R: held-out labelled "
         "portraits in glasses, every variant; N: portraits without glasses, as is; V: validation composites, "
         "as is). Shares are fractions (0.0123 = 1.23 %).", ""]
    L.append("| clause | figure | S | C | test | pass |")
    L.append("|---|---|---|---|---|---|")
    for title, lines, ok in clauses:
        for fig, sv, cv, test, good in lines:
            L.append("| %s | %s | %s | %s | %s | %s |" % (title, fig, show(sv), show(cv), test, "yes" if good else "no"))
        L.append("| **%s** | | | | | **%s** |" % (title, "pass" if ok else "fail"))
    ships = all(ok for _, _, ok in clauses) and complete
    L += ["", "Photos: R %d (%d photo-variants), N %d (held out %s; measured as is: S %s, C %s), V %d." % (
        c["R_photos"], c["R_photo_variants"], c["N_photos"], c["N_heldout_photos"], s["N_heldout_measured"],
        c["N_heldout_measured"], c["V_photos"]), ""]
    if not complete:
        L.append("Run time (clause 5) not measured: the verdict is incomplete.")
    elif timing.get("_how"):
        h = timing["_how"]
        L.append("Run times: the benchmark program's model runs with 2 threads on CPUs %s (%s), the folders "
                 "taking turns %d times, %d runs a turn; the figure is the lowest median of a turn (other work on "
                 "the machine only adds time). Medians of the turns, ms:" % (
                     h["cpus"], "cpuset cgroup" if h["cgroup"] else "affinity mask only", h["rounds"], h["samples"]))
        for who in h["turns"]:
            L.append("- %s: " % who + "; ".join("%s %s" % (m, " ".join("%.1f" % x for x in v))
                                                for m, v in sorted(h["turns"][who].items())))
        if h.get("baseline_again"):
            L.append("")
            L.append("The baseline's files timed again in the same turns: " + ", ".join(
                "%s %.2f ms against %.2f (%+.0f %%)" % (m, v, timing[m][0], 100 * (v / timing[m][0] - 1))
                for m, v in sorted(h["baseline_again"].items())) + ": what the machine's load alone moves.")
        L.append("")
    L.append("Verdict: **%s**." % ("ships" if ships else "does not ship" if complete or not all(
        ok for _, _, ok in clauses) else "incomplete"))
    return "\n".join(L) + "\n"


def reported_text(base, cand):
    """The figures the rule reports but does not decide on (web photos, test composites),
    of two `report` folders' figures, side by side."""
    L = ["## Reported, not deciding", "", "| set | figure | S | C |", "|---|---|---|---|"]
    for name, sb in base["sets"].items():
        sc = cand["sets"].get(name)
        if not sc or name.startswith("real portraits"):
            continue
        for sub in ["all"] + sorted(sb["subsets"]):
            fb = sb["all"] if sub == "all" else sb["subsets"][sub]
            fc = sc["all"] if sub == "all" else sc["subsets"].get(sub)
            if fc is None:
                continue
            title = name if sub == "all" else "%s, %s" % (name, sub)
            rows = [("measured as is", "%d of %d" % (fb["measured"]["as-is"], fb["photos"]),
                     "%d of %d" % (fc["measured"]["as-is"], fc["photos"])),
                    ("photo-variants measured", pct(fb["photo_variants_share"]), pct(fc["photo_variants_share"])),
                    ("PD spread median / p90", "%s / %s" % (pct(fb["spread"]["pd"]["median"], 2),
                                                             pct(fb["spread"]["pd"]["p90"], 2)),
                     "%s / %s" % (pct(fc["spread"]["pd"]["median"], 2), pct(fc["spread"]["pd"]["p90"], 2)))]
            if "truth" in fb:
                rows.append(("PD within 1 mm, as is", pct(fb["truth"]["pd_within_1mm"]), pct(fc["truth"]["pd_within_1mm"])))
                rows.append(("visible-pupil photos not measured", str(fb["truth"]["visible_not_measured"]),
                             str(fc["truth"]["visible_not_measured"])))
                rows.append(("hidden-pupil photos measured", str(fb["truth"]["hidden_measured"]),
                             str(fc["truth"]["hidden_measured"])))
            L += ["| %s | %s | %s | %s |" % (title, r[0], r[1], r[2]) for r in rows]
    return "\n".join(L) + "\n"


# ---------------------------------------------------------------- commands

def read_list(path):
    if not path:
        return None
    with open(path) as f:
        return {line.strip() for line in f if line.strip() and not line.startswith("#")}


def run_sets(args, sets):
    """sets: [(name, kind, photos, variants, sheet)]. Measures, summarises and writes."""
    os.makedirs(args.out, exist_ok=True)
    jobs = max(1, min(args.jobs, MAX_JOBS))
    tool = tool_for_models(args.models, jobs) if args.models else args.tool
    labels = read_labels(args.labels) if args.labels and os.path.exists(args.labels) else None
    splits = read_labels(args.refusal_splits) if args.refusal_splits and os.path.exists(args.refusal_splits) else None
    clear = read_list(getattr(args, "clear", None))
    figs = {"date": datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"), "tool": tool,
            "models": models_of(tool), "models_arg": args.models, "labels": args.labels if labels else None,
            "labels_sha256": sha256(args.labels)[:16] if labels else None,
            "labels_shown": paths.shown(args.labels) if labels else None,
            "labels_count": "%d of %d photos labelled" % (sum(r["labelled"] for r in labels.values()), len(labels))
            if labels else None,
            "refusal_splits": args.refusal_splits if splits else None,
            "variants": list(VARIANTS), "lens_size_of_unlabelled": [args.lens_width, args.lens_height],
            "command": " ".join(sys.argv), "sets": {}}
    if args.command == "report":
        figs["clear"] = sorted(clear or ())
        figs["reproduce"] = ("PYTHONPATH=training /usr/bin/python3 -m optisal_train.evaluate.yardstick report --out DIR "
                             "--insert README.md --card models/frame.md --card models/eyeball.md --docs docs")
    old = os.path.join(args.out, "figures.json")
    if args.reuse and os.path.exists(old):
        with open(old) as f:
            before = json.load(f).get("models", {})
        if any(before.get(m) != figs["models"][m] for m in ("frame.onnx", "eyeball.onnx")):
            print("yardstick: %s was measured with other models; measuring again" % args.out, file=sys.stderr)
            args.reuse = False
    for name, kind, photos, variants, sheet in sets:
        if not photos:
            print("yardstick: %s has no photos; left out" % name, file=sys.stderr)
            continue
        measure_set(tool, name, photos, variants, args.out, jobs, args.reuse, args.keep_variants)
        figs["sets"][name] = summarise(kind, photos, variants, {"photos": labels, "refusals": splits}.get(kind),
                                       clear if kind == "photos" else None)
        figs["sets"][name]["variants"] = list(variants)
        if sheet and args.sheet > 0 and len(variants) > 1:
            credit = sheet if isinstance(sheet, str) else None
            figs["sets"][name]["sheet"] = contact_sheet(tool, name, photos, args.out, jobs, args.sheet, credit=credit)
            if credit and getattr(args, "docs", None) and figs["sets"][name]["sheet"]:
                # a public-domain set: a small copy may go beside the README
                img = cv2.imread(figs["sets"][name]["sheet"])
                f = min(1.0, 640 / img.shape[1])
                img = cv2.resize(img, None, fx=f, fy=f, interpolation=cv2.INTER_AREA)
                os.makedirs(args.docs, exist_ok=True)
                cv2.imwrite(os.path.join(args.docs, "real_portraits_spread.jpg"), img, [cv2.IMWRITE_JPEG_QUALITY, 72])
    with open(os.path.join(args.out, "figures.json"), "w") as f:
        json.dump(figs, f, indent=1)
    text = tables(figs)
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text)
    for path, block in [(p, text) for p in args.insert] + [(p, CARD_HEAD + text) for p in args.card]:
        if not insert_table(path, block):
            print("yardstick: no real-photo markers in %s; left alone" % path, file=sys.stderr)
    print(text)
    return figs


PORTRAIT_CREDIT = "official Congressional portraits, US Government Printing Office (public domain)"


def default_labels(name):
    p = os.path.join(REPO, "training", "labels", name)
    return p if os.path.exists(p) else None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)

    def common(p):
        p.add_argument("--out", required=True, help="folder for the results (outside the repo)")
        p.add_argument("--tool", default=os.path.join(REPO, "build", "tools", "measure", "optisal-measure"),
                       help="the optisal-measure to run [build/tools/measure/optisal-measure of the repo]")
        p.add_argument("--models", help="measure with this folder's frame.onnx and eyeball.onnx (a second build "
                                        "of the tool under the cache; --tool is then unused)")
        p.add_argument("--jobs", type=int, default=MAX_JOBS, help="engines the tool runs at once, at most %d [%d]"
                       % (MAX_JOBS, MAX_JOBS))
        p.add_argument("--labels", default=default_labels("real_portraits.csv"),
                       help="hand-made labels (and split) of the portraits in glasses "
                            "[training/labels/real_portraits.csv]")
        p.add_argument("--refusal-splits", default=default_labels("noglasses_split.csv"),
                       help="photo,split of the portraits without glasses [training/labels/noglasses_split.csv]")
        p.add_argument("--lens-width", type=int, default=50, help="lens width given for photos without one [50]")
        p.add_argument("--lens-height", type=int, default=40, help="lens height given for photos without one [40]")
        p.add_argument("--sheet", type=int, default=8, help="photos on each contact sheet, 0 for none [8]")
        p.add_argument("--reuse", action="store_true", help="use the results already in --out where they fit")
        p.add_argument("--keep-variants", action="store_true", help="keep the variant files after measuring")
        p.add_argument("--insert", action="append", default=[], metavar="FILE",
                       help="also put the tables between the real-photo markers of this Markdown file")
        p.add_argument("--card", action="append", default=[], metavar="FILE",
                       help="the same into a model card, under a heading of their own")

    presets = {}
    for name, what, split, count in (("report", "the README's sets", "test", 500),
                                     ("rule", "the validation sets of the ship rule", "val", 800)):
        presets[name] = p = sub.add_parser(name, help=what, description=__doc__,
                                           formatter_class=argparse.RawDescriptionHelpFormatter)
        common(p)
        p.add_argument("--data", default=DATA, help="the shared data folder [DATA of optisal_train.paths]")
        p.add_argument("--manifest", default=os.path.join(CACHE, "composites", "main", "manifest.jsonl"),
                       help="the composite set [CACHE/composites/main/manifest.jsonl]")
        p.add_argument("--composites", type=int, default=count, help="%s composites to measure [%d]" % (split, count))
    p = presets["report"]
    p.add_argument("--clear", default=os.path.join(HERE, "clear_lens_web_photos.txt"),
                   help="file names of the web photos with clear lenses and visible pupils")
    p.add_argument("--docs", help="also write a small copy of the public-domain portraits' contact sheet here "
                                  "(real_portraits_spread.jpg)")
    p = sub.add_parser("measure", help="any sets", description=__doc__,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    common(p)
    p.add_argument("--photos", action="append", default=[], metavar="NAME=DIR", help="a folder of photos in glasses")
    p.add_argument("--refusals", action="append", default=[], metavar="NAME=DIR",
                   help="a folder of photos without glasses")
    p.add_argument("--composites", metavar="MANIFEST", help="a composite manifest")
    p.add_argument("--split", default="test", help="the composites' split ('all' for every row) [test]")
    p.add_argument("--skip", type=int, default=0, help="leave out the split's first N rows [0]")
    p.add_argument("--limit", type=int, default=0, help="measure only N rows [all]")
    p.add_argument("--clear", help="file names of photos with clear lenses, reported as a subset")
    p.add_argument("--variants", default=",".join(VARIANTS), help="variants to measure [all]")
    p = sub.add_parser("timing", help="both models' run times at 2 threads, baseline against candidate")
    p.add_argument("baseline", help="folder with the shipped frame.onnx and eyeball.onnx")
    p.add_argument("candidate", help="the candidate's folder (a model missing there is the repo's)")
    p.add_argument("--output", required=True, help="JSON for verdict --timing")
    p.add_argument("--cpus", default="2,3", help="the two CPUs to run on [2,3]")
    p.add_argument("--rounds", type=int, default=9, help="turns of each folder [9]")
    p.add_argument("--samples", type=int, default=15, help="timed runs per model and turn [15]")
    p = sub.add_parser("verdict", help="compare a candidate's rule folder with the baseline's")
    p.add_argument("baseline", help="`rule` --out folder of the shipped models")
    p.add_argument("candidate", help="`rule` --out folder of the candidate")
    p.add_argument("--name", help="the candidate's name [the candidate folder's]")
    p.add_argument("--timing", help="JSON {model: [S ms, C ms]} of both models' runs at 2 threads")
    p.add_argument("--reported", nargs=2, metavar=("BASE_REPORT", "CANDIDATE_REPORT"),
                   help="`report` folders of both, for the figures reported beside the verdict")
    p.add_argument("--note", action="append", default=[], help="a remark of the judge, written under the verdict")
    p.add_argument("--n-heldout", action="store_true",
                   help="count only the held-out portraits without glasses (the candidate trained on the others)")
    p.add_argument("--output", help="write the verdict here [standard output]")
    a = ap.parse_args(argv)

    if a.command == "timing":
        # the baseline twice: how far two runs of the same files lie apart here
        folders = [complete_models(m, os.path.join(CACHE, "yard", "timing-models", str(i)))
                   for i, m in enumerate((a.baseline, a.candidate, a.baseline))]
        t, held = model_run_times(folders, a.cpus, a.rounds, a.samples)
        res = {m: [min(t[folders[0]][m]), min(t[folders[1]][m])] for m in ("frame.onnx", "eyeball.onnx")}
        res["_same_architecture"] = {m: architecture(os.path.join(folders[0], m)) ==
                                     architecture(os.path.join(folders[1], m)) for m in ("frame.onnx", "eyeball.onnx")}
        res["_how"] = {"cpus": a.cpus, "cgroup": held, "rounds": a.rounds, "samples": a.samples,
                       "baseline": a.baseline, "candidate": a.candidate, "figure": "lowest median of a turn, ms",
                       "turns": {"baseline": t[folders[0]], "candidate": t[folders[1]],
                                 "baseline again": t[folders[2]]},
                       "baseline_again": {m: min(t[folders[2]][m]) for m in ("frame.onnx", "eyeball.onnx")}}
        with open(a.output, "w") as f:
            json.dump(res, f, indent=1)
        print(json.dumps(res, indent=1))
        return 0

    if a.command == "verdict":
        with open(os.path.join(a.baseline, "figures.json")) as f:
            sf = json.load(f)
        with open(os.path.join(a.candidate, "figures.json")) as f:
            cf = json.load(f)
        if sf.get("labels_sha256") != cf.get("labels_sha256"):
            sys.exit("yardstick: the two folders were judged against different labels (%s, %s): measure "
                     "again with the same --labels (--reuse keeps the measurements)"
                     % (sf.get("labels_sha256"), cf.get("labels_sha256")))
        s, c = rule_figures(sf), rule_figures(cf)
        timing = None
        if a.timing:
            with open(a.timing) as f:
                timing = json.load(f)
        clauses = verdict(s, c, timing, a.n_heldout)
        text = verdict_text(a.name or os.path.basename(os.path.normpath(a.candidate)), s, c, clauses, bool(timing),
                            timing)
        text += "\nModels (sha256, first 16 hex digits): S frame.onnx %s, eyeball.onnx %s; C frame.onnx %s, " \
                "eyeball.onnx %s. Labels %s (%s), the same for both.\n" % (
                    sf["models"]["frame.onnx"], sf["models"]["eyeball.onnx"], cf["models"]["frame.onnx"],
                    cf["models"]["eyeball.onnx"], cf.get("labels_shown"), cf.get("labels_count"))
        if a.note:
            text += "\n## Notes\n\n" + "\n".join("- " + n for n in a.note) + "\n"
        if a.reported:
            figs = []
            for d in a.reported:
                with open(os.path.join(d, "figures.json")) as f:
                    figs.append(json.load(f))
            text += "\n" + reported_text(*figs)
        if a.output:
            with open(a.output, "w") as f:
                f.write(text)
        print(text)
        return 0

    if a.jobs < 1:
        ap.error("--jobs takes a count of engines")
    if a.jobs > MAX_JOBS:
        print("yardstick: --jobs %d lowered to %d" % (a.jobs, MAX_JOBS), file=sys.stderr)
    lens = (a.lens_width, a.lens_height)
    if a.command == "report":
        rp = os.path.join(a.data, "real-portraits")
        sets = [("real portraits in glasses", "photos", folder_set(os.path.join(rp, "glasses"), lens), VARIANTS,
                 PORTRAIT_CREDIT),
                ("real portraits without glasses", "refusals", folder_set(os.path.join(rp, "noglasses"), lens),
                 VARIANTS, False),
                ("web photos in glasses", "photos", folder_set(os.path.join(a.data, "eval-glasses-photos"), lens),
                 VARIANTS, True),
                ("test composites", "composites", composite_set(a.manifest, "test", 0, a.composites), VARIANTS, True)]
    elif a.command == "rule":
        rp = os.path.join(a.data, "real-portraits")
        sets = [("R", "photos", folder_set(os.path.join(rp, "glasses"), lens), VARIANTS, False),
                ("N", "refusals", folder_set(os.path.join(rp, "noglasses"), lens), ("as-is",), False),
                ("V", "composites", composite_set(a.manifest, "val", 0, a.composites), ("as-is",), False)]
        a.clear = None
    else:
        variants = tuple(v.strip() for v in a.variants.split(",") if v.strip())
        bad = [v for v in variants if v not in VARIANTS]
        if bad or not variants:
            ap.error("--variants takes some of %s" % ",".join(VARIANTS))
        sets = []
        for kind, given in (("photos", a.photos), ("refusals", a.refusals)):
            for item in given:
                name, sep, path = item.partition("=")
                if not sep:
                    ap.error("--%s takes NAME=DIR" % kind)
                sets.append((name, kind, folder_set(path, lens), variants, True))
        if a.composites:
            sets.append(("composites %s" % a.split, "composites", composite_set(a.composites, a.split, a.skip, a.limit),
                         variants, True))
        if not sets:
            ap.error("nothing to measure: give --photos, --refusals or --composites")
    if not a.models and not os.path.exists(a.tool):
        sys.exit("yardstick: no tool at %s (build it: cmake --build build --target optisal-measure)" % a.tool)
    run_sets(a, sets)
    return 0


if __name__ == "__main__":
    sys.exit(main())
