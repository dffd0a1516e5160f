"""End-to-end accuracy of KivoOptisal in millimetres, through the command-line measurer.

Runs `optisal-measure --json` over the photos of a composite manifest (both entries:
the image entry with the lens width and height, the pixel-buffer entry with the lens
width only), compares the five measurements with the composites' ground truth and
writes tables and pictures.

    /usr/bin/python3 -m optisal_train.evaluate.evaluate \\
        --manifest CACHE/composites/main/manifest.jsonl --split test \\
        --out CACHE/eval/main --jobs 3 [--docs docs]

Lens size given to the library: the composite's A_mm (width) and B_mm (height), whole
millimetres. Truth: `truth_mm` (pd, left_mono_pd, right_mono_pd = pd - left_mono_pd,
left_height, right_height); the one set of true heights serves both entries.

Writes into --out: results-image.jsonl and results-buffer.jsonl (the tool's lines),
annotated-image/ (the tool's pictures), summary.json, accuracy.md (all tables),
errors.png (histograms), pd_scatter.png, worst.jpg (contact sheet of the worst ten).
With --docs DIR it also copies accuracy.md and the two plots there (small files for the
README); the worst-case sheet shows altered photos of the face set and stays in --out.
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np

from .. import markdown, paths, sheet
from ..manifest import read_manifest
from . import tool as measurer

REPO = paths.REPO
QUANTITIES = [("pd", "PD"), ("left_mono_pd", "mono PD, image-left"), ("right_mono_pd", "mono PD, image-right"),
              ("left_height", "fitting height, image-left"), ("right_height", "fitting height, image-right")]
ENTRIES = ("image", "buffer")
ROLL_BINS = [(0, 1), (1, 3), (3, 6), (6, 10), (10, 90)]
SIZE_BINS = [(0, 800), (800, 1200), (1200, 1600), (1600, 2400), (2400, 100000)]


# ---------------------------------------------------------------- running the tool

def limit_cpus(n):
    """Runs this process and its children on at most n of the CPUs it may use."""
    try:
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) > n:
            os.sched_setaffinity(0, cpus[-n:])
    except (AttributeError, OSError):
        pass


def run_tool(tool, rows, folder, out, entry, jobs, annotate, extra=()):
    """Measures every row with one entry; answers the tool's JSON objects in row order
    and the seconds taken. extra: further options of the tool."""
    photos = [(os.path.join(folder, r["image"]), r["A_mm"], r["B_mm"]) for r in rows]
    lines, took = measurer.measure(tool, photos, out, "results-%s" % entry, jobs,
                                   (["--buffer"] if entry == "buffer" else []) + list(extra),
                                   os.path.join(out, "annotated-%s" % entry) if annotate else None)
    print("evaluate: %s entry: %d photos in %.0f s (%.2f s per photo with %d jobs)"
          % (entry, len(rows), took, took / max(1, len(rows)), jobs), file=sys.stderr)
    return lines, took


# ---------------------------------------------------------------- statistics

def stats(errors, n_total):
    """Absolute-error figures of the measured photos; shares over all photos (a photo
    that failed counts as outside every tolerance)."""
    a = np.abs(np.asarray(errors, float))
    out = {"n": int(n_total), "measured": int(a.size), "failed_share": 1 - a.size / n_total if n_total else 0.0}
    if a.size == 0:
        out.update(mae=None, median=None, p95=None, max=None, within_0_5=0.0, within_1_0=0.0, bias=None)
        return out
    out.update(mae=float(a.mean()), median=float(np.median(a)), p95=float(np.percentile(a, 95)), max=float(a.max()),
               within_0_5=float((a <= 0.5).sum() / n_total), within_1_0=float((a <= 1.0).sum() / n_total),
               bias=float(np.mean(errors)))
    return out


def errors_of(rows, results, key):
    """Signed errors (measured - true) of the photos that were measured."""
    return [m[key] - r["truth_mm"][key] for r, m in zip(rows, results) if m["status"] == "ok"]


def roll_bin(r):
    a = abs(r["roll_deg"])
    for lo, hi in ROLL_BINS:
        if lo <= a < hi:
            return "%g-%g deg" % (lo, hi) if hi < 90 else "%g+ deg" % lo
    return "?"


def size_bin(r):
    s = max(r["width"], r["height"])
    for lo, hi in SIZE_BINS:
        if lo <= s < hi:
            return "%d-%d px" % (lo, hi) if hi < 100000 else "%d+ px" % lo
    return "?"


def group_table(rows, res, keyfn, order=None):
    """Per group: photos, failures, the share within 1.0 mm of each quantity kind."""
    groups = {}
    for i, r in enumerate(rows):
        groups.setdefault(keyfn(r, i), []).append(i)
    names = order if order else sorted(groups)
    lines = []
    for g in names:
        if g not in groups:
            continue
        idx = groups[g]
        sub_rows = [rows[i] for i in idx]
        img = [res["image"][i] for i in idx]
        buf = [res["buffer"][i] for i in idx]
        n = len(idx)

        def within(results, keys):
            ok = 0
            for r, m in zip(sub_rows, results):
                if m["status"] == "ok" and all(abs(m[k] - r["truth_mm"][k]) <= 1.0 for k in keys):
                    ok += 1
            return ok / n

        pd_err = np.abs(errors_of(sub_rows, img, "pd"))
        lines.append([g, n, sum(m["status"] != "ok" for m in img) / n, within(img, ["pd"]),
                      within(img, ["left_mono_pd", "right_mono_pd"]), within(img, ["left_height", "right_height"]),
                      within(buf, ["left_height", "right_height"]), float(pd_err.mean()) if pd_err.size else None])
    return lines


# ---------------------------------------------------------------- where the error comes from

def decompose(rows, results):
    """Splits each PD and fitting-height error (image entry) into the part from the lens
    box size (the scale) and the part from the pupils, with rotation-free quantities so
    that levelled photos count too:
      PD = pupil distance px x A / box width px. True box width = A / mm_per_px.
        scale part = pd_true x (true width / measured width - 1)
        pupil part = (measured - true pupil distance px) x A / measured width
      height = (box bottom - pupil y) px x B / box height px. True box height = B / mm_per_px.
        box height part = height_true x (true height px / measured height px - 1)
        pupil-to-bottom part = (measured - true pupil-to-bottom px) x B / measured height px
    Each pair adds up to the error exactly."""
    out = {"pd_scale": [], "pd_pupil": [], "h_box": [], "h_pupil": [], "width_rel": [], "pupil_px_mm": []}
    for r, m in zip(rows, results):
        if m["status"] != "ok":
            continue
        t = r["truth_mm"]
        k = r["mm_per_px"]
        L, R = m["lenses"]
        w_m = (L["box"][2] + R["box"][2]) / 2
        w_t = r["A_mm"] / k
        (lx, ly), (rx, ry) = L["pupil"], R["pupil"]
        d_m = math.hypot(rx - lx, ry - ly)
        d_t = math.hypot(r["pupils"][1][0] - r["pupils"][0][0], r["pupils"][1][1] - r["pupils"][0][1])
        out["pd_scale"].append(t["pd"] * (w_t / w_m - 1))
        out["pd_pupil"].append((d_m - d_t) * r["A_mm"] / w_m)
        out["width_rel"].append(w_m / w_t - 1)
        for lens, key in ((L, "left_height"), (R, "right_height")):
            h_m = lens["box"][3]
            h_t = r["B_mm"] / k
            above_m = lens["box"][1] + h_m - lens["pupil"][1]
            above_t = t[key] / k
            out["h_box"].append(t[key] * (h_t / h_m - 1))
            out["h_pupil"].append((above_m - above_t) * r["B_mm"] / h_m)
        if not m["levelled"]:
            # Not levelled: the photo's own pixels, so the pupils compare directly.
            for lens, p in ((L, r["pupils"][0]), (R, r["pupils"][1])):
                out["pupil_px_mm"].append(math.hypot(lens["pupil"][0] - p[0], lens["pupil"][1] - p[1]) * k)
    return out


# ---------------------------------------------------------------- pictures

def plot_errors(rows, res, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, 3, figsize=(12, 6.4), dpi=80)
    panels = [(k, n, "image") for k, n in QUANTITIES] + [("heights", "fitting heights, pixel-buffer entry", "buffer")]
    lim = 3.0
    bins = np.linspace(-lim, lim, 61)
    for ax, (key, name, entry) in zip(axes.flat, panels):
        if key == "heights":
            e = errors_of(rows, res[entry], "left_height") + errors_of(rows, res[entry], "right_height")
        else:
            e = errors_of(rows, res[entry], key)
        e = np.asarray(e, float)
        out_of_range = int((np.abs(e) > lim).sum())
        ax.hist(np.clip(e, -lim, lim), bins=bins, color="#3b7dd8" if entry == "image" else "#d8893b")
        for x, style in ((0.5, ":"), (1.0, "--")):
            ax.axvline(x, color="#444", ls=style, lw=1)
            ax.axvline(-x, color="#444", ls=style, lw=1)
        a = np.abs(e)
        within = (a <= 1.0).mean() * 100 if a.size else 0
        ax.set_title("%s\nMAE %.2f mm, %.1f %% within 1 mm%s" % (
            name, a.mean() if a.size else float("nan"), within,
            ", %d beyond +-3" % out_of_range if out_of_range else ""), fontsize=10)
        ax.set_xlabel("measured - true (mm)", fontsize=9)
        ax.tick_params(labelsize=8)
    fig.suptitle("KivoOptisal errors on %d test composites (failed photos left out)" % len(rows), fontsize=12)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def plot_scatter(rows, res, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    t = np.array([r["truth_mm"]["pd"] for r, m in zip(rows, res["image"]) if m["status"] == "ok"])
    m = np.array([m["pd"] for m in res["image"] if m["status"] == "ok"])
    fig, ax = plt.subplots(figsize=(5.6, 5.2), dpi=80)
    if t.size:
        lo, hi = min(t.min(), m.min()) - 1, max(t.max(), m.max()) + 1
        ax.fill_between([lo, hi], [lo - 1, hi - 1], [lo + 1, hi + 1], color="#cfe3ff", label="within 1 mm")
        ax.plot([lo, hi], [lo, hi], color="#555", lw=1)
        inside = np.abs(m - t) <= 1.0
        ax.scatter(t[inside], m[inside], s=7, color="#2b6cc4", label="measured")
        ax.scatter(t[~inside], m[~inside], s=12, color="#d0421b", label="more than 1 mm off")
        ax.set_xlim(lo, hi)
        ax.set_ylim(lo, hi)
    ax.set_xlabel("true PD (mm)")
    ax.set_ylabel("measured PD (mm)")
    ax.set_title("PD on %d test composites" % len(rows))
    if t.size:
        ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def worst_cases(rows, res, n=10, max_failed=4):
    """Up to max_failed failures first, then the measured photos with the largest error
    of any of the five image-entry values."""
    failed = [i for i, m in enumerate(res["image"]) if m["status"] != "ok"]
    scored = []
    for i, (r, m) in enumerate(zip(rows, res["image"])):
        if m["status"] == "ok":
            scored.append((max(abs(m[k] - r["truth_mm"][k]) for k, _ in QUANTITIES), i))
    scored.sort(reverse=True)
    picks = failed[:max_failed]
    picks += [i for _, i in scored[: n - len(picks)]]
    return picks


def frame_crop(img, rec, tile, side, above, below):
    """The region of a picture around both lens boxes of a record (boxes in the photo's
    pixels, the picture possibly scaled: sheet.crop_around); the picture itself when the
    record has no boxes."""
    if not rec or not rec.get("lenses") or rec.get("width", 0) <= 0:
        return img
    k = img.shape[1] / rec["width"]
    return sheet.crop_around(img, [[v * k for v in lens["box"]] for lens in rec["lenses"]], tile, side, above, below)


def contact_sheet(rows, res, picks, path, tile=(560, 360), cols=2):
    import cv2
    tiles = []
    for i in picks:
        r, m = rows[i], res["image"][i]
        img = cv2.imread(m["annotated"]) if m.get("annotated") else None
        if img is not None and m["lenses"]:
            # Around the frame, with room for the labels above and below it.
            img = frame_crop(img, m, tile, side=0.95, above=1.3, below=1.2)
        t = r["truth_mm"]
        line1 = "%s  %s, roll %+.1f deg, %dx%d, lens %dx%d" % (
            r["id"], r["family"], r["roll_deg"], r["width"], r["height"], r["A_mm"], r["B_mm"])
        if m["status"] == "ok":
            e = [m[k] - t[k] for k, _ in QUANTITIES]
            line2 = "error mm: PD %+.2f  mono %+.2f %+.2f  height %+.2f %+.2f" % tuple(e)
        else:
            line2 = "not measured: %s" % m["reason"]
        line3 = "true: PD %.1f  mono %.1f %.1f  height %.1f %.1f" % tuple(t[k] for k, _ in QUANTITIES)
        tiles.append(sheet.captioned(sheet.fit(img, tile, fill=30), [line1, line2, line3], 58, origin=(8, 17),
                                     scale=0.47, colours=((30, 30, 30), (20, 40, 190), (30, 30, 30))))
    sheet.save(path, sheet.grid(tiles, cols), quality=85)


# ---------------------------------------------------------------- report

def fmt(v, pct=False):
    if v is None:
        return "-"
    return "%.1f %%" % (100 * v) if pct else "%.2f" % v


def report(rows, res, summary, groups, parts, args):
    L = []
    n = len(rows)
    L.append("| quantity | entry | MAE mm | median mm | 95th pct mm | max mm | within 0.5 mm | within 1.0 mm |")
    L.append("|---|---|---|---|---|---|---|---|")
    for key, name in QUANTITIES:
        for entry in ENTRIES:
            if entry == "buffer" and "height" not in key:
                continue  # the same scale and pupils as the image entry: the same figures
            s = summary[entry][key]
            L.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                name, entry if "height" in key else "both", fmt(s["mae"]), fmt(s["median"]), fmt(s["p95"]),
                fmt(s["max"]), fmt(s["within_0_5"], True), fmt(s["within_1_0"], True)))
    L.append("| photos not measured | image | | | | | | %s of %d |" % (fmt(summary["image"]["failed_share"], True), n))
    L.append("| photos not measured | buffer | | | | | | %s of %d |" % (fmt(summary["buffer"]["failed_share"], True), n))
    headline = "\n".join(L)

    D = ["# KivoOptisal accuracy on the test composites", ""]
    D.append("Set: `%s`, split `%s`: %d composites of people never used for training "
             "(every Canada person and the London people whose face id is a multiple of 5). "
             "Lens size given: the composite's A and B in whole mm. Shares count a photo that "
             "failed as outside the tolerance; MAE, median, 95th percentile and max are over the "
             "measured photos. Image entry: heights scaled by lens height B over the lens box "
             "height; pixel-buffer entry: heights scaled by the width-based scale." % (
                 args.manifest_label, args.split, n))
    D.append("")
    D.append("Models: %s" % args.models_label)
    D.append("")
    D.append(headline)
    D.append("")
    D.append("Signed mean error (bias), image entry: " + ", ".join(
        "%s %+.2f mm" % (name, summary["image"][k]["bias"]) for k, name in QUANTITIES
        if summary["image"][k]["bias"] is not None) + ".")
    D.append("")
    tgt = summary["targets"]
    D.append("Targets (PD and both monocular PDs within 1.0 mm on >= 95 %, both heights within "
             "1.0 mm on >= 95 %, at most 1 % failures): " + ", ".join(
                 "%s %s" % (k, "met" if v else "not met") for k, v in tgt.items()) + ".")
    D.append("")
    D.append("## Where the error comes from (image entry, measured photos)")
    D.append("")
    D.append("Each PD error splits exactly into a part from the lens box width (the mm-per-pixel "
             "scale) and a part from the pupil distance in pixels; each height error into a part "
             "from the lens box height and a part from the pupil's distance above the box bottom.")
    D.append("")
    D.append("| part | mean abs mm | 95th pct abs mm |")
    D.append("|---|---|---|")
    for key, name in (("pd_scale", "PD: lens box width (scale)"), ("pd_pupil", "PD: pupil distance"),
                      ("h_box", "height: lens box height"), ("h_pupil", "height: pupil above box bottom")):
        a = np.abs(parts[key])
        if a.size:
            D.append("| %s | %.2f | %.2f |" % (name, a.mean(), np.percentile(a, 95)))
    w = np.abs(parts["width_rel"])
    if w.size:
        D.append("")
        D.append("Lens box width against the true width: median %.2f %%, 95th percentile %.2f %% off." % (
            100 * np.median(w), 100 * np.percentile(w, 95)))
    p = np.asarray(parts["pupil_px_mm"])
    if p.size:
        D.append("Pupil position (photos not levelled, %d pupils): median %.2f mm, 95th percentile %.2f mm "
                 "from the true pupil." % (p.size, np.median(p), np.percentile(p, 95)))
    D.append("")
    D.append("## By group")
    D.append("")
    D.append("Shares within 1.0 mm (a failed photo counts as outside); mono and height columns "
             "need both eyes within 1.0 mm.")
    for title, rows_ in groups:
        D.append("")
        D.append("### " + title)
        D.append("")
        D.append("| group | photos | not measured | PD | both mono PDs | both heights (image) | "
                 "both heights (buffer) | PD MAE mm |")
        D.append("|---|---|---|---|---|---|---|---|")
        for g in rows_:
            D.append("| %s | %d | %s | %s | %s | %s | %s | %s |" % (
                g[0], g[1], fmt(g[2], True), fmt(g[3], True), fmt(g[4], True), fmt(g[5], True), fmt(g[6], True),
                fmt(g[7])))
    D.append("")
    D.append("## Reproduce")
    D.append("")
    D.append("```sh\n%s\n```" % args.command)
    D.append("")
    return headline, "\n".join(D) + "\n"


# the README's summary block (optisal_train.markdown); the full tables go to docs/accuracy.md
BLOCK = "accuracy summary"


def summary_table(summary, models):
    """The README's short table: each quantity's error through the image entry (the
    fitting heights through both), the photos not measured and the targets."""
    L = ["%d test composites, models %s; errors in mm against the rendered truth." % (summary["n"], models), "",
         "| quantity | MAE mm | 95th pct mm | within 1 mm |", "|---|---|---|---|"]
    for key, name in QUANTITIES:
        for entry in ENTRIES:
            if entry == "buffer" and "height" not in key:
                continue  # the same scale and pupils as the image entry: the same figures
            s = summary[entry][key]
            label = name + (", %s entry" % entry if "height" in key else "")
            L.append("| %s | %s | %s | %s |" % (label, fmt(s["mae"]), fmt(s["p95"]), fmt(s["within_1_0"], True)))
    L.append("| photos not measured | | | %s |" % fmt(summary["image"]["failed_share"], True))
    L += ["", "Targets (within 1 mm on 95 %%, at most 1 %% not measured): %s." % ", ".join(
        "%s %s" % (k, "met" if v else "**not met**") for k, v in summary["targets"].items())]
    return "\n".join(L) + "\n"


def update_readme(path, summary, args):
    """Puts the short table between the accuracy-summary markers of a Markdown file (nothing else)."""
    if not markdown.replace_block(path, BLOCK, summary_table(summary, args.models_label.replace("`models/` at ", ""))):
        print("evaluate: no accuracy-summary markers in %s; left alone" % path, file=sys.stderr)


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--manifest", required=True, help="manifest.jsonl of a composite set")
    ap.add_argument("--split", default="test", help="split to measure [test]; 'all' for every row")
    ap.add_argument("--tool", default=os.path.join(REPO, "build/tools/measure/optisal-measure"))
    ap.add_argument("--out", required=True, help="folder for the results (outside the repo)")
    ap.add_argument("--jobs", type=int, default=3, help="engines and CPUs to use [3]")
    ap.add_argument("--limit", type=int, default=0, help="measure only the first N photos [all]")
    ap.add_argument("--skip", type=int, default=0,
                    help="leave out the split's first N photos (then --limit counts from there) [0]")
    ap.add_argument("--docs", help="also copy the tables and pictures into this folder")
    ap.add_argument("--reuse", action="store_true", help="use the results already in --out")
    ap.add_argument("--readme", help="replace the short table between the accuracy-summary markers of this README")
    args = ap.parse_args(argv)
    if args.skip < 0 or args.limit < 0:
        ap.error("--skip and --limit take a count of photos")
    return args


def selected_rows(args):
    """The manifest's rows of --split, after --skip and --limit."""
    rows = read_manifest(args.manifest)
    if args.split != "all":
        rows = [r for r in rows if r["split"] == args.split]
    rows = rows[args.skip:]
    if args.limit:
        rows = rows[: args.limit]
    return rows


