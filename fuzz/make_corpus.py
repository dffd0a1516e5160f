#!/usr/bin/env -S /usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/ (small files only).

    /usr/bin/python3 fuzz/make_corpus.py FIXTURE_DIR

FIXTURE_DIR holds the models of tests/fixtures/make_models.py (e.g. build/tests/fixtures).
"""
import os
import struct
import sys
import zlib

import cv2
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
        "too_narrow": buffer_seed(1, 2048, 50.0, [200, 10, 10]),
        "just_flat_enough": buffer_seed(1280, 1, 50.0, [200, 10, 10]),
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
    write_seeds("photo", photo_seeds())
    write_seeds("exif", exif_seeds())


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_by_hand(width, height, colour, depth, rows, palette=None):
    """A PNG written chunk by chunk: palette pictures, and headers that lie about the size."""
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    if palette is not None:
        out += png_chunk(b"PLTE", bytes(palette))
    out += png_chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + r for r in rows)))
    return out + png_chunk(b"IEND", b"")


def with_orientation(data, orientation):
    """A PNG (eXIf chunk) or JPEG (APP1 segment) with an EXIF Orientation tag."""
    tiff = b"II*\x00" + struct.pack("<IHHHII", 8, 1, 0x112, 3, 1, orientation) + struct.pack("<I", 0)
    if data.startswith(b"\x89PNG"):
        at = data.index(b"IDAT") - 4
        return data[:at] + png_chunk(b"eXIf", tiff) + data[at:]
    body = b"Exif\x00\x00" + tiff
    return data[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + data[2:]


def encode(ext, image, params=()):
    ok, data = cv2.imencode(ext, image, list(params))
    assert ok, ext
    return data.tobytes()


def photo_seeds():
    """Photo files for fuzz_photo: the lens pair det_fuzz reads, in the formats the command
    line reads, and truncated, corrupt and oversized ones."""
    pair = np.tile(lens_row(134, 134).reshape(1, 640, 3), (40, 1, 1))
    tilted = np.tile(lens_row(134, 140).reshape(1, 640, 3), (40, 1, 1))
    rng = np.random.default_rng(5)
    small = rng.integers(0, 256, (24, 32, 3), dtype=np.uint8)
    pair_jpg = encode(".jpg", pair, (cv2.IMWRITE_JPEG_QUALITY, 95))
    pair_png = encode(".png", pair)
    seeds = {
        "pair.png": pair_png,
        "pair.jpg": pair_jpg,
        "tilted.png": encode(".png", tilted),
        "pair_progressive.jpg": encode(".jpg", pair, (cv2.IMWRITE_JPEG_PROGRESSIVE, 1)),
        "gray.jpg": encode(".jpg", cv2.cvtColor(small, cv2.COLOR_BGR2GRAY)),
        "restart.jpg": encode(".jpg", small, (cv2.IMWRITE_JPEG_RST_INTERVAL, 1)),
        "deep.png": encode(".png", (small.astype(np.uint16) * 257)),
        "rgba.png": encode(".png", cv2.cvtColor(small, cv2.COLOR_BGR2BGRA)),
        "palette.png": png_by_hand(4, 2, 3, 8, [bytes([0, 1, 2, 3]), bytes([3, 2, 1, 0])],
                                   palette=[0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255]),
        "small.bmp": encode(".bmp", small),
        "small.ppm": encode(".ppm", small),
        "small.pgm": encode(".pgm", cv2.cvtColor(small, cv2.COLOR_BGR2GRAY)),
        "small.tiff": encode(".tiff", small),
        "small.webp": encode(".webp", small),
        "pair_cut.jpg": pair_jpg[: len(pair_jpg) // 2],
        "pair_cut.png": pair_png[: len(pair_png) // 2],
        # A header that promises 30000 x 30000 pixels.
        "bomb.png": png_by_hand(30000, 30000, 0, 1, [b"\x00" * 3750]),
    }
    # Entropy-coded data with damage in the middle, and a PNG whose data fails its CRC.
    broken = bytearray(pair_jpg)
    middle = len(broken) // 2
    broken[middle:middle + 2] = b"\xff\xd3"   # a restart marker where none belongs
    seeds["pair_damaged.jpg"] = bytes(broken)
    broken = bytearray(pair_png)
    idat = broken.index(b"IDAT")
    broken[idat + 10] ^= 0xFF
    seeds["pair_bad_crc.png"] = bytes(broken)
    # Stored turned, with the Orientation tag that turns them back; and a PNG whose only
    # bad CRC is an ancillary chunk's (decoded all the same).
    seeds["pair_turned180.png"] = with_orientation(encode(".png", cv2.rotate(pair, cv2.ROTATE_180)), 3)
    seeds["pair_turned90.jpg"] = with_orientation(encode(".jpg", cv2.rotate(pair, cv2.ROTATE_90_COUNTERCLOCKWISE)), 6)
    text = png_chunk(b"tEXt", b"note\x00fuzz")
    seeds["ancillary_bad_crc.png"] = pair_png[:33] + text[:-1] + bytes([text[-1] ^ 0xFF]) + pair_png[33:]
    seeds["pair_no_end.png"] = pair_png[:-12]   # every pixel, no IEND chunk
    # A JPEG whose frame header claims 20000 x 20000.
    sof = pair_jpg.index(b"\xff\xc0")
    seeds["bomb.jpg"] = pair_jpg[: sof + 5] + struct.pack(">HH", 20000, 20000) + pair_jpg[sof + 9:]
    try:
        seeds["small.jp2"] = encode(".jp2", cv2.resize(small, (128, 96)))
    except (AssertionError, cv2.error):
        pass
    return seeds


def write_seeds(target, seeds):
    """The seeds {name: bytes} into fuzz/corpus/<target>/."""
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def exif_seeds():
    """EXIF blocks and a JPEG file for fuzz_exif, each after the photo size it fits (two
    little-endian bytes each, size - 1): the command line's tests write them."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from test_measure_cli import exif_block, with_exif_bytes
    sized = {"phone_35mm": (640, 480, {(1, 0xA405): (3, 26), (1, 0xA002): (4, 640), (1, 0xA003): (3, 480)}),
             "turned_sensor": (480, 640, {(0, 0x0112): (3, 6), (1, 0xA002): (4, 640), (1, 0xA003): (4, 480),
                                          (1, 0xA210): (3, 3), (1, 0xA405): (3, 26)}),
             "no_size": (640, 480, {(1, 0xA405): (3, 28)})}
    seeds = {}
    for name, (width, height, tags) in sized.items():
        seeds[name] = struct.pack("<HH", width - 1, height - 1) + exif_block(tags)
    jpeg = encode(".jpg", np.full((8, 8, 3), 128, np.uint8))
    seeds["jpeg_file"] = seeds["phone_35mm"][:4] + with_exif_bytes(jpeg, exif_block(sized["phone_35mm"][2]))
    return seeds


if __name__ == "__main__":
    main()
