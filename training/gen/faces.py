"""Face photos with annotated pupils, and the person-level split.

Sources live under /work/shared/data/faces (read only):
  neutral_front/  London set, annotated (.tem and pupils_eyes.csv)
  smiling_front/  same people, no annotations; pupils located by smile_pupils.py
  canada/         Canada set, annotated
  lisa/           one CC0 person, annotated pupils only
"""
import csv
import json
import math
import os

FACES_DIR = os.environ.get("KIVO_FACES_DIR", "/work/shared/data/faces")
CACHE_DIR = os.environ.get("KIVO_GEN_CACHE", "/work/cache/gen")
SMILE_PUPILS = os.path.join(CACHE_DIR, "smiling_pupils.json")

# Mean iris radius over pupil distance on the annotated London/Canada photos
# (median 0.090); used where a photo has no iris ring.
IRIS_PER_IPD = 0.090


def london_id(person):
    return int(person.split("/")[1]) if person.startswith("london/") else None


def is_test_person(person):
    if person.startswith("canada/"):
        return True
    fid = london_id(person)
    return fid is not None and fid % 5 == 0


def validation_people(all_people):
    """Ten London people among the training ones, spread over the id range."""
    train = sorted(p for p in all_people
                   if p.startswith("london/") and not is_test_person(p))
    return set(train[3::9][:10])


def person_of(rel):
    folder, name = rel.split("/", 1)
    stem = os.path.splitext(name)[0]
    if folder in ("neutral_front", "smiling_front"):
        return "london/" + stem[:3]
    if folder == "canada":
        return "canada/" + stem
    if folder == "lisa":
        return "lisa"
    raise ValueError("unknown face folder: " + rel)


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
