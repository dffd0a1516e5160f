"""Decode and letterbox composites once into a uint8 memmap cache.

Layout of a cache folder (default CACHE/det/<name>/):
  images.u8    memmap of shape [capacity, 640, 640, 3], RGB, letterboxed exactly
               like the library (sparse file: only written slots use disk)
  index.jsonl  one line per cached slot, written after its pixels are flushed:
               {"slot", "id", "split", "person", "family", "boxes" [[x1,y1,x2,y2]
               x2 in input pixels], "outlines" [2 x 64 x [x, y] in input pixels]}

Only train/val composites of training people are cached. With --follow the
builder keeps polling the manifest until the generator's DONE file exists.
"""
import argparse
import json
import os
import time

import cv2
import numpy as np

from .. import paths
from ..manifest import read_manifest
from .common import INPUT, letterbox_bgr, negative_faces, usable_for_training

cv2.setNumThreads(1)


class Cache:
    def __init__(self, folder, capacity=None, writable=False):
        self.folder = folder
        self.index_path = os.path.join(folder, "index.jsonl")
        self.img_path = os.path.join(folder, "images.u8")
        meta_path = os.path.join(folder, "meta.json")
        if writable:
            os.makedirs(folder, exist_ok=True)
            if not os.path.exists(meta_path):
                with open(meta_path, "w") as fh:
                    json.dump({"capacity": capacity, "size": INPUT}, fh)
        with open(meta_path) as fh:
            self.capacity = json.load(fh)["capacity"]
        shape = (self.capacity, INPUT, INPUT, 3)
        if writable and not os.path.exists(self.img_path):
            with open(self.img_path, "wb") as fh:
                fh.truncate(int(np.prod(shape)))
        self.images = np.memmap(self.img_path, dtype=np.uint8, mode="r+" if writable else "r", shape=shape)
        self.records = self.read_index()

    def read_index(self):
        recs = []
        if os.path.exists(self.index_path):
            with open(self.index_path) as fh:
                for line in fh:
                    if line.endswith("\n"):
                        recs.append(json.loads(line))
        return recs

    def refresh(self):
        self.records = self.read_index()
        return self.records

    def append(self, img, rec):
        slot = len(self.records)
        if slot >= self.capacity:
            return False
        self.images[slot] = img
        self.images.flush()
        rec = dict(rec, slot=slot)
        with open(self.index_path, "a") as fh:
            fh.write(json.dumps(rec) + "\n")
        self.records.append(rec)
        return True


def composite_record(rec, geom):
    sx, sy, left, top = geom
    boxes = []
    for (x, y, w, h) in rec["lens_boxes"]:
        boxes.append([x * sx + left, y * sy + top, (x + w) * sx + left, (y + h) * sy + top])
    outlines = [[[round(px * sx + left, 3), round(py * sy + top, 3)] for px, py in poly]
                for poly in rec["lens_outlines"]]
    return {"id": rec["id"], "split": rec["split"], "person": rec["person"],
            "family": rec.get("family", ""), "boxes": boxes, "outlines": outlines,
            "width": rec["width"], "height": rec["height"], "photo_boxes": rec["lens_boxes"]}


def build_composites(manifest, cache, follow, poll):
    root = os.path.dirname(os.path.abspath(manifest))
    done_ids = {r["id"] for r in cache.records}
    while True:
        finished = os.path.exists(os.path.join(root, "DONE"))
        rows = read_manifest(manifest, missing_ok=True)
        added = 0
        for rec in rows:
            if rec["id"] in done_ids or not usable_for_training(rec):
                continue
            img = cv2.imread(os.path.join(root, rec["image"]), cv2.IMREAD_COLOR)
            if img is None:
                continue  # not fully written yet; retried on the next poll
            lb, geom = letterbox_bgr(img)
            if not cache.append(lb, composite_record(rec, geom)):
                print("cache full at %d" % cache.capacity, flush=True)
                return
            done_ids.add(rec["id"])
            added += 1
        print("%s cached %d (+%d)" % (time.strftime("%H:%M:%S"), len(cache.records), added), flush=True)
        if not follow or (finished and added == 0):
            return
        time.sleep(poll)


def build_negatives(cache):
    have = {r["id"] for r in cache.records}
    for person, path in negative_faces():
        rid = "neg:" + os.path.relpath(path, paths.FACES)
        if rid in have:
            continue
        img = cv2.imread(path, cv2.IMREAD_COLOR)
        lb, _ = letterbox_bgr(img)
        # lisa's photos are few: keep them in training; one London person in ten to validation
        split = "val" if person.startswith("london") and int(person[-3:]) % 10 == 1 else "train"
        cache.append(lb, {"id": rid, "split": split, "person": person, "family": "none",
                          "boxes": [], "outlines": [],
                          "width": img.shape[1], "height": img.shape[0], "photo_boxes": []})
    print("negatives cached %d" % len(cache.records), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--manifest", help="composite manifest.jsonl (omit with --negatives)")
    ap.add_argument("--negatives", action="store_true", help="cache the glasses-free training faces")
    ap.add_argument("--out", required=True, help="cache folder")
    ap.add_argument("--capacity", type=int, default=20000)
    ap.add_argument("--follow", action="store_true")
    ap.add_argument("--poll", type=float, default=30.0)
    a = ap.parse_args()
    cache = Cache(a.out, capacity=a.capacity, writable=True)
    if a.negatives:
        build_negatives(cache)
    else:
        build_composites(a.manifest, cache, a.follow, a.poll)


if __name__ == "__main__":
    main()
