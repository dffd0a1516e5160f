"""Compare two end-to-end runs of evaluate.py on the same photos, photo by photo.

    /usr/bin/python3 -m optisal_train.evaluate.compare --manifest MANIFEST BASE_OUT CANDIDATE_OUT [--entry image]

BASE_OUT and CANDIDATE_OUT are two --out folders of evaluate.py over the same rows
(for example the shipped models and a candidate). Prints, for the PD:
  * the share within 1 mm and the photos off by over 3 mm, for each run;
  * the visible-pupil photos that each run did not measure, and the photos with
    a pupil that cannot be seen that each run measured anyway;
  * the photos only one of the runs measured: how many, within 1 mm, over 3 mm;
  * over the photos both runs measured, the mean absolute error of each and the
    paired difference (candidate - base) with a bootstrap 95 % interval
    (photos resampled, --resamples times, seeded);
  * the photo whose absolute error grew the most.
A count over a threshold moves with single photos near it; the paired difference
measures the whole set and says how sure it is. --json writes the figures too.
"""
import argparse
import json
import os
import sys

import numpy as np

from ..manifest import read_manifest


def pd_errors(folder, entry, truth):
    """{photo: PD error in mm, or None when the run did not measure it}."""
    path = os.path.join(folder, "results-%s.jsonl" % entry)
    out = {}
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            if r["file"] not in truth:
                raise ValueError("%s: %s is not a photo of the manifest" % (path, r["file"]))
            out[r["file"]] = r["pd"] - truth[r["file"]]["pd"] if r["status"] == "ok" else None
    return out


def compare(base, cand, visible, resamples=2000, seed=0):
    """Figures of two runs {photo: error or None} over the same photos;
    visible: {photo: True when both pupils can be seen}."""
    if set(base) != set(cand):
        raise ValueError("the two runs measured different photos (%d and %d, %d in common)"
                         % (len(base), len(cand), len(set(base) & set(cand))))
    photos = sorted(base)
    both = [p for p in photos if base[p] is not None and cand[p] is not None]
    a = np.array([abs(base[p]) for p in both])
    b = np.array([abs(cand[p]) for p in both])

    def run(errs):
        vis = [p for p in photos if visible[p]]
        return {"within_1mm": sum(e is not None and abs(e) <= 1.0 for e in errs.values()) / len(errs),
                "over_3mm": sum(e is not None and abs(e) > 3.0 for e in errs.values()),
                "visible_not_measured": sum(errs[p] is None for p in vis), "visible": len(vis),
                "hidden_measured": sum(errs[p] is not None for p in photos if not visible[p])}

    def only(errs, other):
        e = [abs(errs[p]) for p in photos if errs[p] is not None and other[p] is None]
        return {"n": len(e), "within_1mm": sum(v <= 1.0 for v in e), "over_3mm": sum(v > 3.0 for v in e)}

    m = {"photos": len(photos), "both_measured": len(both), "base": run(base), "candidate": run(cand),
         "only_base": only(base, cand), "only_candidate": only(cand, base)}
    if both:
        d = b - a
        rng = np.random.default_rng(seed)
        means = d[rng.integers(0, len(d), (resamples, len(d)))].mean(1)
        k = int(np.argmax(d))
        m.update(mean_abs_base=float(a.mean()), mean_abs_candidate=float(b.mean()), mean_diff=float(d.mean()),
                 ci95=[float(np.percentile(means, 2.5)), float(np.percentile(means, 97.5))],
                 largest_growth=float(d[k]), largest_growth_photo=both[k])
    return m


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("base", help="evaluate.py --out folder of the reference run")
    ap.add_argument("candidate", help="evaluate.py --out folder of the run compared with it")
    ap.add_argument("--manifest", required=True, help="manifest.jsonl the two runs measured")
    ap.add_argument("--entry", choices=("image", "buffer"), default="image", help="which entry's results [image]")
    ap.add_argument("--resamples", type=int, default=2000, help="bootstrap resamples [2000]")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--json", help="also write the figures to this file")
    a = ap.parse_args()
    if a.resamples < 1:
        ap.error("--resamples must be at least 1")

    folder = os.path.dirname(os.path.abspath(a.manifest))
    truth, visible = {}, {}
    for r in read_manifest(a.manifest):
        p = os.path.join(folder, r["image"])
        truth[p], visible[p] = r["truth_mm"], all(r["pupil_visible"])
    try:
        m = compare(pd_errors(a.base, a.entry, truth), pd_errors(a.candidate, a.entry, truth), visible,
                    a.resamples, a.seed)
    except (OSError, ValueError) as e:
        sys.exit("compare: %s" % e)

    for name in ("base", "candidate"):
        r = m[name]
        print("%-9s PD within 1 mm %.1f %%, off by over 3 mm %d, visible-pupil photos not measured %d of %d, "
              "hidden-pupil photos measured %d of %d"
              % (name, 100 * r["within_1mm"], r["over_3mm"], r["visible_not_measured"], r["visible"],
                 r["hidden_measured"], m["photos"] - r["visible"]))
    for name in ("base", "candidate"):
        o = m["only_" + name]
        print("measured by the %s alone: %d photos, %d within 1 mm, %d off by over 3 mm"
              % (name, o["n"], o["within_1mm"], o["over_3mm"]))
    if m["both_measured"]:
        print("both measured %d of %d photos: mean |PD error| %.4f -> %.4f mm, difference %+.4f mm "
              "(95 %% interval %+.4f to %+.4f)" % (m["both_measured"], m["photos"], m["mean_abs_base"],
                                                   m["mean_abs_candidate"], m["mean_diff"], *m["ci95"]))
        print("largest growth of |PD error|: %+.2f mm (%s)" % (m["largest_growth"],
                                                             os.path.basename(m["largest_growth_photo"])))
    else:
        print("no photo measured by both runs")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(m, f, indent=1)


if __name__ == "__main__":
    main()
