"""Recompute the pupil visibility of existing composites without rewriting them.

  /usr/bin/python3 -m optisal_train.gen.relabel --set CACHE/composites/main --jobs 4

Composites are deterministic from (seed, index), so each one with a sunglass
tint is made again in memory; its JPEG must equal the stored file byte for byte
(otherwise the generator changed since the set was made, and the set is left
as it is). Then the manifest's pupil_visible and pupil_transmission are
replaced with the regenerated ones, the manifest is rewritten atomically and
the file RELABELLED marks the set as done.
Composites without a dark tint keep their labels: a tint that lets more than 0.3
of the light through never hides a pupil, so the rule gives them the same answer.

  /usr/bin/python3 -m optisal_train.gen.relabel --set CACHE/composites/main --retint --jobs 4

--retint is for sets made before sunglass tints were seen through twice (the
camera gets the square of a sunglass lens's transmission from the eye behind
it): each sunglass-tinted composite is made again with the present generator
and its JPEG is replaced (written under a temporary name, then renamed), its
labels with it; every record gets the tint_light field, and the file RETINTED
marks the set as done. Everything but the tint is drawn as before, so the
rest of each image and its geometry are unchanged."""
import argparse
import json
import multiprocessing as mp
import os


import numpy as np  # noqa: E402

from . import compose
from . import make_set


def dark(rec):
    return float(np.mean(compose.TINTS[rec["tint"]][0])) <= 0.3


GEOMETRY = ("width", "height", "person", "face_image", "tint", "mm_per_px", "lens_boxes", "pupils", "jpeg_quality")


def redo(args):
    rec, folder, quality_range, retint = args
    data, new = make_set.render(int(rec["id"]), rec["seed"], quality_range)
    path = os.path.join(folder, rec["image"])
    if retint:
        # the same draw: everything but the light through the lens must come out as stored
        same = all(new[k] == rec[k] for k in GEOMETRY)
        if same:
            tmp = path + ".tmp.%d.jpg" % os.getpid()
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, path)
    else:
        with open(path, "rb") as f:
            same = new["jpeg_quality"] == rec["jpeg_quality"] and f.read() == data
    return rec["id"], same, new["pupil_visible"], new["pupil_transmission"]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--set", required=True, help="composite folder with manifest.jsonl")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--quality", type=int, nargs=2, default=[60, 95], help="the set's JPEG quality range")
    ap.add_argument("--ids", nargs="*", help="only these ids (for a look); the manifest is not rewritten")
    ap.add_argument("--no-3d", action="store_true", help="the set was made with make_set.py --no-3d")
    ap.add_argument("--retint", action="store_true",
                    help="make the sunglass-tinted composites again and replace their images")
    a = ap.parse_args(argv)
    if a.retint and a.ids:
        ap.error("--retint rewrites the set: it takes no --ids")
    man = os.path.join(a.set, "manifest.jsonl")
    rows = [json.loads(line) for line in open(man) if line.strip()]
    todo = [r for r in rows if dark(r) and (not a.ids or r["id"] in a.ids)]
    print("%d of %d composites have a dark tint" % (len(todo), len(rows)), flush=True)
    with mp.Pool(a.jobs, initializer=make_set._init, initargs=(not a.no_3d,)) as pool:
        out = {cid: (same, vis, tr) for cid, same, vis, tr in
               pool.imap_unordered(redo, [(r, a.set, tuple(a.quality), a.retint) for r in todo], chunksize=4)}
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
        # with --retint the images of the others are already replaced: their labels are
        # still written below, so the manifest matches the images either way
        msg = "the generator no longer makes these composites: %s ..." % ", ".join(sorted(bad)[:5])
        if not a.retint:
            raise SystemExit(msg)
    if a.retint:
        for r in rows:
            r["tint_light"] = [float(t) for t in np.array(compose.TINTS[r["tint"]][0], np.float32)]
    if a.ids:
        return
    tmp = man + ".tmp"
    with open(tmp, "w") as f:
        for r in rows:
            f.write(json.dumps(r) + "\n")
    os.replace(tmp, man)
    if a.retint and bad:
        raise SystemExit(msg)
    open(os.path.join(a.set, "RETINTED" if a.retint else "RELABELLED"), "w").close()


if __name__ == "__main__":
    main()
