#!/usr/bin/env -S /usr/bin/python3
"""Tests of the optisal-measure command line, run against the tiny fixture models.

    test_measure_cli.py --tool BIN --models DIR --fixtures DIR --work DIR

BIN is the tool built on a copy of the library that loads its models from DIR; each
test copies the fixture models it needs into DIR (tests/fixtures/make_models.py writes
them into --fixtures).

The photos are painted for those models: the fixture detectors answer fixed boxes
(det_pair13: (100, 200, 80, 40) and (220, 200, 80, 40)), read from the top-left pixel
whether the photo was levelled, and the probe locator reads a lens square's colour back
as the pupil: red = column, green = row on its 128-cell map, blue - 128 = presence.
"""
import argparse
import csv
import hashlib
import io
import json
import math
import os
import pty
import resource
import shutil
import signal
import struct
import subprocess
import sys
import unittest
import zlib

import cv2
import numpy as np

ARGS = None
LEFT_SQUARE = (120, 200, 40, 40)    # the lens squares of det_pair13's boxes
RIGHT_SQUARE = (240, 200, 40, 40)
OPTIONS = ["--lens-width", "--lens-height", "--buffer", "--json", "--csv", "--output",
           "--annotate", "--jobs", "--threads", "--max-pixels", "--models", "--no-progress", "--version", "--help",
           "--camera-distance", "--reading-distance"]
LENS = ["--lens-width", "50", "--lens-height", "30"]


def install(frame, eye):
    os.makedirs(ARGS.models, exist_ok=True)
    for name, fixture in (("frame.onnx", frame), ("eyeball.onnx", eye)):
        target = os.path.join(ARGS.models, name)
        if os.path.lexists(target):
            os.remove(target)
        if fixture:
            shutil.copy(os.path.join(ARGS.fixtures, fixture), target)


def paint(path, left=(64, 64, 1), right=(64, 64, 1), size=(640, 640)):
    """A photo for det_pair13: each lens square's (column, row, presence) for the probe."""
    photo = np.full((size[1], size[0], 3), 90, np.uint8)
    for (x, y, w, h), (col, row, presence) in ((LEFT_SQUARE, left), (RIGHT_SQUARE, right)):
        photo[y:y + h, x:x + w] = (128 + presence, row, col)
    photo[0, 0] = (255, 255, 255)
    assert cv2.imwrite(path, photo)
    return path


def run(*args):
    p = subprocess.run([ARGS.tool, *args], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


def run_bytes(args, stdin):
    p = subprocess.run([ARGS.tool, *args], capture_output=True, input=stdin, timeout=120)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def png_file(path, width, height, colour, data, palette=b"", interlace=0):
    """A PNG written chunk by chunk: 8 bits a sample, `data` the filtered rows."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, interlace)) +
                (chunk(b"PLTE", palette) if palette else b"") + chunk(b"IDAT", zlib.compress(data)) + chunk(b"IEND", b""))
    return path


def exif(orientation):
    """A little-endian EXIF block holding only the Orientation tag (0x0112)."""
    return b"II*\x00" + struct.pack("<IHHHII", 8, 1, 0x112, 3, 1, orientation) + struct.pack("<I", 0)


def with_orientation(path, orientation):
    """Rewrites the PNG or JPEG at `path` with an Orientation tag (an eXIf chunk, an APP1 segment)."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\x89PNG"):
        at = data.index(b"IDAT") - 4
        body = b"eXIf" + exif(orientation)
        data = data[:at] + struct.pack(">I", len(body) - 4) + body + struct.pack(">I", zlib.crc32(body)) + data[at:]
    else:
        body = b"Exif\x00\x00" + exif(orientation)
        data = data[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + data[2:]
    with open(path, "wb") as f:
        f.write(data)
    return path


def png_header_only(path, width, height):
    """A PNG whose header promises width x height pixels, with hardly any data behind it."""
    return png_file(path, width, height, 2, b"\x00" * 64)


def png_palette(path, bgr):
    """The photo as a palette PNG."""
    colours, index = np.unique(bgr.reshape(-1, 3), axis=0, return_inverse=True)
    rows = index.reshape(bgr.shape[:2]).astype(np.uint8)
    return png_file(path, bgr.shape[1], bgr.shape[0], 3, b"".join(b"\x00" + r.tobytes() for r in rows),
                    palette=colours[:, ::-1].astype(np.uint8).tobytes())


def png_interlaced(path, bgr):
    """The photo as an Adam7-interlaced PNG."""
    rgb = bgr[:, :, ::-1]
    data = b""
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)):
        data += b"".join(b"\x00" + r.tobytes() for r in rgb[y0::dy, x0::dx])
    return png_file(path, bgr.shape[1], bgr.shape[0], 2, data, interlace=1)


def cut(source, path, keep=0.5):
    with open(source, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:int(len(data) * keep)])
    return path


def exif_block(tags):
    """A big-endian EXIF block (b"Exif\\0\\0" onwards) of one-value SHORT and LONG tags:
    tags maps (ifd, tag) to (type, value), ifd 0 the main IFD and 1 the EXIF IFD."""
    def ifd(entries, start, extra=()):
        entries = sorted(list(entries) + list(extra))
        body = struct.pack(">H", len(entries))
        for tag, kind, value in entries:
            field = struct.pack(">HH", value, 0) if kind == 3 else struct.pack(">I", value)
            body += struct.pack(">HHI", tag, kind, 1) + field
        return body + struct.pack(">I", 0)
    main = [(t, k, v) for (i, t), (k, v) in tags.items() if i == 0]
    sub = [(t, k, v) for (i, t), (k, v) in tags.items() if i == 1]
    first = ifd(main, 8, [(0x8769, 4, 0)])                 # the EXIF IFD pointer, placed below
    first = ifd(main, 8, [(0x8769, 4, 8 + len(first))])
    return b"Exif\0\0" + b"MM\0\x2a" + struct.pack(">I", 8) + first + ifd(sub, 8 + len(first))


