#!/usr/bin/env -S /usr/bin/python3
"""The shipped models on the bundled sample turned by 180 degrees: a frame upside down is
no fitting photo, so the tool must refuse it as it refuses a photo without lenses (the
sample as it is is measured by the README's sample-output check).

    test_shipped_models.py --tool BIN --work DIR
"""
import argparse
import json
import os
import subprocess
import sys

import cv2

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    with open(os.path.join(REPO, "samples", "sample.json")) as f:
        truth = json.load(f)
    photo = cv2.imread(os.path.join(REPO, "samples", "sample.jpg"))
    failures = []
    for name, picture in (("turned", cv2.rotate(photo, cv2.ROTATE_180)),
                          ("turned-mirrored", cv2.flip(photo, 0))):
        path = os.path.join(a.work, name + ".png")
        cv2.imwrite(path, picture)
        run = subprocess.run([a.tool, path, "--lens-width", str(truth["A_mm"]), "--lens-height", str(truth["B_mm"]),
                              "--json"], stdout=subprocess.PIPE, text=True)
        rec = json.loads(run.stdout)
        if run.returncode != 1 or rec["status"] != "failed" or rec["reason"] != "fewer than two lenses":
            failures.append("%s: exit %d, %s" % (name, run.returncode, run.stdout.strip()))
    for f in failures:
        print("measured upside down:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
