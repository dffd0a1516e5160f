#!/usr/bin/env -S /usr/bin/python3
"""Recompute the pupil visibility of existing composites without rewriting them.

  /usr/bin/python3 training/gen/relabel.py --set /work/cache/composites/main --jobs 4

Composites are deterministic from (seed, index), so each one with a sunglass
tint is made again in memory; its JPEG must equal the stored file byte for byte
(otherwise the generator changed since the set was made, and the set is left
as it is). Then the manifest's pupil_visible and pupil_transmission are
replaced with the regenerated ones, the manifest is rewritten atomically and
the file RELABELLED marks the set as done.
Composites without a dark tint keep their labels: a tint of more than 0.3
transmission never hides a pupil, so the rule gives them the same answer."""
import argparse
import json
import multiprocessing as mp
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import compose  # noqa: E402
import make_set  # noqa: E402


def dark(rec):
    return float(np.mean(compose.TINTS[rec["tint"]][0])) <= 0.3


def redo(args):
    rec, folder, quality_range = args
    data, new = make_set.render(int(rec["id"]), rec["seed"], quality_range)
    with open(os.path.join(folder, rec["image"]), "rb") as f:
        same = new["jpeg_quality"] == rec["jpeg_quality"] and f.read() == data
    return rec["id"], same, new["pupil_visible"], new["pupil_transmission"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--set", required=True, help="composite folder with manifest.jsonl")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--quality", type=int, nargs=2, default=[60, 95], help="the set's JPEG quality range")
    ap.add_argument("--ids", nargs="*", help="only these ids (for a look); the manifest is not rewritten")
    a = ap.parse_args()
    man = os.path.join(a.set, "manifest.jsonl")
    rows = [json.loads(line) for line in open(man) if line.strip()]
    todo = [r for r in rows if dark(r) and (not a.ids or r["id"] in a.ids)]
    print("%d of %d composites have a dark tint" % (len(todo), len(rows)), flush=True)
    with mp.Pool(a.jobs, initializer=make_set._init, initargs=(True,)) as pool:
        out = {cid: (same, vis, tr) for cid, same, vis, tr in
               pool.imap_unordered(redo, [(r, a.set, tuple(a.quality)) for r in todo], chunksize=4)}
    bad = [cid for cid, (same, _, _) in out.items() if not same]
    changed = 0
    for r in rows:
        if r["id"] in out:
            _, vis, tr = out[r["id"]]
            changed += sum(int(x != y) for x, y in zip(vis, r["pupil_visible"]))
            if a.ids:
                print(r["id"], r["tint"], "visible", r["pupil_visible"], "->", vis, "transmission",
                      [round(t, 3) for t in tr])
            r["pupil_visible"], r["pupil_transmission"] = vis, tr
    print("regenerated %d, differing from the stored image %d, pupil labels changed %d"
          % (len(out), len(bad), changed), flush=True)
    if bad:
        raise SystemExit("the generator no longer makes these composites: %s ..." % ", ".join(sorted(bad)[:5]))
    if a.ids:
        return
    tmp = man + ".tmp"
    with open(tmp, "w") as f:
        for r in rows:
            f.write(json.dumps(r) + "\n")
    os.replace(tmp, man)
    open(os.path.join(a.set, "RELABELLED"), "w").close()


if __name__ == "__main__":
    main()
