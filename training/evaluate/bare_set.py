#!/usr/bin/env -S /usr/bin/python3
"""Writes a manifest of the annotated glasses-free studio photos of one side of the
person split, so that photo_set.py can make them photo-like (turned, stretched, small,
side-lit, cluttered) and the detector can be measured on faces without glasses away
from the studio: every pair found on them is a false measurement.

    /usr/bin/python3 training/evaluate/bare_set.py --split val --out /work/cache/composites/bare_val
    /usr/bin/python3 training/evaluate/photo_set.py --split val --stretch 1.3 --turn 35 \\
        --manifest /work/cache/composites/bare_val/manifest.jsonl --out /work/cache/composites/barephoto_val
    /usr/bin/python3 training/detector/eval_library.py bare --manifest \\
        /work/cache/composites/barephoto_val/manifest.jsonl --model models/frame.onnx --probe build/tools/optisal-probe

--split val takes the training and validation people (the detector saw their glasses-free
photos as negatives, so it flatters it), --split test the test people.
"""
import argparse
import csv
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "detector"))
from common import FACES_DIR, is_test_person  # noqa: E402


def person_of(image):
    """The person of a pupils_eyes.csv image path, as the composites' manifests name it."""
    name = os.path.basename(image)
    if image.startswith("lisa"):
        return "lisa"
    if image.startswith("canada"):
        return "canada/" + os.path.splitext(name)[0]
    return "london/" + name[:3]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--split", choices=["val", "test"], required=True)
    ap.add_argument("--out", required=True, help="folder for manifest.jsonl (the photos stay where they are)")
    a = ap.parse_args()
    rows = []
    with open(os.path.join(FACES_DIR, "pupils_eyes.csv")) as fh:
        for r in csv.DictReader(fh):
            person = person_of(r["image"])
            if is_test_person(person) != (a.split == "test"):
                continue
            iris = [float(r[k]) for k in ("iris_r_imgleft", "iris_r_imgright") if r[k]]
            rows.append(dict(id="bare%03d" % len(rows), split=a.split, image=os.path.join(FACES_DIR, r["image"]),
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