def measure_all(args, rows, folder):
    """({entry: results}, {entry: seconds or None}): every row through both entries
    of the measurer (or the results of an earlier run, with --reuse)."""
    res, took = {}, {}
    for entry in ENTRIES:
        path = os.path.join(args.out, "results-%s.jsonl" % entry)
        if args.reuse and os.path.exists(path):
            with open(path) as f:
                res[entry] = [json.loads(line) for line in f]
            took[entry] = None
        else:
            res[entry], took[entry] = run_tool(args.tool, rows, folder, args.out, entry, args.jobs,
                                               annotate=(entry == "image"))
    return res, took


def summarise(rows, res, took):
    """The figures of both entries, their failures and whether the targets are met."""
    summary = {"n": len(rows), "seconds": took}
    for entry in ENTRIES:
        summary[entry] = {k: stats(errors_of(rows, res[entry], k), len(rows)) for k, _ in QUANTITIES}
        summary[entry]["failed_share"] = sum(m["status"] != "ok" for m in res[entry]) / len(rows)
        reasons = {}
        for m in res[entry]:
            if m["status"] != "ok":
                reasons[m["reason"]] = reasons.get(m["reason"], 0) + 1
        summary[entry]["failures"] = reasons
    im = summary["image"]
    summary["targets"] = {
        "PD": im["pd"]["within_1_0"] >= 0.95,
        "mono PDs": min(im["left_mono_pd"]["within_1_0"], im["right_mono_pd"]["within_1_0"]) >= 0.95,
        "heights (image entry)": min(im["left_height"]["within_1_0"], im["right_height"]["within_1_0"]) >= 0.95,
        "heights (buffer entry)": min(summary["buffer"]["left_height"]["within_1_0"],
                                      summary["buffer"]["right_height"]["within_1_0"]) >= 0.95,
        "failures": im["failed_share"] <= 0.01 and summary["buffer"]["failed_share"] <= 0.01,
    }
    return summary