def with_exif_bytes(jpeg, block):
    """The JPEG file's bytes with the EXIF block as its APP1 segment after the start marker."""
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(block) + 2) + block + jpeg[2:]


def with_exif(path, block):
    """The JPEG file at path, given the EXIF block."""
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(with_exif_bytes(data, block))
    return path


def json_lines(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(ARGS.work, self.id().rsplit(".", 2)[-2] + "." + self._testMethodName)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        install("det_pair13.onnx", "eye_probe.onnx")

    def path(self, name):
        return os.path.join(self.dir, name)


class Measures(Base):
    def test_image_entry_text_and_json(self):
        photo = paint(self.path("p.png"))
        code, out, err = run(photo, "--lens-width", "50", "--lens-height", "30")
        self.assertEqual((code, err), (0, ""))
        # Pupils at the square centres (140, 220) and (260, 220): the worked example.
        for name, value in (("PD", "75.00"), ("mono PD, image-left", "37.50"),
                            ("mono PD, image-right", "37.50"), ("fitting height, image-left", "15.00"),
                            ("fitting height, image-right", "15.00")):
            self.assertRegex(out, r"(?m)^\s+%s\s+%s mm$" % (name, value))

        code, out, err = run(photo, "--lens-width", "50", "--lens-height", "30", "--json")
        self.assertEqual(code, 0)
        (r,) = json_lines(out)
        self.assertEqual((r["status"], r["entry"], r["levelled"], r["reason"]), ("ok", "image", False, None))
        self.assertEqual([r[k] for k in ("pd", "left_mono_pd", "right_mono_pd", "left_height", "right_height")],
                         [75.0, 37.5, 37.5, 15.0, 15.0])
        self.assertEqual([l["box"] for l in r["lenses"]], [[100, 200, 80, 40], [220, 200, 80, 40]])
        self.assertEqual([l["pupil"] for l in r["lenses"]], [[140, 220], [260, 220]])
        self.assertTrue(all(l["pupil_score"] > 0 for l in r["lenses"]))

    def test_distance_pd_given_and_from_exif(self):
        """The worked example's photo (PD 75, lens boxes 80 px for 50 mm, the bridge centre
        at column 200 of 640) with the camera 400 mm in front, or as far as EXIF says: a
        35 mm-equivalent 26 mm on the 640 x 640 photo's diagonal is 543.8 px, so 339.9 mm."""
        seen = (64, 64, 60)   # a presence that JPEG's rounding keeps above 0
        photo = paint(self.path("p.jpg"), seen, seen)
        code, out, err = run(photo, *LENS, "--json")
        (plain,) = json_lines(out)
        self.assertEqual(plain["pd"], 75.0)   # the painted pupils survive the JPEG
        self.assertNotIn("distance_pd", plain)

        code, out, err = run(photo, *LENS, "--json", "--camera-distance", "400", "--reading-distance", "300")
        self.assertEqual((code, err), (0, ""))
        (r,) = json_lines(out)
        self.assertEqual({k: r[k] for k in plain}, plain)     # the photo's values stay as they are
        self.assertEqual((r["camera_distance"], r["camera_distance_source"], r["reading_distance"]),
                         (400.0, "given", 300.0))
        self.assertAlmostEqual(r["distance_pd"], 80.0625, places=3)
        self.assertAlmostEqual(r["distance_left_mono_pd"], 45.0938, places=3)
        self.assertAlmostEqual(r["distance_right_mono_pd"], 80.0625 - 45.09375, places=3)
        self.assertAlmostEqual(r["near_pd"], 80.0625 * 300 / 327, places=3)

        fitted = with_exif(paint(self.path("exif.jpg"), seen, seen),
                           exif_block({(1, 0xA405): (3, 26), (1, 0xA002): (4, 640), (1, 0xA003): (3, 640)}))
        # Stored turned a quarter anticlockwise, Orientation 6: decoded upright as the others.
        upright = cv2.imread(paint(self.path("upright.png"), seen, seen))
        cv2.imwrite(self.path("turned.jpg"), cv2.rotate(upright, cv2.ROTATE_90_COUNTERCLOCKWISE))
        turned = with_exif(self.path("turned.jpg"),
                           exif_block({(0, 0x0112): (3, 6), (1, 0xA405): (3, 26), (1, 0xA002): (4, 640),
                                       (1, 0xA003): (4, 640)}))
        resized = with_exif(paint(self.path("resized.jpg"), seen, seen),
                            exif_block({(1, 0xA405): (3, 26), (1, 0xA002): (4, 1280), (1, 0xA003): (4, 1280)}))
        code, out, err = run(fitted, turned, resized, photo, *LENS, "--json", "--camera-distance", "auto")
        self.assertEqual(code, 1)
        got = json_lines(out)
        self.assertEqual([g["status"] for g in got], ["ok"] * 4)
        d = 26 * math.hypot(640, 640) / math.hypot(36, 24) * 50 / 80
        for g in got[:2]:
            self.assertEqual(g["camera_distance_source"], "EXIF")
            self.assertAlmostEqual(g["camera_distance"], d, places=3)
            self.assertIn("FocalLengthIn35mmFilm 26", g["camera_distance_detail"])
            self.assertAlmostEqual(g["distance_pd"], 75 * (d + 27) / d, places=3)
        for g, why in ((got[2], "EXIF gives 1280 x 1280 pixels, the photo is 640 x 640"), (got[3], "no EXIF")):
            self.assertEqual((g["camera_distance"], g["camera_distance_source"], g["distance_pd"], g["near_pd"]),
                             (None, "none", None, None))
            self.assertIn(why, g["camera_distance_detail"])
            self.assertIn(why, err)
        self.assertIn("2 measured photos without a distance PD", err)

        code, out, err = run(fitted, *LENS, "--csv", "--camera-distance", "auto")
        rows = list(csv.DictReader(io.StringIO(out)))
        self.assertEqual(code, 0)
        self.assertEqual(rows[0]["camera_distance_source"], "EXIF")
        self.assertAlmostEqual(float(rows[0]["distance_pd"]), 75 * (d + 27) / d, places=3)
        code, out, err = run(photo, *LENS, "--camera-distance", "400")
        self.assertRegex(out, r"(?m)^\s+PD in the photo\s+75.00 mm$")
        self.assertRegex(out, r"(?m)^\s+distance PD \(eyes far\)\s+80.06 mm  \(mono 45.09 \| 34.97; camera 400 mm, given\)$")
        self.assertRegex(out, r"(?m)^\s+near PD at 400 mm\s+75.00 mm")
        code, out, err = run(photo, *LENS, "--annotate", self.path("a.jpg"), "--camera-distance", "400")
        self.assertEqual(code, 0)
        self.assertIsNotNone(cv2.imread(self.path("a.jpg")))

    def test_png_kinds_read_alike(self):
        # The PNG reader decodes by itself: the kinds of PNG give the pixels OpenCV would.
        photo = paint(self.path("p.png"), left=(60, 70, 1), right=(70, 58, 1))
        bgr = cv2.imread(photo)
        deep = self.path("deep.png")
        cv2.imwrite(deep, bgr.astype(np.uint16) * 257)
        alpha = self.path("alpha.png")
        cv2.imwrite(alpha, cv2.cvtColor(bgr, cv2.COLOR_BGR2BGRA))
        keys = ("pd", "left_mono_pd", "right_mono_pd", "left_height", "right_height", "lenses")
        code, out, _ = run(photo, *LENS, "--json")
        expected = [json_lines(out)[0][k] for k in keys]
        for path in (deep, alpha, png_palette(self.path("palette.png"), bgr),
                     png_interlaced(self.path("adam7.png"), bgr)):
            with self.subTest(path=path):
                code, out, err = run(path, *LENS, "--json")
                self.assertEqual((code, err), (0, ""))
                self.assertEqual([json_lines(out)[0][k] for k in keys], expected)

    def test_lens_sizes_with_blanks_or_a_sign(self):
        photo = paint(self.path("p.png"))
        for width, height in ((" 50", "30 "), ("50 ", "\t30"), ("+50", "+3e1")):
            with self.subTest(width=width, height=height):
                code, out, err = run(photo, "--lens-width", width, "--lens-height", height, "--json")
                self.assertEqual((code, err), (0, ""))
                self.assertEqual([json_lines(out)[0][k] for k in ("lens_width", "lens_height", "pd")], [50, 30, 75.0])

    def test_orientation_tag_is_applied(self):
        # The photo stored turned, with the tag that turns it back: measured as the upright one.
        photo = paint(self.path("p.png"), left=(60, 70, 40), right=(70, 58, 40))
        upright = cv2.imread(photo)
        values = ("pd", "left_mono_pd", "right_mono_pd", "left_height", "right_height")
        keys = values + ("lenses", "width", "height")
        code, out, _ = run(photo, *LENS, "--json")
        expected = [json_lines(out)[0][k] for k in keys]
        # (extension, Orientation, how the stored pixels were turned)
        for ext, orientation, turn in ((".png", 3, cv2.ROTATE_180), (".png", 6, cv2.ROTATE_90_COUNTERCLOCKWISE),
                                       (".jpg", 3, cv2.ROTATE_180)):
            with self.subTest(ext=ext, orientation=orientation):
                stored = self.path("turned%d%s" % (orientation, ext))
                cv2.imwrite(stored, cv2.rotate(upright, turn), [cv2.IMWRITE_JPEG_QUALITY, 100])
                code, out, err = run(with_orientation(stored, orientation), *LENS, "--json")
                self.assertEqual((code, err), (0, ""))
                (r,) = json_lines(out)
                self.assertFalse(r["levelled"])
                if ext == ".png":
                    self.assertEqual([r[k] for k in keys], expected)
                else:  # JPEG's loss moves the probe's pupils a little
                    for key, want in zip(values, expected):
                        self.assertAlmostEqual(r[key], want, delta=0.5, msg=key)

    def test_buffer_entry_uses_width_scale_for_heights(self):
        # Pupil rows off the centre so that the two height definitions part: the right
        # pupil sits 8 cells (2.5 px) above the square centre.
        photo = paint(self.path("p.png"), right=(64, 56, 1))
        code, out, _ = run(photo, "--lens-width", "50.5", "--buffer", "--json")
        self.assertEqual(code, 0)
        (r,) = json_lines(out)
        scale = 50.5 / 80
        self.assertEqual((r["entry"], r["lens_height"]), ("buffer", None))
        self.assertAlmostEqual(r["left_height"], 20 * scale, places=3)
        self.assertAlmostEqual(r["right_height"], 22.5 * scale, places=3)
        code, out, _ = run(photo, "--lens-width", "50", "--lens-height", "30", "--json")
        (r,) = json_lines(out)
        self.assertAlmostEqual(r["right_height"], 22.5 / 40 * 30, places=3)
        code, out, _ = run(photo, "--lens-width", "50.5", "--buffer")
        self.assertIn("width-based scale", out)

    def test_levelled_photo_is_reported_and_drawn_levelled(self):
        install("det_tilt75.onnx", "eye_probe.onnx")
        photo = paint(self.path("p.png"))
        picture = self.path("out.jpg")
        code, out, _ = run(photo, "--lens-width", "50", "--lens-height", "30", "--json", "--annotate", picture)
        self.assertEqual(code, 0)
        (r,) = json_lines(out)
        self.assertTrue(r["levelled"])
        self.assertEqual(r["annotated"], picture)
        install("det_pair13.onnx", "eye_probe.onnx")
        flat_picture = self.path("flat.jpg")
        code, out, _ = run(photo, "--lens-width", "50", "--lens-height", "30", "--json", "--annotate", flat_picture)
        self.assertFalse(json_lines(out)[0]["levelled"])
        # Small photos are enlarged to 1000 px. The levelling turned the photo about the
        # frame: its bottom-right corner came from outside the photo and is black; the
        # photo that was not levelled keeps its (dimmed) grey there.
        tilted, flat = cv2.imread(picture), cv2.imread(flat_picture)
        self.assertEqual(tilted.shape, (1000, 1000, 3))
        self.assertLess(tilted[995:, 995:].max(), 15)
        self.assertGreater(flat[995:, 995:].min(), 35)

    def test_failures_name_their_reason(self):
        # A reason is what the tool saw itself: the lens records, or the values it got.
        not_the_library = ("fewer than two lenses", "pupil not found")
        cases = [
            ("det_one.onnx", {}, [], "fewer than two lenses"),
            ("det_empty.onnx", {}, [], "fewer than two lenses"),
            ("det_pair13.onnx", {"right": (64, 64, 0)}, [], "pupil not found (image-right lens)"),
            ("det_pair13.onnx", {"left": (1, 64, 1)}, [], "pupil not found (image-left lens)"),
            # Photos too thin for the letterbox hold no lens (never OpenCV's resize error).
            ("det_pair13.onnx", {"size": (1281, 1)}, [], "fewer than two lenses"),
            ("det_pair13.onnx", {"size": (3, 5000)}, ["--buffer", "--lens-width", "50"], "fewer than two lenses"),
            # A width near the float maximum: the PD overflows; never "ok" with null values,
            # never a lens or pupil reason.
            ("det_pair13.onnx", {}, ["--buffer", "--lens-width", "3.4e38"], None),
        ]
        for frame, paint_args, args, reason in cases:
            with self.subTest(frame=frame, paint=paint_args, args=args):
                install(frame, "eye_probe.onnx")
                photo = paint(self.path("p.png"), **paint_args)
                picture = self.path("fail.jpg")
                code, out, err = run(photo, *(args or LENS), "--json", "--annotate", picture)
                (r,) = json_lines(out)
                self.assertEqual((code, r["status"]), (1, "failed"))
                if reason is None:
                    self.assertFalse(r["reason"].startswith(not_the_library), r["reason"])
                else:
                    self.assertEqual(r["reason"], reason)
                self.assertTrue(all(r[k] is None for k in ("pd", "left_height")))
                self.assertEqual(err.strip(), "optisal-measure: %s: %s" % (photo, r["reason"]))
                self.assertIsNotNone(cv2.imread(picture))  # failures are drawn too

    def test_standard_input_and_output(self):
        photo = paint(self.path("p.png"))
        with open(photo, "rb") as f:
            data = f.read()
        for output in ([], ["--output", "-"], ["--output", "/dev/stdout"]):
            with self.subTest(output=output):
                code, out, err = run_bytes(["-", *LENS, "--json", *output], data)
                self.assertEqual((code, err), (0, ""))
                (r,) = json_lines(out)
                self.assertEqual((r["file"], r["status"], r["pd"]), ("-", "ok", 75.0))

    def test_version_names_the_models(self):
        code, out, err = run("--version")
        self.assertEqual((code, err), (0, ""))
        for name in ("frame.onnx", "eyeball.onnx"):
            with open(os.path.join(ARGS.models, name), "rb") as f:
                self.assertIn(hashlib.sha256(f.read()).hexdigest(), out)
        version = out.split("KivoOptisal ")[1].split(")")[0]
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        code, out, _ = run(paint(self.path("p.png")), *LENS, "--json")
        self.assertEqual(json_lines(out)[0]["version"], version)

        # Model files that are not regular files are named, never read (a FIFO waits for a
        # writer, /dev/zero never ends).
        install("", "")
        os.mkfifo(os.path.join(ARGS.models, "frame.onnx"))
        os.symlink("/dev/zero", os.path.join(ARGS.models, "eyeball.onnx"))
        p = subprocess.run([ARGS.tool, "--version"], capture_output=True, text=True, timeout=20)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertRegex(p.stdout, r"(?m)^  frame\.onnx +not a regular file$")
        self.assertRegex(p.stdout, r"(?m)^  eyeball\.onnx +not a regular file$")


class Batches(Base):
    def photos(self, n):
        # Photo i has its left pupil i + 1 cells below the centre: a height that tells it apart.
        return [paint(self.path("p%02d.png" % i), left=(64, 65 + i, 1)) for i in range(n)]

    @staticmethod
    def left_height(i):
        return (20 - (i + 1) * 40 / 128) / 40 * 30

    def test_jobs_keep_the_input_order(self):
        photos = self.photos(9)
        broken = self.path("broken.jpg")
        with open(broken, "wb") as f:
            f.write(b"\xff\xd8 not really a jpeg")
        inputs = photos[:4] + [broken] + photos[4:]
        for jobs, threads in (("1", []), ("3", []), ("3", ["--threads", "2"])):
            with self.subTest(jobs=jobs, threads=threads):
                code, out, err = run(*inputs, "--lens-width", "50", "--lens-height", "30", "--json",
                                     "--jobs", jobs, *threads, "--annotate", self.path("pictures"))
                self.assertEqual(code, 1)
                rows = json_lines(out)
                self.assertEqual([r["file"] for r in rows], inputs)
                self.assertEqual([r["status"] for r in rows], ["ok"] * 4 + ["failed"] + ["ok"] * 5)
                self.assertEqual(rows[4]["reason"], "not an image")
                ok = [r for r in rows if r["status"] == "ok"]
                for i, r in enumerate(ok):
                    self.assertAlmostEqual(r["left_height"], self.left_height(i), places=3)
                    self.assertTrue(os.path.isfile(r["annotated"]))
                self.assertIn("1 of 10 photos not measured", err)
        self.assertEqual(len(set(r["annotated"] for r in ok)), 9)

    def test_engines_capped_at_the_cpus(self):
        # Held to one CPU, --jobs 8 runs one engine, says so, and measures all in order.
        photos = self.photos(3)
        one_cpu = {min(os.sched_getaffinity(0))}
        p = subprocess.run([ARGS.tool, *photos, *LENS, "--json", "--jobs", "8"], capture_output=True, text=True,
                           timeout=120, stdin=subprocess.DEVNULL, preexec_fn=lambda: os.sched_setaffinity(0, one_cpu))
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, "optisal-measure: --jobs 8: 1 engine, as many as the CPUs this process may use\n")
        rows = json_lines(p.stdout)
        self.assertEqual([r["file"] for r in rows], photos)
        for i, r in enumerate(rows):
            self.assertAlmostEqual(r["left_height"], self.left_height(i), places=3)
        if len(os.sched_getaffinity(0)) >= 2:   # within the CPUs: no note
            code, out, err = run(*photos, *LENS, "--json", "--jobs", "2")
            self.assertEqual((code, err), (0, ""))

    def test_folder_and_manifest_inputs_with_csv_output(self):
        photos = self.photos(3)
        manifest = self.path("list.csv")
        with open(manifest, "w") as f:
            f.write("photo,lens_width,lens_height\n")
            f.write("p02.png,50,30\n")              # relative to the manifest's folder
            f.write('"%s",60,\n' % photos[0])      # empty height: the option's value
        code, out, err = run(manifest, self.dir, "--lens-height", "36", "--lens-width", "40", "--csv",
                             "--jobs", "2")
        self.assertEqual((code, err), (0, ""))
        rows = list(csv.DictReader(io.StringIO(out)))
        self.assertEqual([os.path.basename(r["file"]) for r in rows], ["p02.png", "p00.png", "p00.png", "p01.png",
                                                                       "p02.png"])
        self.assertEqual([(r["lens_width"], r["lens_height"]) for r in rows],
                         [("50", "30"), ("60", "36"), ("40", "36"), ("40", "36"), ("40", "36")])
        self.assertAlmostEqual(float(rows[1]["pd"]), 120 * 60 / 80, places=3)
        self.assertAlmostEqual(float(rows[0]["left_height"]), self.left_height(2), places=3)
        self.assertEqual(rows[0]["levelled"], "0")

    def test_manifest_by_header_name_with_carried_columns_and_bad_rows(self):
        photos = self.photos(2)
        manifest = self.path("orders.csv")
        with open(manifest, "w", encoding="utf-8-sig") as f:  # with a byte order mark
            f.write("order_id,lens_height,photo,Lens Width,customer\n")
            f.write("A-1,30,p01.png,50,\"Doe, Jane\"\n")
            f.write("A-2,30,p00.png,wide,Roe\n")           # unparseable size: a failed record
            f.write("A-3,30,missing.png,50,Poe\n")        # missing photo: a failed record
            f.write("A-4,30,p00.png,,Moe\n")              # empty width: the option's
        code, out, err = run(manifest, "--lens-width", "40", "--json")
        self.assertEqual(code, 1)
        rows = json_lines(out)
        self.assertEqual([(r["order_id"], r["customer"], r["status"]) for r in rows],
                         [("A-1", "Doe, Jane", "ok"), ("A-2", "Roe", "failed"), ("A-3", "Poe", "failed"),
                          ("A-4", "Moe", "ok")])
        self.assertEqual(rows[1]["reason"], "%s:3: lens width 'wide': not a positive number" % manifest)
        self.assertEqual(rows[2]["reason"], "unreadable file: No such file or directory")
        self.assertEqual([r["lens_width"] for r in rows], [50, None, 50, 40])
        self.assertIn("2 of 4 photos not measured", err)
        code, out, _ = run(manifest, "--lens-width", "40", "--csv")
        table = list(csv.DictReader(io.StringIO(out)))
        self.assertEqual(list(table[0])[-2:], ["order_id", "customer"])
        self.assertEqual(table[0]["customer"], "Doe, Jane")

        # A byte order mark before a row without a header: the path stays whole.
        plain = self.path("plain.csv")
        with open(plain, "w", encoding="utf-8-sig") as f:
            f.write("p00.png,50,30\n")
        code, out, _ = run(plain, "--json")
        self.assertEqual((code, json_lines(out)[0]["file"]), (0, photos[0]))

    def test_manifest_rows_are_never_dropped(self):
        # Every row is measured or a failed record; only a row naming the known columns is a header.
        photos = self.photos(1)
        shutil.copy(photos[0], self.path("IMG_0001"))  # a photo whose name has no extension
        cases = [
            ("sizes.csv", "a.png,52mm,39\np00.png,50,30\n",
             [("failed", "{m}:1: lens width '52mm': not a positive number"), ("ok", None)]),
            ("names.csv", "IMG_0001\np00.png\n", [("ok", None), ("ok", None)]),
            ("other_header.csv", "image,width,height\np00.png,50,30\n",
             [("failed", "{m}:1: lens width 'width': not a positive number"), ("ok", None)]),
            ("rows.csv", "# not a comment,50,30\n,,\n \np00.png,52.5,30\np00.png,50\n",
             [("failed", "unreadable file: No such file or directory"), ("failed", "{m}:2: no photo"),
              ("failed", "{m}:4: the image entry takes whole millimetres for the lens size (got 52.5 x 30); "
                         "use --buffer for a fractional lens width"),
              ("failed", "{m}:5: no lens height: give --lens-height MM, or use --buffer (see --help)")]),
        ]
        for name, text, expected in cases:
            with self.subTest(manifest=name):
                with open(self.path(name), "w") as f:
                    f.write(text)
                extra = ["--lens-width", "50", "--lens-height", "30"] if name == "names.csv" else []
                code, out, err = run(self.path(name), *extra, "--json")
                rows = json_lines(out)
                self.assertEqual([(r["status"], r["reason"]) for r in rows],
                                 [(status, reason and reason.format(m=self.path(name))) for status, reason in expected])
                self.assertEqual(code, 1 if any(status == "failed" for status, _ in expected) else 0)
                for r in rows:
                    if r["status"] == "failed":
                        self.assertIn(r["reason"], err)

    def test_outputs_that_cannot_be_written_fail_the_run(self):
        photos = self.photos(2)
        pictures = self.path("pictures")
        os.makedirs(os.path.join(pictures, "p01.jpg"))  # a folder where a picture would go
        # (arguments, message, whether the records reach standard output)
        cases = [(["--annotate", pictures], "cannot write %s" % os.path.join(pictures, "p01.jpg"), True)]
        if os.path.exists("/dev/full"):
            cases.append((["--output", "/dev/full"], "cannot write the results", False))
        for args, message, records in cases:
            with self.subTest(args=args):
                code, out, err = run(*photos, *LENS, "--json", *args)
                self.assertEqual(code, 1)
                self.assertIn(message, err)
                self.assertEqual(bool(out), records)
                if records:
                    rows = json_lines(out)
                    self.assertEqual([r["status"] for r in rows], ["ok", "ok"])
                    self.assertEqual([r["annotated"] is None for r in rows], [False, True])

    def test_outputs_are_written_whole_or_not_at_all(self):
        # A file size limit (RLIMIT_FSIZE) makes writes fail as a full disk does; a failed
        # output leaves what was there before, and no temporary file.
        photos = self.photos(1) * 6
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))
        def run_limited(*args):
            p = subprocess.run([ARGS.tool, *args], capture_output=True, text=True, timeout=120,
                               stdin=subprocess.DEVNULL, preexec_fn=limited)
            return p.returncode, p.stdout, p.stderr
        for ending in (".jpg", ".png", ".bmp", ".tif", ".webp"):
            with self.subTest(picture=ending):
                picture = self.path("picture" + ending)
                with open(picture, "w") as f:
                    f.write("previous\n")
                code, out, err = run_limited(photos[0], *LENS, "--json", "--annotate", picture)
                self.assertEqual(code, 1)
                self.assertIn("cannot write %s: File too large" % picture, err)
                (r,) = json_lines(out)
                self.assertEqual((r["status"], r["annotated"]), ("ok", None))
                with open(picture) as f:
                    self.assertEqual(f.read(), "previous\n")
        results = self.path("results.json")
        with open(results, "w") as f:
            f.write("previous\n")
        code, out, err = run_limited(*photos, *LENS, "--json", "--output", results)   # over 2 KiB of records
        self.assertEqual((code, out), (1, ""))
        self.assertIn("cannot write the results: File too large", err)
        with open(results) as f:
            self.assertEqual(f.read(), "previous\n")
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["p00.png", "results.json"] + ["picture" + e for e in (".jpg", ".png", ".bmp", ".tif", ".webp")]))
        # Written in full, the results replace the file (its mode kept).
        os.chmod(results, 0o640)
        code, out, err = run(*photos, *LENS, "--json", "--output", results)
        self.assertEqual((code, out, err), (0, "", ""))
        with open(results) as f:
            self.assertEqual(len(json_lines(f.read())), 6)
        self.assertEqual(os.stat(results).st_mode & 0o777, 0o640)
        # A device is written directly: /dev/full fails, through a link too.
        if os.path.exists("/dev/full"):
            for ending in (".bmp", ".webp", ".tif"):
                with self.subTest(device=ending):
                    picture = self.path("full" + ending)
                    os.symlink("/dev/full", picture)
                    code, out, err = run(photos[0], *LENS, "--json", "--annotate", picture)
                    self.assertEqual(code, 1)
                    self.assertIn("cannot write %s: No space left on device" % picture, err)
                    self.assertIsNone(json_lines(out)[0]["annotated"])

    def test_progress_line_on_a_terminal_only(self):
        photos = self.photos(3)
        master, slave = pty.openpty()
        try:
            p = subprocess.run([ARGS.tool, *photos, *LENS, "--json"], stdout=subprocess.PIPE, stderr=slave,
                               stdin=subprocess.DEVNULL, timeout=120)
            os.close(slave)
            slave = None
            shown = b""
            try:
                while True:
                    chunk = os.read(master, 4096)
                    if not chunk:
                        break
                    shown += chunk
            except OSError:
                pass
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        self.assertEqual(p.returncode, 0)
        self.assertRegex(shown.decode(), r"3/3 photos, 0 not measured, [0-9.]+ photos/s, 0:00 left")
        code, _, err = run(*photos, *LENS, "--json")   # piped: nothing
        self.assertEqual((code, err), (0, ""))

    def test_model_run_failures_are_reported_as_such(self):
        # This locator's run fails inside the runtime at every lens: a fault of the model,
        # reported on one line with the runtime's message, never as a missing pupil, and
        # nothing but the records on standard output.
        install("det_pair13.onnx", "bad_eye_fails_at_run.onnx")
        photos = self.photos(4)
        for fmt in ("--json", "--csv"):
            with self.subTest(fmt=fmt):
                code, out, err = run(*photos, "--lens-width", "50", "--lens-height", "30", fmt, "--jobs", "2")
                self.assertEqual(code, 1)
                records = json_lines(out) if fmt == "--json" else list(csv.DictReader(io.StringIO(out)))
                self.assertEqual(len(records), 4)
                for r in records:
                    self.assertTrue(r["reason"].startswith("library error: "), r["reason"])
                    self.assertIn("cannot be reshaped", r["reason"])
                    self.assertNotIn("\n", r["reason"])
                for photo in photos:
                    self.assertIn("optisal-measure: %s: library error: " % photo, err)


