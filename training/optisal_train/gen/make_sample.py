"""Make the bundled sample photo samples/sample.jpg with its truth samples/sample.json.

The face is a test-split London person (never a training image); the photo is
an altered version of it with a rendered full-rim frame, nearly level, 1280x960.

  /usr/bin/python3 -m optisal_train.gen.make_sample --out samples
"""
import argparse
import json
import os

import cv2
import numpy as np

from ..split import is_test_person
from . import compose, faces

CREDIT = ("DeBruine, L. M. & Jones, B. C. (2017). Face Research Lab London Set. figshare, "
          "doi:10.6084/m9.figshare.5047666.v5, CC BY 4.0")


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="samples")
    ap.add_argument("--face", default="neutral_front/010_03.jpg")
    ap.add_argument("--seed", type=int, default=4)
    ap.add_argument("--quality", type=int, default=90)
    a = ap.parse_args(argv)
    src = [s for s in faces.load_sources(include_smiling=False) if s["face_image"] == a.face]
    if not src:
        raise SystemExit("no annotated face " + a.face)
    src = src[0]
    if not is_test_person(src["person"]):
        raise SystemExit("the sample must come from a test-split person, not " + src["person"])
    rng = np.random.default_rng(a.seed)
    force = dict(family="rounded_rect", material="acetate_thick", finish="black", tint="none",
                 size=(1280, 960), roll=0.6, ipd_px=230.0, mid=(640.0, 400.0), clean=True,
                 magnification=1.0)
    img, rec = compose.make_composite(src, rng, [], force)
    os.makedirs(a.out, exist_ok=True)
    cv2.imwrite(os.path.join(a.out, "sample.jpg"), img, [cv2.IMWRITE_JPEG_QUALITY, a.quality])
    t = rec["truth_mm"]
    out = dict(image="sample.jpg", width=rec["width"], height=rec["height"],
               A_mm=rec["A_mm"], B_mm=rec["B_mm"], bridge_mm=rec["bridge_mm"],
               pd=t["pd"], left_mono_pd=t["left_mono_pd"], right_mono_pd=t["right_mono_pd"],
               right_mono_pd_geometric=t["right_mono_pd_geometric"],
               left_height=t["left_height"], right_height=t["right_height"],
               lens_boxes=rec["lens_boxes"], pupils=rec["pupils"], iris_radius_px=rec["iris_radius_px"],
               roll_deg=rec["roll_deg"], mm_per_px=rec["mm_per_px"],
               family=rec["family"], material=rec["material"], finish=rec["finish"],
               source_face=rec["face_image"], person=rec["person"], credit=CREDIT,
               note="altered version of the credited photo: a spectacle frame was rendered onto it")
    with open(os.path.join(a.out, "sample.json"), "w") as f:
        json.dump(out, f, indent=1)
    print("wrote %s (%d bytes)" % (os.path.join(a.out, "sample.jpg"),
                                   os.path.getsize(os.path.join(a.out, "sample.jpg"))))
    print(json.dumps({k: out[k] for k in ("A_mm", "B_mm", "pd", "left_mono_pd", "right_mono_pd",
                                          "left_height", "right_height", "roll_deg")}))


if __name__ == "__main__":
    main()