def grouped_tables(rows, res):
    """(title, table) of the image entry's figures by frame, rim, roll, levelling, size and tint."""
    levelled = lambda r, i: ("levelled" if res["image"][i].get("levelled") else
                             "not levelled" if res["image"][i].get("levelled") is False else "no lens pair")
    return [
        ("By frame family", group_table(rows, res, lambda r, i: r["family"])),
        ("By rim", group_table(rows, res, lambda r, i: r["rim"])),
        ("By head roll |roll|", group_table(rows, res, lambda r, i: roll_bin(r),
                                             order=[roll_bin({"roll_deg": lo}) for lo, _ in ROLL_BINS])),
        ("Levelled by the engine", group_table(rows, res, levelled)),
        ("By photo size (longer side)", group_table(rows, res, lambda r, i: size_bin(r),
                                                     order=[size_bin({"width": lo, "height": 0})
                                                            for lo, _ in SIZE_BINS])),
        ("By tint", group_table(rows, res, lambda r, i: "sunglass" if "sun" in str(r.get("tint")) else
                                "tinted" if r.get("tint") not in (None, "none") else "clear")),
    ]


def models_label():
    """The models measured as the report names them: their last commit, or the folder."""
    try:
        # the model files, not their cards: editing a card changes nothing measured
        files = "models/*.onnx"
        rev = subprocess.run(["git", "-C", REPO, "log", "-1", "--format=%h %cs", "--", files],
                             capture_output=True, text=True).stdout.strip()
        # the files measured are not that commit's when they have uncommitted changes
        if rev and subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--", files],
                                  capture_output=True, text=True).stdout.strip():
            rev += " with uncommitted changes"
    except OSError:
        rev = ""
    return "`models/` at %s" % rev if rev else "`%s`" % os.path.join(REPO, "models")