class BadInput(Base):
    def manifest(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_usage_errors(self):
        photo = paint(self.path("p.png"))
        with open(photo, "rb") as f:
            before = f.read()
        empty = self.path("empty")
        os.makedirs(empty)
        second = paint(self.path("q.png"))
        os.symlink("linked.jpg", self.path("link.json"))      # not there yet: the link leads to it
        with open(self.path("results.json"), "w") as f:
            f.write("previous\n")
        os.link(self.path("results.json"), self.path("hard.jpg"))
        cases = [
            ([photo, "--lens-width", "abc", "--lens-height", "30"], "not a positive number"),
            ([photo, "--lens-width=abc", "--lens-height=30"], "--lens-width 'abc': not a positive number"),
            ([photo, "--lens-width", "0", "--lens-height", "30"], "not a positive number"),
            ([photo, "--lens-width", "50", "--lens-height", "-5"], "not a positive number"),
            ([photo, "--lens-width", "nan", "--lens-height", "30"], "not a positive number"),
            ([photo, "--lens-width", "inf", "--buffer"], "not a positive number"),
            ([photo, "--lens-width", "0x34", "--lens-height", "30"], "--lens-width '0x34': not a positive number"),
            ([photo, "--lens-width", "0x1p5", "--buffer"], "--lens-width '0x1p5': not a positive number"),
            ([photo, "--lens-width", "50", "--lens-height", " "], "--lens-height ' ': not a positive number"),
            # Sizes that a float cannot hold as a positive finite number.
            ([photo, "--lens-width", "1e-300", "--buffer"], "--lens-width '1e-300': out of range"),
            ([photo, "--lens-width", "1e39", "--buffer"], "--lens-width '1e39': out of range"),
            ([photo, "--lens-width", "52.5", "--lens-height", "30"], "whole millimetres"),
            ([photo, "--lens-width", "50"], "no lens height"),
            ([photo, "--lens-height", "30"], "no lens width"),
            ([photo, "--lens-width"], "--lens-width"),
            (["--lens-width", "50", "--lens-height", "30"], "no photo"),
            ([photo, *LENS, "--frobnicate"], "--frobnicate"),
            ([photo, *LENS, "--jobs", "0"], "--jobs"),
            ([photo, *LENS, "--threads", "x"], "--threads"),
            ([photo, *LENS, "--max-pixels", "0"], "--max-pixels"),
            ([photo, *LENS, "--json", "--csv"], "--json excludes --csv"),
            # An empty name is not the option's default.
            ([photo, *LENS, "--annotate", ""], "--annotate: an empty file name"),
            ([photo, *LENS, "--output", ""], "--output: an empty file name"),
            ([photo, *LENS, "--camera-distance", "0"], "--camera-distance '0': not a positive number"),
            ([photo, *LENS, "--camera-distance", "nan"], "not a positive number"),
            ([photo, *LENS, "--camera-distance", "far"], "not a positive number"),
            ([photo, *LENS, "--camera-distance", "0x190"], "not a positive number"),   # decimal only
            ([photo, *LENS, "--camera-distance", "500", "--reading-distance", "27"],
             "--reading-distance '27': not beyond the eyes' centres of rotation, 27 mm"),
            ([photo, *LENS, "--reading-distance", "400"], "--reading-distance needs --camera-distance"),
            (["-", "-", *LENS], "standard input"),
            ([empty, *LENS], "holds no photo"),
            ([self.path("missing.csv"), *LENS], "cannot read the manifest"),
            # Never written over: an input as the picture or as the results.
            ([photo, *LENS, "--annotate", photo], "never written over"),
            ([photo, *LENS, "--annotate", self.path(".") + "/../" + os.path.basename(self.dir) + "/p.png"],
             "never written over"),
            ([photo, *LENS, "--output", photo], "never written over"),
            ([photo, *LENS, "--annotate", self.path("no-such-folder/out.jpg")], "no folder"),
            ([photo, *LENS, "--models", self.path("missing")], "--models: %s: no such folder" % self.path("missing")),
            (["--version", "--models", self.path("missing")], "--models: %s: no such folder" % self.path("missing")),
            ([photo, *LENS, "--models", photo], "--models: %s is not a folder" % photo),
            ([photo, *LENS, "--models", ""], "--models: an empty folder name"),
            # Two outputs that are one file, by name, through a link, a hard link, or in the folder.
            ([photo, *LENS, "--output", self.path("res.jpg"), "--annotate", self.path("res.jpg")],
             "--annotate %s: the same file as --output %s" % (self.path("res.jpg"), self.path("res.jpg"))),
            ([photo, *LENS, "--output", self.path("link.json"), "--annotate", self.path("linked.jpg")],
             "the same file as --output"),
            ([photo, *LENS, "--output", self.path("results.json"), "--annotate", self.path("hard.jpg")],
             "the same file as --output"),
            ([photo, second, *LENS, "--output", self.path("pics/p.jpg"), "--annotate", self.path("pics")],
             "--annotate %s: the same file as --output" % self.path("pics/p.jpg")),
            ([photo, *LENS, "--annotate", self.path("out.jp2")],
             "give a picture name ending in .jpg, .jpeg, .png, .bmp, .tif, .tiff or .webp"),
        ]
        if os.geteuid() != 0:  # root writes any file
            locked = self.path("locked.json")
            with open(locked, "w") as f:
                f.write("previous\n")
            os.chmod(locked, 0o444)
            cases.append(([photo, *LENS, "--output", locked], "--output %s: Permission denied" % locked))
        # Malformed manifests, named by their line.
        for name, data, message in [
            ("quote.csv", b'photo,lens_width,lens_height\np.png,50,30\n"p.png,50,30\n', "quote.csv:3: malformed row"),
            ("stray.csv", b'p.png,50,30\np"x.png,50,30\n', "stray.csv:2: malformed row"),
            ("nul.csv", b"p.png,50,30\np.png\x00.jpg,50,30\n", "nul.csv:2: malformed row (a NUL byte)"),
            ("wide.csv", b"photo,lens_width\np.png,50,30\n", "wide.csv:2: malformed row (3 fields, at most 2)"),
            ("nophoto.csv", b"image,lens_width,order\np.png,50,1\n", "nophoto.csv:1: the header row has no photo"),
            ("clash.csv", b"photo,lens_width,status\np.png,50,1\n", "column 'status' has the name of an output"),
        ]:
            cases.append(([self.manifest(name, data), "--json", "--lens-height", "30"], message))
        # The distance PD's names are taken only when it is asked for.
        cases.append(([self.manifest("near.csv", b"photo,lens_width,near_pd\np.png,50,1\n"), "--json",
                       "--lens-height", "30", "--camera-distance", "400"], "column 'near_pd' has the name of an output"))
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)
        with open(photo, "rb") as f:
            self.assertEqual(f.read(), before)
        with open(self.path("results.json")) as f:
            self.assertEqual(f.read(), "previous\n")
        self.assertFalse(os.path.lexists(self.path("linked.jpg")) or os.path.lexists(self.path("res.jpg")))

    def test_unreadable_and_non_image_files(self):
        photo = paint(self.path("p.png"))
        locked = self.path("locked.jpg")
        shutil.copy(photo, locked)
        os.chmod(locked, 0)
        text = self.path("notes.jpg")
        with open(text, "w") as f:
            f.write("not a photo\n")
        fifo = self.path("pipe.jpg")
        os.mkfifo(fifo)
        jpeg = self.path("p.jpg")
        cv2.imwrite(jpeg, cv2.imread(photo))
        with open(photo, "rb") as f:
            bad_crc = bytearray(f.read())
        bad_crc[bad_crc.index(b"IDAT") + 8] ^= 0xFF
        with open(self.path("crc.png"), "wb") as f:
            f.write(bad_crc)
        with open(photo, "rb") as f:
            whole = f.read()
        with open(self.path("no_end.png"), "wb") as f:
            f.write(whole[:-12])                       # every pixel, but no IEND chunk
        bad_header = bytearray(whole)
        bad_header[20] ^= 0x01                         # the height, under the IHDR's CRC
        with open(self.path("header_crc.png"), "wb") as f:
            f.write(bad_header)
        cases = [
            ([self.path("missing.jpg")], "unreadable file: No such file or directory"),
            ([text], "not an image"),
            ([fifo], "not a regular file"),                     # never opened for reading: no hang
            ([png_header_only(self.path("bomb.png"), 30000, 30000)], "image too large"),
            ([photo, "--max-pixels", str(640 * 640 - 1)], "image too large"),
            ([cut(jpeg, self.path("half.jpg"))], "corrupt image"),   # libjpeg only warns
            ([cut(photo, self.path("half.png"))], "corrupt image"),
            ([self.path("crc.png")], "corrupt image"),
            # Refused before OpenCV sees them, whose libpng would print its own lines.
            ([self.path("no_end.png")], "corrupt image"),
            ([self.path("header_crc.png")], "corrupt image"),
        ]
        if os.geteuid() != 0:  # root reads any file
            cases.append(([locked], "unreadable file: Permission denied"))
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run(*args, *LENS, "--json")
                (r,) = json_lines(out)
                self.assertEqual((code, r["status"], r["reason"]), (1, "failed", message))
                self.assertEqual(err, "optisal-measure: %s: %s\n" % (args[0], message))
        code, out, _ = run(self.path("bomb.png"), *LENS, "--json")
        self.assertEqual([json_lines(out)[0][k] for k in ("width", "height")], [30000, 30000])
        code, out, _ = run(photo, *LENS, "--max-pixels", str(640 * 640), "--json")
        self.assertEqual((code, json_lines(out)[0]["status"]), (0, "ok"))

    def test_models_that_cannot_load(self):
        photo = paint(self.path("p.png"))
        results = self.path("results.json")
        with open(results, "w") as f:
            f.write("previous\n")
        for frame, eye in (("", "eye_probe.onnx"), ("det_pair13.onnx", "corrupt.onnx")):
            for output in ([], ["--output", results]):
                with self.subTest(frame=frame, eye=eye, output=output):
                    install(frame, eye)
                    code, out, err = run(photo, *LENS, "--json", "--jobs", "2", *output)
                    self.assertEqual((code, out), (3, ""))  # not the status of a photo that failed
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn("cannot load the models", err)
                    self.assertIn(ARGS.models, err)
        with open(results) as f:
            self.assertEqual(f.read(), "previous\n")   # the previous results stay
        self.assertEqual(sorted(os.listdir(self.dir)), ["p.png", "results.json"])

    def test_models_from_a_folder(self):
        # The library's own folder holds det_pair13 (two lenses); the other one det_one.
        photo = paint(self.path("p.png"))
        other = self.path("models")
        os.makedirs(other)
        for name, fixture in (("frame.onnx", "det_one.onnx"), ("eyeball.onnx", "eye_probe.onnx")):
            shutil.copy(os.path.join(ARGS.fixtures, fixture), os.path.join(other, name))
        code, out, _ = run(photo, *LENS, "--json", "--models", other)
        self.assertEqual((code, json_lines(out)[0]["reason"]), (1, "fewer than two lenses"))
        code, out, err = run("--version", "--models", other)
        self.assertEqual((code, err), (0, ""))
        self.assertIn("models in %s:" % other, out)
        with open(os.path.join(ARGS.fixtures, "det_one.onnx"), "rb") as f:
            self.assertIn(hashlib.sha256(f.read()).hexdigest(), out)
        os.remove(os.path.join(other, "eyeball.onnx"))
        code, out, err = run(photo, *LENS, "--json", "--models", other)
        self.assertEqual((code, out), (3, ""))
        self.assertIn("cannot load the models frame.onnx and eyeball.onnx from the folder %s" % other, err)

    def test_help_lists_every_option(self):
        code, out, err = run("--help")
        self.assertEqual((code, err), (0, ""))
        for option in OPTIONS:
            self.assertIn(option, out)
        self.assertIn("whole millimetres", out)
        self.assertIn("[1]", out)  # the default of --jobs
        self.assertIn("3 the models could not be loaded", out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
