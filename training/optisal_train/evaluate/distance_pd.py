"""The camera distance that optisal-measure estimates from a realistic composite's EXIF,
against the generator's own, and the distance-PD error that follows from it.

    /usr/bin/python3 -m optisal_train.evaluate.distance_pd \\
        --manifest CACHE/distance/real_test/manifest.jsonl --split test \\
        --out CACHE/distance/eval --jobs 3 [--docs docs]

Runs `optisal-measure --json --camera-distance auto` (image entry, lens A_mm x B_mm) over
the composites of the split that carry a pose (the realistic sets made with EXIF). For
each measured photo:

- the camera distance's error: the tool's (lens width over its box width in pixels,
  times the focal length from FocalLengthIn35mmFilm and the photo's diagonal) against
  the pose's camera_mm (the camera to the frame's centre), in per cent;
- the distance-PD error that follows from it: the distance PD at the estimated distance
  minus the one at the generator's distance, both from the tool's photo PD, with the
  eyes' centres of rotation 27 mm behind the frame (a distance PD P is seen as
  P d / (d + R), so the correction is photo PD x (d + R) / d).

The composites' pupils are points 12-16 mm behind the lenses, not eyes turned towards
the camera from their centres of rotation, so the generator's truth_mm PD is not a
distance PD: it is shown only for the photo PD's own error.

Writes --out/results.jsonl (the tool's lines), --out/summary.json and
--out/distance_pd.md (tables); with --docs DIR also DIR/distance-pd-composites.md.
"""
import argparse
import json
import os
import shutil
import sys

import numpy as np

from .. import paths
from ..manifest import read_manifest
from .evaluate import limit_cpus, run_tool

REPO = paths.REPO
ROTATION_DEPTH_MM = 27.0
NATIVE = {"phone": 4 / 3, "camera": 3 / 2}
YAW_BINS = [(0, 3), (3, 8), (8, 16)]


def sensor_kind(rec):
    return "phone" if rec["exif"]["sensor_mm"][0] < 10 else "camera"


def native_aspect(rec):
    """The photo has its sensor's own aspect (the 35 mm figure's diagonal is its own)."""
    aspect = max(rec["width"], rec["height"]) / min(rec["width"], rec["height"])
    return abs(aspect - NATIVE[sensor_kind(rec)]) < 0.02


def distance_pd(photo_pd, d):
    return photo_pd * (d + ROTATION_DEPTH_MM) / d


def rows_of(pairs):
    """Per measured composite with an EXIF distance: the figures of the tables."""
    out = []
    for rec, m in pairs:
        if m["status"] != "ok" or m.get("camera_distance") is None:
            continue
        true_d, est_d = rec["pose"]["camera_mm"], m["camera_distance"]
        out.append(dict(
            id=rec["id"], kind=sensor_kind(rec), native=native_aspect(rec), yaw=abs(rec["pose"]["yaw_deg"]),
            true_d=true_d, est_d=est_d, rel=100.0 * (est_d - true_d) / true_d,
            dpd=distance_pd(m["pd"], est_d) - distance_pd(m["pd"], true_d),
            correction=distance_pd(m["pd"], true_d) - m["pd"],
            photo_err=m["pd"] - rec["truth_mm"]["pd"]))
    return out


def stats(rows):
    if not rows:
        return dict(n=0)
    rel = np.array([r["rel"] for r in rows])
    dpd = np.array([r["dpd"] for r in rows])
    return dict(n=len(rows), rel_median=float(np.median(rel)), rel_abs_median=float(np.median(np.abs(rel))),
                rel_abs_p90=float(np.percentile(np.abs(rel), 90)),
                dpd_median=float(np.median(dpd)), dpd_abs_median=float(np.median(np.abs(dpd))),
                dpd_abs_p90=float(np.percentile(np.abs(dpd), 90)), dpd_abs_max=float(np.abs(dpd).max()),
                within_1mm=float(np.mean(np.abs(dpd) <= 1.0)))