def write_results(args, rows, res, summary, text):
    """summary.json, accuracy.md, the plots and the worst cases into --out; with --docs
    the tables and plots into the docs too."""
    with open(os.path.join(args.out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    with open(os.path.join(args.out, "accuracy.md"), "w") as f:
        f.write(text)
    plot_errors(rows, res, os.path.join(args.out, "errors.png"))
    plot_scatter(rows, res, os.path.join(args.out, "pd_scatter.png"))
    picks = worst_cases(rows, res)
    contact_sheet(rows, res, picks, os.path.join(args.out, "worst.jpg"))
    with open(os.path.join(args.out, "worst.txt"), "w") as f:
        for i in picks:
            f.write("%s %s\n" % (rows[i]["id"], res["image"][i].get("annotated")))
    if args.docs:
        os.makedirs(args.docs, exist_ok=True)
        shutil.copy(os.path.join(args.out, "accuracy.md"), os.path.join(args.docs, "accuracy.md"))
        # worst.jpg shows (altered) photos of the face set, which stay out of the repo
        for name, target in (("errors.png", "accuracy_errors.png"), ("pd_scatter.png", "accuracy_pd_scatter.png")):
            shutil.copy(os.path.join(args.out, name), os.path.join(args.docs, target))


def main():
    args = parse_args()
    folder = os.path.dirname(os.path.abspath(args.manifest))
    rows = selected_rows(args)
    if not rows:
        sys.exit("evaluate: no %s rows in %s" % (args.split, args.manifest))
    os.makedirs(args.out, exist_ok=True)
    limit_cpus(args.jobs)

    res, took = measure_all(args, rows, folder)
    summary = summarise(rows, res, took)
    groups = grouped_tables(rows, res)
    parts = decompose(rows, res["image"])
    summary["error_parts_mean_abs_mm"] = {k: float(np.mean(np.abs(v))) if len(v) else None for k, v in parts.items()}

    args.models_label = models_label()
    args.manifest_label = paths.shown(args.manifest)
    args.command = "training/evaluate.sh   # = " + " ".join(
        ["/usr/bin/python3", "-m", "optisal_train.evaluate.evaluate", "--manifest", args.manifest_label,
         "--split", args.split, "--out", paths.shown(args.out), "--jobs", str(args.jobs)]
        + (["--docs", args.docs] if args.docs else []))
    headline, text = report(rows, res, summary, groups, parts, args)
    write_results(args, rows, res, summary, text)
    if args.readme:
        update_readme(args.readme, summary, args)
    print(headline)
    print()
    print("targets: " + ", ".join("%s %s" % (k, "met" if v else "NOT met") for k, v in summary["targets"].items()))
    print("failures: image %s, buffer %s" % (summary["image"]["failures"], summary["buffer"]["failures"]))
    print("error parts (mean abs mm): " + ", ".join("%s %.3f" % (k, v) for k, v in
                                                     summary["error_parts_mean_abs_mm"].items() if v is not None))


if __name__ == "__main__":
    main()
