"""Locate the pupils in the unannotated smiling London photos.

Each smiling photo is aligned to its annotated neutral twin (same person, same
session) with a similarity fitted to ORB features of the upper face, which a
smile hardly moves; each pupil is then refined by matching the twin's eye patch
(normalised cross-correlation, sub-pixel peak).  Photos whose match is weak or
whose refinement moves far from the aligned guess are left out.

  /usr/bin/python3 -m optisal_train.gen.smile_pupils      # writes CACHE/gen/smiling_pupils.json
"""
import json
import os

import cv2
import numpy as np

from . import faces

MIN_SCORE = 0.75


def _subpixel(res, loc):
    x, y = loc
    dx = dy = 0.0
    if 0 < x < res.shape[1] - 1:
        l, c, r = res[y, x - 1], res[y, x], res[y, x + 1]
        d = l - 2 * c + r
        dx = 0.5 * (l - r) / d if d != 0 else 0.0
    if 0 < y < res.shape[0] - 1:
        u, c, b = res[y - 1, x], res[y, x], res[y + 1, x]
        d = u - 2 * c + b
        dy = 0.5 * (u - b) / d if d != 0 else 0.0
    return x + float(np.clip(dx, -1, 1)), y + float(np.clip(dy, -1, 1))


def align(neutral, smiling, pupils, ipd):
    """2x3 similarity mapping neutral pixels to smiling pixels."""
    g1 = cv2.cvtColor(neutral, cv2.COLOR_BGR2GRAY)
    g2 = cv2.cvtColor(smiling, cv2.COLOR_BGR2GRAY)
    mask = np.zeros_like(g1)
    cx, cy = pupils.mean(0)
    cv2.rectangle(mask, (int(cx - 1.6 * ipd), int(cy - 1.6 * ipd)), (int(cx + 1.6 * ipd), int(cy + 0.55 * ipd)), 255, -1)
    orb = cv2.ORB_create(4000)
    k1, d1 = orb.detectAndCompute(g1, mask)
    k2, d2 = orb.detectAndCompute(g2, None)
    if d1 is None or d2 is None:
        return None
    bf = cv2.BFMatcher(cv2.NORM_HAMMING, crossCheck=True)
    m = bf.match(d1, d2)
    if len(m) < 20:
        return None
    p1 = np.float32([k1[x.queryIdx].pt for x in m])
    p2 = np.float32([k2[x.trainIdx].pt for x in m])
    M, inl = cv2.estimateAffinePartial2D(p1, p2, method=cv2.RANSAC, ransacReprojThreshold=3.0, maxIters=5000)
    if M is None or inl.sum() < 15:
        return None
    return M


def locate(neutral, smiling, pupils, iris_r):
    pupils = np.asarray(pupils, np.float64)
    ipd = float(np.hypot(*(pupils[1] - pupils[0])))
    M = align(neutral, smiling, pupils, ipd)
    if M is None:
        return None, "no alignment"
    scale = float(np.hypot(M[0, 0], M[1, 0]))
    warped = cv2.warpAffine(neutral, M, (smiling.shape[1], smiling.shape[0]), flags=cv2.INTER_LINEAR)
    guess = pupils @ M[:, :2].T + M[:, 2]
    out, scores = [], []
    for k in range(2):
        r = iris_r[k] * scale
        hw, hh = int(2.6 * r), int(1.6 * r)
        gx, gy = guess[k]
        tpl = warped[int(gy) - hh:int(gy) + hh + 1, int(gx) - hw:int(gx) + hw + 1]
        sr = int(0.12 * ipd * scale) + 2
        win = smiling[int(gy) - hh - sr:int(gy) + hh + sr + 1, int(gx) - hw - sr:int(gx) + hw + sr + 1]
        if tpl.size == 0 or win.shape[0] <= tpl.shape[0] or win.shape[1] <= tpl.shape[1]:
            return None, "eye at the border"
        res = cv2.matchTemplate(win, tpl, cv2.TM_CCOEFF_NORMED)
        _, best, _, loc = cv2.minMaxLoc(res)
        sx, sy = _subpixel(res, loc)
        dx, dy = sx - sr, sy - sr
        out.append([float(gx + dx), float(gy + dy)])
        scores.append(float(best))
        if best < MIN_SCORE:
            return None, "weak match %.2f" % best
        if np.hypot(dx, dy) > 0.1 * ipd * scale:
            return None, "refinement moved %.1f px" % np.hypot(dx, dy)
    return dict(pupils=out, iris_r=[float(iris_r[0] * scale), float(iris_r[1] * scale)], scale=scale,
                scores=scores), "ok"


def main():
    srcs = {s["face_image"]: s for s in faces.load_sources(include_smiling=False)}
    out = []
    sm_dir = os.path.join(faces.FACES_DIR, "smiling_front")
    for name in sorted(os.listdir(sm_dir)):
        if not name.endswith(".jpg"):
            continue
        fid = name[:3]
        neu = "neutral_front/%s_03.jpg" % fid
        if neu not in srcs:
            print(name, "no neutral twin")
            continue
        s = srcs[neu]
        n_img = cv2.imread(os.path.join(faces.FACES_DIR, neu))
        s_img = cv2.imread(os.path.join(sm_dir, name))
        rec, why = locate(n_img, s_img, s["pupils"], s["iris_r"])
        print(name, why, "" if rec is None else ["%.2f" % v for v in rec["scores"]])
        if rec is None:
            continue
        rec.update(face_image="smiling_front/" + name, width=s_img.shape[1], height=s_img.shape[0],
                   twin=neu)
        out.append(rec)
    os.makedirs(faces.CACHE_DIR, exist_ok=True)
    tmp = faces.SMILE_PUPILS + ".tmp"
    with open(tmp, "w") as f:
        json.dump(out, f, indent=1)
    os.replace(tmp, faces.SMILE_PUPILS)
    print("located %d smiling photos -> %s" % (len(out), faces.SMILE_PUPILS))


if __name__ == "__main__":
    main()
