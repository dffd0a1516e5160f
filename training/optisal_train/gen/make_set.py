"""Make a set of composites: images/<id>.jpg and manifest.jsonl in --out.

  /usr/bin/python3 -m optisal_train.gen.make_set --out CACHE/composites/main \
      --count 20000 --seed 1 --jobs 6

Deterministic from --seed (composite i uses the generator seeded with
(seed, i)); resumable (ids already in the manifest are skipped); images are
written under a temporary name and renamed before their manifest line is
appended, so readers of a partial manifest only see finished composites.
"""
import argparse
import json
import multiprocessing as mp
import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from . import compose
from . import exif
from . import faces
from . import sprites3d

# share of composites per split, by index modulo 20
SPLIT_OF_SLOT = ["test", "test", "val", "val"] + ["train"] * 16

_STATE = {}


def split_for_index(i):
    return SPLIT_OF_SLOT[i % len(SPLIT_OF_SLOT)]


def _init(use3d, share3d=0.22, require_done=True, real=False):
    cv2.setNumThreads(1)
    _STATE["real"] = real
    srcs = faces.load_sources()
    sp = faces.split_sources(srcs)
    by_person = {}
    for k, lst in sp.items():
        d = {}
        for s in lst:
            d.setdefault(s["person"], []).append(s)
        by_person[k] = [d[p] for p in sorted(d)]
    _STATE["by_person"] = by_person
    _STATE["pool"] = sprites3d.load_pool(require_done, sprites3d.sprite_dirs(real)) if use3d else []
    _STATE["share3d"] = share3d


def pick_source(rng, split):
    people = _STATE["by_person"][split]
    photos = people[int(rng.integers(len(people)))]
    return photos[int(rng.integers(len(photos)))]


def _mask_one(src):
    img = cv2.imread(os.path.join(faces.FACES_DIR, src["face_image"]), cv2.IMREAD_COLOR)
    compose.person_mask(img, src["face_image"], src["pupils"])
    return src["face_image"]


def prepare_masks(jobs):
    """Compute the cached person mattes once, before the composites need them."""
    cv2.setNumThreads(1)
    srcs = [s for s in faces.load_sources() if not os.path.exists(compose.mask_path(s["face_image"]))]
    if jobs <= 1:
        list(map(_mask_one, srcs))
    else:
        with mp.Pool(jobs) as pool:
            list(pool.imap_unordered(_mask_one, srcs))


def render(i, seed, quality_range):
    """Composite i of the set seeded with seed: (JPEG bytes, manifest record)."""
    cid = "%06d" % i
    split = split_for_index(i)
    rng = np.random.default_rng([seed, i])
    src = pick_source(rng, split)
    img, rec = compose.make_composite(src, rng, _STATE["pool"], share3d=_STATE.get("share3d", 0.22),
                                      real=_STATE.get("real", False))
    q = int(rng.integers(quality_range[0], quality_range[1] + 1))
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, q])
    if not ok:
        raise IOError("jpeg encode failed")
    full = dict(id=cid, split=split, image="images/%s.jpg" % cid, seed=int(seed), jpeg_quality=q)
    full.update(rec)
    data = buf.tobytes()
    if "pose" in rec:
        # the camera of a realistic composite, in its EXIF as a phone writes it
        size = (rec["width"], rec["height"])
        full["exif"] = exif.camera_tags(rec["pose"]["photo_focal_px"], size)
        data = exif.with_exif(data, exif.exif_block(full["exif"], size))
    return data, full


def make_one(args):
    i, seed, out_dir, quality_range = args
    data, full = render(i, seed, quality_range)
    path = os.path.join(out_dir, full["image"])
    tmp = path + ".tmp.%d.jpg" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
    return full


def done_ids(manifest):
    ids = set()
    if os.path.exists(manifest):
        with open(manifest) as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    ids.add(json.loads(line)["id"])
                except (ValueError, KeyError):
                    pass   # a torn last line from an interrupted run
    return ids


def drop_torn_tail(manifest):
    """Cut an unfinished last line left by an interrupted run."""
    if not os.path.exists(manifest):
        return
    with open(manifest, "rb+") as f:
        data = f.read()
        if data and not data.endswith(b"\n"):
            f.truncate(data.rfind(b"\n") + 1)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--no-3d", action="store_true", help="procedural frames only")
    ap.add_argument("--share-3d", type=float, default=0.22,
                    help="share of composites using the 3D-model sprites when they exist")
    ap.add_argument("--sprites-partial", action="store_true",
                    help="use the 3D sprites present even before the renderer has written DONE")
    ap.add_argument("--quality", type=int, nargs=2, default=[60, 95], help="JPEG quality range")
    ap.add_argument("--real", action="store_true",
                    help="realistic composites: frames in perspective with temples, prescription optics, "
                         "mirrored lights, a camera's processing, faces 150-2000 px wide")
    ap.add_argument("--split", choices=["train", "val", "test"],
                    help="only the composites of this split among the --count (the others are not made)")
    a = ap.parse_args(argv)
    os.makedirs(os.path.join(a.out, "images"), exist_ok=True)
    manifest = os.path.join(a.out, "manifest.jsonl")
    drop_torn_tail(manifest)
    have = done_ids(manifest)
    wanted = [i for i in range(a.count) if a.split is None or split_for_index(i) == a.split]
    todo = [i for i in wanted if "%06d" % i not in have]
    use3d = not a.no_3d and sprites3d.available(not a.sprites_partial, sprites3d.sprite_dirs(a.real))
    print("set %s: %d wanted, %d present, %d to make, 3D sprites: %s" %
          (a.out, len(wanted), len(have), len(todo), "yes" if use3d else "no"), flush=True)
    t0 = time.time()
    if todo:
        prepare_masks(a.jobs)
    n = 0
    tasks = [(i, a.seed, a.out, tuple(a.quality)) for i in todo]
    with open(manifest, "a") as mf:
        if a.jobs <= 1:
            _init(use3d, a.share_3d, not a.sprites_partial, a.real)
            it = map(make_one, tasks)
        else:
            pool = mp.Pool(a.jobs, initializer=_init, initargs=(use3d, a.share_3d, not a.sprites_partial, a.real))
            it = pool.imap_unordered(make_one, tasks, chunksize=4)
        for rec in it:
            mf.write(json.dumps(rec) + "\n")
            mf.flush()
            n += 1
            if n % 100 == 0 or n == len(todo):
                el = time.time() - t0
                print("%d/%d done, %.1f s, %.3f s per composite" % (n, len(todo), el, el / n), flush=True)
        if a.jobs > 1:
            pool.close()
            pool.join()
    if len(done_ids(manifest)) >= len(wanted):
        open(os.path.join(a.out, "DONE"), "w").close()
        print("complete: %s" % os.path.join(a.out, "DONE"), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
