#!/usr/bin/env -S /usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/ (small files only).

    /usr/bin/python3 fuzz/make_corpus.py FIXTURE_DIR

FIXTURE_DIR holds the models of tests/fixtures/make_models.py (e.g. build/tests/fixtures).
"""
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def buffer_seed(width, height, reference, pixels):
    return struct.pack("<HHf", width - 1, height - 1, reference) + bytes(pixels)


def lens_row(left_y_byte, right_y_byte):
    """One 640-pixel BGR row; every row of the photo repeats it. The photo is 640 x 40, so the
    letterbox copies it unscaled to rows 300..339 and det_fuzz reads columns 316..319 of
    photo row 20: red = the first box, green = the second, blue of 319 = the third box's
    confidence (0: dropped). Both lenses hold probe pixels with the peak in the middle."""
    row = np.full((640, 3), 90, np.uint8)
    row[100:180] = (129, 64, 64)
    row[220:300] = (129, 64, 64)
    #               x1  y1           w   h
    red = [59, left_y_byte, 64, 24]
    green = [103, right_y_byte, 64, 24]
    for i in range(4):
        row[316 + i] = (0, green[i], red[i])
    return row.reshape(-1)


def main():
    fixtures = sys.argv[1]
    buf = os.path.join(HERE, "corpus", "buffer")
    mod = os.path.join(HERE, "corpus", "model")
    os.makedirs(buf, exist_ok=True)
    os.makedirs(mod, exist_ok=True)
    rng = np.random.default_rng(11)
    seeds = {
        "level_pair": buffer_seed(640, 40, 50.0, lens_row(134, 134)),
        "tilted_pair": buffer_seed(640, 40, 50.0, lens_row(134, 140)),
        "random_small": buffer_seed(37, 23, 42.0, rng.integers(0, 256, 37 * 23 * 3)),
        "too_flat": buffer_seed(2000, 1, 50.0, [200, 10, 10]),
        "nan_reference": buffer_seed(8, 8, float("nan"), [1, 2, 3]),
        "one_pixel": buffer_seed(1, 1, 1e-30, [255, 255, 255]),
    }
    for name, data in seeds.items():
        with open(os.path.join(buf, name), "wb") as f:
            f.write(data)
    # Model seeds: byte 0 = 1 for frame.onnx, 0 for eyeball.onnx.
    for name, target in [("det_pair13.onnx", 1), ("det_fuzz.onnx", 1), ("det_tilt75.onnx", 1),
                         ("bad_det_lie_k3.onnx", 1), ("bad_det_wild_rows.onnx", 1), ("det_k5.onnx", 1),
                         ("eye_probe_small.onnx", 0), ("eye_copy.onnx", 0), ("bad_eye_lie_small.onnx", 0),
                         ("bad_eye_one_output.onnx", 0)]:
        with open(os.path.join(fixtures, name), "rb") as f:
            data = f.read()
        with open(os.path.join(mod, os.path.splitext(name)[0]), "wb") as f:
            f.write(bytes([target]) + data)


if __name__ == "__main__":
    main()
