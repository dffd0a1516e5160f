"""Writes a manifest of the annotated glasses-free studio photos of one side of the
person split, so that photo_set.py can make them photo-like (turned, stretched, small,
side-lit, cluttered) and the detector can be measured on faces without glasses away
from the studio: every pair found on them is a false measurement.

    /usr/bin/python3 -m optisal_train.evaluate.bare_set --split val --out CACHE/composites/bare_val
    /usr/bin/python3 -m optisal_train.evaluate.photo_set --split val --stretch 1.3 --turn 35 \\
        --manifest CACHE/composites/bare_val/manifest.jsonl --out CACHE/composites/barephoto_val
    /usr/bin/python3 -m optisal_train.detector.eval_library bare --manifest \\
        CACHE/composites/barephoto_val/manifest.jsonl --model models/frame.onnx --probe build/training/probe/optisal-probe

--split val takes the training and validation people (the detector saw their glasses-free
photos as negatives, so it flatters it), --split test the test people.
"""
import argparse
import csv
import json
import os

from .. import paths
from ..split import is_test_person, person_of


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--split", choices=["val", "test"], required=True)
    ap.add_argument("--out", required=True, help="folder for manifest.jsonl (the photos stay where they are)")
    a = ap.parse_args()
    rows = []
    with open(os.path.join(paths.FACES, "pupils_eyes.csv")) as fh:
        for r in csv.DictReader(fh):
            person = person_of(r["image"])
            if is_test_person(person) != (a.split == "test"):
                continue
            iris = [float(r[k]) for k in ("iris_r_imgleft", "iris_r_imgright") if r[k]]
            rows.append(dict(id="bare%03d" % len(rows), split=a.split, image=os.path.join(paths.FACES, r["image"]),
                             person=person, iris_radius_px=iris or [20.0],
                             pupils=[[float(r["pupil_imgleft_x"]), float(r["pupil_imgleft_y"])],
                                     [float(r["pupil_imgright_x"]), float(r["pupil_imgright_y"])]]))
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "manifest.jsonl"), "w") as f:
        for r in rows:
            f.write(json.dumps(r) + "\n")
    print("%d glasses-free photos (%s people) into %s" % (len(rows), a.split, a.out))


if __name__ == "__main__":
    main()
