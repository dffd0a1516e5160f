"""Paired bootstrap over people: is a candidate's gain on the real photos more than luck?

Reads two yardstick output folders (`rule`, `report` or `measure`, same photos, same
variants), the baseline's and the candidate's, and for one set of labelled real photos
(one person a photo) works out per person:
  width   mean absolute lens box width error against the hand labels, % (as-is photo)
  pd      absolute error of the PD in lens widths against the labels, % of the labelled one
  spread  spread of the PD in lens widths over the variants, % (the yardstick's spread)
  pupil   mean pupil distance from the labelled pupil, in labelled lens widths, %
Then, resampling the people with replacement (seeded), the 90 % interval of the mean
gain, baseline minus candidate (a positive gain: the candidate is better). A person the
one side does not measure (no boxes, no PD, fewer than two variants) leaves the figures
that need it out on both sides, and is counted.

    python3 -m optisal_train.evaluate.bootstrap BASE_DIR CAND_DIR --set R \
        --labels training/labels/real_portraits.csv --split heldout [--json OUT]
"""
import argparse
import json
import os

import numpy as np

from .yardstick.figures import photo_spreads
from .yardstick.labels import label_errors, read_labels
from .yardstick.variants import VARIANTS

FIGURES = ("width", "pd", "spread", "pupil")


def read_set(folder, name, variants=VARIANTS):
    """{photo file name: {variant: record}} of one set of a yardstick folder: the tool's
    lines come photo by photo, each photo's variants in the yardstick's order."""
    with open(os.path.join(folder, name, "results.jsonl")) as f:
        recs = [json.loads(line) for line in f if line.strip()]
    if len(recs) % len(variants):
        raise ValueError("%s/%s: %d records are no whole number of photos of %d variants"
                         % (folder, name, len(recs), len(variants)))
    out = {}
    for i in range(0, len(recs), len(variants)):
        chunk = dict(zip(variants, recs[i:i + len(variants)]))
        out[os.path.basename(chunk["as-is"]["file"])] = chunk
    return out


def person_figures(records, lab):
    """The four figures of one labelled photo (None where it was not measured)."""
    e = label_errors(records.get("as-is"), lab)
    rec = records.get("as-is")
    true_pd = None
    if e["pd_lw"] is not None:
        true_pd = rec["pd"] / rec["lens_width"] - e["pd_lw"]
    s = photo_spreads(records)["pd"]
    return {"width": 100 * float(np.mean(np.abs(e["width_rel"]))) if len(e["width_rel"]) == 2 else None,
            "pd": 100 * abs(e["pd_lw"]) / true_pd if true_pd else None,
            "spread": 100 * s if s is not None else None,
            "pupil": 100 * float(np.mean(e["pupil_lw"])) if e["pupil_lw"] else None}


def paired(base, cand, resamples=10000, seed=0, level=0.90):
    """base, cand: per-person values (None: not measured), same people in the same order.
    Returns the figure's comparison: people used, means, gain (base - cand) and its interval."""
    pairs = [(b, c) for b, c in zip(base, cand) if b is not None and c is not None]
    n = len(pairs)
    out = {"people": n, "left_out": len(base) - n}
    if n == 0:
        return dict(out, base=None, cand=None, gain=None, low=None, high=None)
    b, c = np.array(pairs, float).T
    d = b - c
    rng = np.random.default_rng(seed)
    idx = rng.integers(0, n, size=(resamples, n))
    means = d[idx].mean(1)
    lo, hi = np.quantile(means, [(1 - level) / 2, 1 - (1 - level) / 2])
    return dict(out, base=float(b.mean()), cand=float(c.mean()), gain=float(d.mean()), low=float(lo),
                high=float(hi), base_median=float(np.median(b)), cand_median=float(np.median(c)))


def compare(base_dir, cand_dir, set_name, labels, split=None, resamples=10000, seed=0):
    base, cand = read_set(base_dir, set_name), read_set(cand_dir, set_name)
    people = sorted(p for p in base if p in cand and p in labels and labels[p]["labelled"]
                    and (split is None or labels[p]["split"] == split))
    fb = [person_figures(base[p], labels[p]) for p in people]
    fc = [person_figures(cand[p], labels[p]) for p in people]
    return {"set": set_name, "split": split, "people": people,
            "figures": {k: paired([x[k] for x in fb], [x[k] for x in fc], resamples, seed) for k in FIGURES},
            "per_person": {p: {"base": b, "cand": c} for p, b, c in zip(people, fb, fc)}}


def text(res):
    lines = ["%s%s: %d people; gain = baseline - candidate, 90 %% interval over people"
             % (res["set"], " (split %s)" % res["split"] if res["split"] else "", len(res["people"])),
             "| figure | people | baseline mean / median | candidate mean / median | gain | 90 % interval |",
             "|---|---|---|---|---|---|"]
    for k in FIGURES:
        f = res["figures"][k]
        if f["gain"] is None:
            lines.append("| %s | 0 | | | | |" % k)
            continue
        lines.append("| %s %% | %d%s | %.2f / %.2f | %.2f / %.2f | %+.2f | [%+.2f, %+.2f] |"
                     % (k, f["people"], " (%d left out)" % f["left_out"] if f["left_out"] else "", f["base"],
                        f["base_median"], f["cand"], f["cand_median"], f["gain"], f["low"], f["high"]))
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("base")
    ap.add_argument("cand")
    ap.add_argument("--set", default="R", help="the set's folder name in both [R]")
    ap.add_argument("--labels", required=True)
    ap.add_argument("--split", help="only the people of this label split")
    ap.add_argument("--resamples", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--json", help="also write the comparison here")
    a = ap.parse_args(argv)
    res = compare(a.base, a.cand, a.set, read_labels(a.labels), a.split, a.resamples, a.seed)
    print(text(res))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(res, f, indent=1)


if __name__ == "__main__":
    main()
