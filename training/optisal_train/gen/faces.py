"""Face photos with annotated pupils, and their person-level split
(the rule itself is in optisal_train.split).

Sources live under DATA/faces (read only, optisal_train.paths):
  neutral_front/  London set, annotated (.tem and pupils_eyes.csv)
  smiling_front/  same people, no annotations; pupils located by smile_pupils.py
  canada/         Canada set, annotated
  lisa/           one CC0 person, annotated pupils only
"""
import csv
import json
import math
import os

from .. import paths
from ..split import is_test_person, person_of, validation_people

FACES_DIR = paths.FACES
CACHE_DIR = paths.GEN_CACHE
SMILE_PUPILS = os.path.join(CACHE_DIR, "smiling_pupils.json")

# Mean iris radius over pupil distance on the annotated London/Canada photos
# (median 0.090); used where a photo has no iris ring.
IRIS_PER_IPD = 0.090


def _float(v):
    return float(v) if v not in ("", None) else None


def load_sources(include_smiling=True):
    """All usable face photos: dicts with person, face_image, pupils, iris_r."""
    out = []
    with open(os.path.join(FACES_DIR, "pupils_eyes.csv"), newline="") as f:
        for row in csv.DictReader(f):
            pl = (float(row["pupil_imgleft_x"]), float(row["pupil_imgleft_y"]))
            pr = (float(row["pupil_imgright_x"]), float(row["pupil_imgright_y"]))
            ipd = math.hypot(pr[0] - pl[0], pr[1] - pl[1])
            rl, rr = _float(row["iris_r_imgleft"]), _float(row["iris_r_imgright"])
            if rl is None or rr is None:
                rl = rr = IRIS_PER_IPD * ipd
            out.append(dict(person=person_of(row["image"]), face_image=row["image"],
                            pupils=[list(pl), list(pr)], iris_r=[rl, rr],
                            width=int(row["width"]), height=int(row["height"])))
    if include_smiling and os.path.exists(SMILE_PUPILS):
        with open(SMILE_PUPILS) as f:
            for rec in json.load(f):
                out.append(dict(person=person_of(rec["face_image"]), face_image=rec["face_image"],
                                pupils=rec["pupils"], iris_r=rec["iris_r"],
                                width=rec["width"], height=rec["height"]))
    return out


def split_sources(sources):
    """{'train': [...], 'val': [...], 'test': [...]} with no person in two splits."""
    people = {s["person"] for s in sources}
    val = validation_people(people)
    splits = {"train": [], "val": [], "test": []}
    for s in sources:
        p = s["person"]
        key = "test" if is_test_person(p) else ("val" if p in val else "train")
        splits[key].append(s)
    for v in splits.values():
        v.sort(key=lambda s: s["face_image"])
    return splits
