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
import io
import json
import math
import os
import shutil
import subprocess
import sys
import unittest

import cv2
import numpy as np

ARGS = None
LEFT_SQUARE = (120, 200, 40, 40)    # the lens squares of det_pair13's boxes
RIGHT_SQUARE = (240, 200, 40, 40)
OPTIONS = ["--lens-width", "--lens-height", "--buffer", "--json", "--csv", "--output",
           "--annotate", "--jobs", "--no-progress", "--help"]


def install(frame, eye):
    os.makedirs(ARGS.models, exist_ok=True)
    for name, fixture in (("frame.onnx", frame), ("eyeball.onnx", eye)):
        target = os.path.join(ARGS.models, name)
        if os.path.exists(target):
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
    p = subprocess.run([ARGS.tool, *args], capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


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
        cases = [
            ("det_one.onnx", "eye_probe.onnx", {}, "fewer than two lenses"),
            ("det_empty.onnx", "eye_probe.onnx", {}, "fewer than two lenses"),
            ("det_pair13.onnx", "eye_probe.onnx", {"right": (64, 64, 0)}, "pupil not found (image-right lens)"),
            ("det_pair13.onnx", "eye_probe.onnx", {"left": (1, 64, 1)}, "pupil not found (image-left lens)"),
        ]
        for frame, eye, paint_args, reason in cases:
            with self.subTest(frame=frame, eye=eye, paint=paint_args):
                install(frame, eye)
                photo = paint(self.path("p.png"), **paint_args)
                picture = self.path("fail.jpg")
                code, out, err = run(photo, "--lens-width", "50", "--lens-height", "30", "--json",
                                     "--annotate", picture)
                (r,) = json_lines(out)
                self.assertEqual((code, r["status"], r["reason"]), (1, "failed", reason))
                self.assertTrue(all(r[k] is None for k in ("pd", "left_height")))
                self.assertEqual(err.strip(), "optisal-measure: %s: %s" % (photo, reason))
                self.assertIsNotNone(cv2.imread(picture))  # failures are drawn too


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
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                code, out, err = run(*inputs, "--lens-width", "50", "--lens-height", "30", "--json",
                                     "--jobs", jobs, "--annotate", self.path("pictures"))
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

    def test_library_lines_stay_off_the_results(self):
        # This locator's run fails: the library passes the runtime's message on to
        # standard output at every lens, in the middle of the measuring.
        install("det_pair13.onnx", "bad_eye_fails_at_run.onnx")
        photos = self.photos(4)
        for fmt in ("--json", "--csv"):
            with self.subTest(fmt=fmt):
                code, out, err = run(*photos, "--lens-width", "50", "--lens-height", "30", fmt, "--jobs", "2")
                self.assertEqual(code, 1)
                self.assertIn("cannot be reshaped", err)
                self.assertNotIn("cannot be reshaped", out)
                if fmt == "--json":
                    self.assertEqual(len(json_lines(out)), 4)
                else:
                    self.assertEqual(len(list(csv.DictReader(io.StringIO(out)))), 4)


class BadInput(Base):
    def test_usage_errors(self):
        photo = paint(self.path("p.png"))
        empty = self.path("empty")
        os.makedirs(empty)
        cases = [
            ([photo, "--lens-width", "abc", "--lens-height", "30"], "not a positive number"),
            ([photo, "--lens-width", "0", "--lens-height", "30"], "not a positive number"),
            ([photo, "--lens-width", "50", "--lens-height", "-5"], "not a positive number"),
            ([photo, "--lens-width", "nan", "--lens-height", "30"], "not a positive number"),
            ([photo, "--lens-width", "inf", "--buffer"], "not a positive number"),
            ([photo, "--lens-width", "52.5", "--lens-height", "30"], "whole millimetres"),
            ([photo, "--lens-width", "50"], "no lens height"),
            ([photo, "--lens-height", "30"], "no lens width"),
            ([photo, "--lens-width"], "needs a value"),
            (["--lens-width", "50", "--lens-height", "30"], "no photo"),
            ([photo, "--lens-width", "50", "--lens-height", "30", "--frobnicate"], "unknown option"),
            ([photo, "--lens-width", "50", "--lens-height", "30", "--jobs", "0"], "--jobs"),
            ([photo, "--lens-width", "50", "--lens-height", "30", "--json", "--csv"], "exclude"),
            ([empty, "--lens-width", "50", "--lens-height", "30"], "holds no photo"),
            ([self.path("missing.csv"), "--lens-width", "50", "--lens-height", "30"], "cannot read the manifest"),
        ]
        bad_row = self.path("bad.csv")
        with open(bad_row, "w") as f:
            f.write("p.png,50,30\np.png,wide,30\n")
        cases.append(([bad_row, "--json"], "bad.csv:2: lens width"))
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)

    def test_unreadable_and_non_image_files(self):
        locked = self.path("locked.jpg")
        shutil.copy(paint(self.path("p.png")), locked)
        os.chmod(locked, 0)
        text = self.path("notes.jpg")
        with open(text, "w") as f:
            f.write("not a photo\n")
        cases = [(self.path("missing.jpg"), "unreadable file: No such file or directory"),
                 (text, "not an image")]
        if os.geteuid() != 0:  # root reads any file
            cases.append((locked, "unreadable file: Permission denied"))
        for path, message in cases:
            with self.subTest(path=path):
                code, out, err = run(path, "--lens-width", "50", "--lens-height", "30")
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)
                self.assertEqual(code, 1)

    def test_models_that_cannot_load(self):
        photo = paint(self.path("p.png"))
        for frame, eye in (("", "eye_probe.onnx"), ("det_pair13.onnx", "corrupt.onnx")):
            with self.subTest(frame=frame, eye=eye):
                install(frame, eye)
                code, out, err = run(photo, "--lens-width", "50", "--lens-height", "30", "--json", "--jobs", "2")
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("cannot load the models", err)
                self.assertIn(ARGS.models, err)

    def test_help_lists_every_option(self):
        code, out, err = run("--help")
        self.assertEqual((code, err), (0, ""))
        for option in OPTIONS:
            self.assertIn(option, out)
        self.assertIn("whole millimetres", out)
        self.assertIn("[1]", out)  # the default of --jobs


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