def groups(rows):
    yield "all", rows
    for kind in ("phone", "camera"):
        for native in (True, False):
            yield ("%s, %s aspect" % (kind, "sensor's own" if native else "other")), \
                [r for r in rows if r["kind"] == kind and r["native"] == native]
    for lo, hi in YAW_BINS:
        yield "yaw %d-%d deg" % (lo, hi), [r for r in rows if lo <= r["yaw"] < hi]
    for lo, hi in ((0, 500), (500, 1000), (1000, 3001)):
        yield "camera %d-%d mm" % (lo, hi), [r for r in rows if lo <= r["true_d"] < hi]


def table(summary):
    lines = ["| composites | n | distance error, median | abs. median | abs. p90 | distance-PD error, median (mm) "
             "| abs. median | abs. p90 | abs. max | within 1 mm |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for name, s in summary["groups"].items():
        if not s["n"]:
            continue
        lines.append("| %s | %d | %+.1f %% | %.1f %% | %.1f %% | %+.2f | %.2f | %.2f | %.2f | %.0f %% |" % (
            name, s["n"], s["rel_median"], s["rel_abs_median"], s["rel_abs_p90"], s["dpd_median"],
            s["dpd_abs_median"], s["dpd_abs_p90"], s["dpd_abs_max"], 100 * s["within_1mm"]))
    return "\n".join(lines) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--split", default="test")
    ap.add_argument("--out", required=True)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--tool", default=os.path.join(REPO, "build/tools/measure/optisal-measure"))
    ap.add_argument("--docs")
    a = ap.parse_args(argv)
    limit_cpus(a.jobs)
    os.makedirs(a.out, exist_ok=True)
    folder = os.path.dirname(os.path.abspath(a.manifest))
    recs = [r for r in read_manifest(a.manifest) if r["split"] == a.split and "exif" in r]
    if not recs:
        sys.exit("distance_pd: no composites of split %s with EXIF in %s" % (a.split, a.manifest))
    measured, _ = run_tool(a.tool, recs, folder, a.out, "image", a.jobs, False, ["--camera-distance", "auto"])
    shutil.move(os.path.join(a.out, "results-image.jsonl"), os.path.join(a.out, "results.jsonl"))
    rows = rows_of(zip(recs, measured))
    ok = [m for m in measured if m["status"] == "ok"]
    photo_err = np.array([r["photo_err"] for r in rows])
    correction = np.array([r["correction"] for r in rows])
    summary = dict(manifest=paths.shown(a.manifest), split=a.split, composites=len(recs), measured=len(ok),
                   with_distance=len(rows), rotation_depth_mm=ROTATION_DEPTH_MM,
                   photo_pd_error_median=float(np.median(photo_err)) if rows else None,
                   correction_median=float(np.median(correction)) if rows else None,
                   groups={name: stats(g) for name, g in groups(rows)})
    with open(os.path.join(a.out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    text = ("Set %s, split %s: %d composites, %d measured, %d with a camera distance from EXIF. Distance "
            "error: the estimate against the generator's camera_mm; distance-PD error: the distance PD at "
            "the estimated distance minus the one at the generator's (R = %.0f mm). The correction itself "
            "(distance PD minus photo PD at the generator's distance) has a median of %.2f mm; the photo "
            "PD's own error against the truth a median of %+.2f mm.\n\n" % (
                summary["manifest"], a.split, len(recs), len(ok), len(rows), ROTATION_DEPTH_MM,
                summary["correction_median"], summary["photo_pd_error_median"])) + table(summary)
    with open(os.path.join(a.out, "distance_pd.md"), "w") as f:
        f.write(text)
    if a.docs:
        with open(os.path.join(a.docs, "distance-pd-composites.md"), "w") as f:
            f.write("<!-- written by training/optisal_train/evaluate/distance_pd.py -->\n" + text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
