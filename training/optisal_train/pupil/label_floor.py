"""How precise are the pupil labels the locator is measured against?

    /usr/bin/python3 -m optisal_train.pupil.label_floor

The composites inherit their pupils from the annotated faces, whose pupil points
are whole pixels. This prints, for the test composites, the size of one source
pixel in the composite's millimetres (the generator fixes the scale by the
chosen PD over the face's pupil distance in pixels), the error that the rounding
to whole pixels alone gives (uniform half a pixel on each axis, simulated), and,
as a second view of the clicking, the distance between each annotated pupil and
the centre of a circle fitted to the same template's iris ring (points 2-9 and
10-17) in the same millimetres."""
import math
import os

import numpy as np


from .. import paths
from ..manifest import read_manifest, set_manifest
from ..split import is_test_person
from .common import load_annotated_faces, read_tem


def circle_centre(pts):
    a = np.c_[2 * pts, np.ones(len(pts))]
    sol = np.linalg.lstsq(a, (pts ** 2).sum(1), rcond=None)[0]
    return sol[:2]


def main():
    faces = {f["image"]: f for f in load_annotated_faces()}
    mm_per_src_px = []
    for root in (paths.composite_set("main"), paths.composite_set("dev")):
        for r in read_manifest(set_manifest(root)):
            f = faces.get(r["face_image"])
            if r["split"] == "test" and is_test_person(r["person"]) and f is not None:
                mm_per_src_px.append(r["truth_mm"]["pd"] / f["ipd"])
    k = np.array(mm_per_src_px)
    rng = np.random.default_rng(0)
    d = np.hypot(*rng.uniform(-0.5, 0.5, (2, 200000))) * rng.choice(k, 200000)
    ring = []
    for f in faces.values():
        if not is_test_person(f["person"]) or not f["image"].startswith(("canada/", "neutral_front/")):
            continue
        pts = np.array(read_tem(os.path.join(paths.FACES, os.path.splitext(f["image"])[0] + ".tem")), np.float64)
        scale = 63.0 / f["ipd"]   # an adult's typical PD, for a size in mm
        for e, sl in ((0, slice(2, 10)), (1, slice(10, 18))):
            ring.append(math.hypot(*(np.array(f["pupils"][e]) - circle_centre(pts[sl]))) * scale)
    ring = np.array(ring)
    print("test composites: %d; one source pixel = %.3f mm (median; 5-95 %%: %.3f-%.3f)"
          % (len(k), np.median(k), *np.percentile(k, [5, 95])))
    print("rounding to whole source pixels alone: median %.3f mm, p95 %.3f mm, within 0.3 mm %.1f %%"
          % (np.median(d), np.percentile(d, 95), 100 * (d <= 0.3).mean()))
    print("annotated pupil vs iris-ring centre (%d test eyes): median %.2f mm, p95 %.2f mm"
          % (len(ring), np.median(ring), np.percentile(ring, 95)))


if __name__ == "__main__":
    main()
