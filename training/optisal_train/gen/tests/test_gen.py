"""Tests of the composite generator: exact truth, splits, sets, 3D sprites, smile pupils.

  /usr/bin/python3 -m pytest -q training/optisal_train/gen/tests
"""
import json
import math
import os

import cv2
import numpy as np
import pytest


from optisal_train.gen import compose
from optisal_train.gen import contact_sheet
from optisal_train.gen import exif
from optisal_train.gen import faces
from optisal_train.gen import make_set
from optisal_train.gen import optics
from optisal_train.gen import pose as posing
from optisal_train.gen import relabel
from optisal_train.gen import shapes
from optisal_train.gen import smile_pupils
from optisal_train.gen import sprites3d
from optisal_train.gen import turn

HAVE_FACES = os.path.exists(os.path.join(faces.FACES_DIR, "pupils_eyes.csv"))
needs_faces = pytest.mark.skipif(not HAVE_FACES, reason="face data not present")


def level(rec):
    """Outlines and pupils of a record in the frame's level millimetres."""
    th = math.radians(rec["roll_deg"])
    c, s = math.cos(th), math.sin(th)
    rot = np.array([[c, s], [-s, c]])
    k = rec["mm_per_px"]
    outl = [np.array(o) @ rot.T * k for o in rec["lens_outlines"]]
    pup = np.array(rec["pupils"]) @ rot.T * k
    return outl, pup


def check_record(rec, img, whole_sizes=True):
    """Every truth field must follow from the recorded geometry."""
    assert img.shape[:2] == (rec["height"], rec["width"])
    outl, pup = level(rec)
    t = rec["truth_mm"]
    lo = [o.min(0) for o in outl]
    hi = [o.max(0) for o in outl]
    w = [hi[i][0] - lo[i][0] for i in range(2)]
    h = [hi[i][1] - lo[i][1] for i in range(2)]
    if whole_sizes:
        assert w == pytest.approx([rec["A_mm"]] * 2, abs=1e-6)
        assert h == pytest.approx([rec["B_mm"]] * 2, abs=1e-6)
    else:
        assert np.mean(w) == pytest.approx(rec["A_mm"], abs=1e-6)
        assert np.mean(h) == pytest.approx(rec["B_mm"], abs=1e-6)
    centre = (hi[0][0] + lo[1][0]) / 2
    assert t["left_mono_pd"] == pytest.approx(centre - pup[0][0], abs=1e-6)
    assert t["right_mono_pd_geometric"] == pytest.approx(pup[1][0] - centre, abs=1e-6)
    assert t["pd"] == pytest.approx(float(np.hypot(*(pup[1] - pup[0]))), abs=1e-6)
    assert t["right_mono_pd"] == pytest.approx(t["pd"] - t["left_mono_pd"], abs=1e-9)
    assert t["left_height"] == pytest.approx(hi[0][1] - pup[0][1], abs=1e-6)
    assert t["right_height"] == pytest.approx(hi[1][1] - pup[1][1], abs=1e-6)
    assert lo[1][0] - hi[0][0] == pytest.approx(rec["bridge_mm"], abs=1e-2)
    for o, b in zip(rec["lens_outlines"], rec["lens_boxes"]):
        o = np.array(o)
        assert len(o) == shapes.OUTLINE_POINTS
        assert b == pytest.approx([o[:, 0].min(), o[:, 1].min(), np.ptp(o[:, 0]), np.ptp(o[:, 1])], abs=1e-9)
    # the image-left lens comes first, pupils inside their own lens
    assert np.mean(np.array(rec["lens_outlines"][0])[:, 0]) < np.mean(np.array(rec["lens_outlines"][1])[:, 0])
    for o, p in zip(rec["lens_outlines"], rec["pupils"]):
        assert cv2.pointPolygonTest(np.array(o, np.float32), tuple(map(float, p)), False) > 0
    # realistic fitting
    assert 54 <= t["pd"] <= 74.5 and t["pd"] < rec["A_mm"] + rec["bridge_mm"]
    for hgt in (t["left_height"], t["right_height"]):
        assert 0.44 * rec["B_mm"] <= hgt <= 0.71 * rec["B_mm"]


def source(face_image):
    return [s for s in faces.load_sources() if s["face_image"] == face_image][0]


@needs_faces
@pytest.mark.parametrize("family,roll,size", [
    ("rectangular", 0.3, (800, 600)),
    ("cat_eye", 12.0, (640, 900)),
    ("aviator", -13.5, (1000, 750)),
    ("rimless", -0.8, (700, 700)),
    ("half_rim", 5.0, (900, 600)),
    ("browline", -6.0, (640, 480)),
])
def test_truth_follows_rendered_geometry(family, roll, size):
    rng = np.random.default_rng([42, len(family)])
    img, rec = compose.make_composite(source("neutral_front/001_03.jpg"), rng, [],
                                      dict(family=family, roll=roll, size=size))
    check_record(rec, img)
    assert rec["roll_deg"] == pytest.approx(roll, abs=1e-6)
    # positive roll: the image-left lens is higher (smaller y)
    cy = [np.mean(np.array(o)[:, 1]) for o in rec["lens_outlines"]]
    if abs(roll) > 1:
        assert (cy[0] < cy[1]) == (roll > 0)


@needs_faces
def test_rim_is_drawn_on_the_true_outline():
    """A black thick rim must darken the photo just outside the recorded outline,
    and leave the lens centre (skin seen through it) clearly brighter."""
    rng = np.random.default_rng(7)
    img, rec = compose.make_composite(source("neutral_front/002_03.jpg"), rng, [],
                                      dict(family="rounded_rect", material="acetate_thick", finish="black",
                                           tint="none", size=(1200, 900), roll=4.0, clean=True,
                                           magnification=1.0))
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY).astype(np.float32)
    ppmm = 1 / rec["mm_per_px"]
    for o, p in zip(rec["lens_outlines"], rec["pupils"]):
        o = np.array(o)
        c = o.mean(0)
        ring = c + (o - c) * (1 + 1.5 * ppmm / np.linalg.norm(o - c, axis=1, keepdims=True))
        on_rim = np.mean([grey[int(round(y)), int(round(x))] for x, y in ring])
        inner = c + (o - c) * 0.6
        in_lens = np.mean([grey[int(round(y)), int(round(x))] for x, y in inner])
        assert on_rim < 60 and in_lens > on_rim + 50


@needs_faces
def test_pupil_visibility_follows_the_light_at_the_pupil(monkeypatch):
    """The same composite made behind a sunglass tint and behind a clear "tint" (the
    rest of the draw is the same; glare off so that the light through the lens is
    all there is): the darkening measured on the iris must match the recorded
    pupil_transmission, and a pupil is hidden exactly where that light is low.
    Gradient tints leave the pupil row much lighter than the tint itself, so such
    pupils stay visible."""
    monkeypatch.setitem(compose.TINTS, "clear", ((1.0, 1.0, 1.0), 1.0))
    monkeypatch.setattr(compose, "glare_map", lambda rng, h, w, *a: np.zeros((h, w), np.float32))
    dark = float(np.mean(compose.TINTS["sun_grey"][0]))
    seen_gradient = seen_hidden = 0
    for seed in range(12):
        made = []
        for tint in ("sun_grey", "clear"):
            rng = np.random.default_rng([5, seed])
            made.append(compose.make_composite(source("neutral_front/003_03.jpg"), rng, [],
                                               dict(family="round", tint=tint, clean=True, size=(900, 700))))
        (img_dark, rec), (img_clear, _) = made
        for e in range(2):
            x, y = rec["pupils"][e]
            m = np.zeros(img_dark.shape[:2], np.uint8)
            cv2.circle(m, (int(round(x)), int(round(y))), max(2, int(0.7 * rec["iris_radius_px"][e])), 1, -1)
            ratio = img_dark[m > 0].astype(np.float32).mean() / img_clear[m > 0].astype(np.float32).mean()
            t = rec["pupil_transmission"][e]
            assert ratio == pytest.approx(t, abs=0.04)
            assert rec["pupil_visible"][e] == (t > compose.HIDDEN_LIGHT)
            seen_gradient += t > dark + 0.05
            seen_hidden += not rec["pupil_visible"][e]
    assert seen_gradient and seen_hidden

def test_pick_indices_keep_extremes_of_every_version():
    rng = np.random.default_rng(3)
    dense = shapes.lens_shape("cat_eye", rng, 52, 34)
    th = math.radians(11)
    rot = dense @ np.array([[math.cos(th), -math.sin(th)], [math.sin(th), math.cos(th)]]).T
    idx = shapes.pick_indices([dense, rot])
    assert len(idx) == shapes.OUTLINE_POINTS and len(set(idx)) == len(idx) and idx == sorted(idx)
    for full in (dense, rot):
        assert np.allclose(full[idx].min(0), full.min(0)) and np.allclose(full[idx].max(0), full.max(0))
    assert np.allclose(np.ptp(dense, 0), [52, 34])


@needs_faces
def test_splits_are_by_person():
    sp = faces.split_sources(faces.load_sources())
    people = {k: {s["person"] for s in v} for k, v in sp.items()}
    assert not (people["train"] & people["val"]) and not (people["train"] & people["test"]) \
        and not (people["val"] & people["test"])
    assert len(people["val"]) == 10
    assert "lisa" in people["train"]
    for p in people["test"]:
        assert p.startswith("canada/") or int(p.split("/")[1]) % 5 == 0
    for p in people["train"] | people["val"]:
        assert not p.startswith("canada/") and (p == "lisa" or int(p.split("/")[1]) % 5 != 0)
    assert len([p for p in people["test"] if p.startswith("london/")]) == 16


@needs_faces
def test_make_set_is_deterministic_and_resumes(tmp_path):
    out = str(tmp_path / "set")
    args = ["--out", out, "--count", "5", "--seed", "3", "--jobs", "1", "--no-3d"]
    assert make_set.main(args) == 0
    man = os.path.join(out, "manifest.jsonl")
    lines = open(man).read().splitlines()
    assert len(lines) == 5 and os.path.exists(os.path.join(out, "DONE"))
    recs = [json.loads(l) for l in lines]
    assert {r["split"] for r in recs} <= {"train", "val", "test"}
    first = {r["id"]: open(os.path.join(out, r["image"]), "rb").read() for r in recs}
    for r in recs:
        check_record(r, cv2.imread(os.path.join(out, r["image"])))
    # drop two composites (one torn line) and resume
    os.remove(os.path.join(out, "DONE"))
    with open(man, "w") as f:
        f.write("\n".join(lines[:3]) + "\n" + lines[3][:20])
    assert make_set.main(args) == 0
    recs2 = [json.loads(l) for l in open(man) if l.strip().startswith("{") and l.strip().endswith("}")]
    assert sorted(r["id"] for r in recs2) == sorted(first)
    by_id = {r["id"]: r for r in recs2}
    for r in recs:
        assert by_id[r["id"]] == r
        assert open(os.path.join(out, r["image"]), "rb").read() == first[r["id"]]
    assert not [n for n in os.listdir(os.path.join(out, "images")) if "tmp" in n]
    # the set's contact sheet: five panels in rows of three, 4 px apart
    picture_path = str(tmp_path / "sheet.png")
    assert contact_sheet.main(["--set", out, "--out", picture_path, "--n", "5", "--cols", "3", "--tile", "120"]) == 0
    picture = cv2.imread(picture_path)
    assert picture.shape[1] == 3 * 120 + 2 * 4 and picture.shape[0] > 2 * 120
    assert (picture[-20:, -120:] == 20).all()  # the sixth place stays blank



@needs_faces
def test_retint_remakes_an_old_set_as_a_new_one_would_be(tmp_path, monkeypatch):
    """A set made while sunglass lenses were rendered at their transmission (seen
    through once), then --retint: its images and records must be byte for byte those
    of the same set made now, and a plain relabel must then find nothing to change."""
    monkeypatch.setattr(compose, "sample_tint", lambda rng, sunglasses=False: "sun_grey")
    args = ["--count", "3", "--seed", "4", "--jobs", "1", "--no-3d"]
    old, new = str(tmp_path / "old"), str(tmp_path / "new")
    monkeypatch.setitem(compose.TINTS, "sun_grey", (compose.SUNGLASS_LENSES["sun_grey"], 1.0))
    assert make_set.main(["--out", old] + args) == 0
    monkeypatch.setitem(compose.TINTS, "sun_grey", (tuple(t * t for t in compose.SUNGLASS_LENSES["sun_grey"]), 1.0))
    assert make_set.main(["--out", new] + args) == 0

    def contents(d):
        recs = sorted((json.loads(line) for line in open(os.path.join(d, "manifest.jsonl"))), key=lambda r: r["id"])
        return recs, [open(os.path.join(d, r["image"]), "rb").read() for r in recs]

    before = contents(old)
    relabel.main(["--set", old, "--retint", "--jobs", "1", "--no-3d"])
    after, wanted = contents(old), contents(new)
    assert after[1] == wanted[1] and after[1] != before[1]
    assert after[0] == wanted[0]
    assert os.path.exists(os.path.join(old, "RETINTED"))
    assert not [n for n in os.listdir(os.path.join(old, "images")) if "tmp" in n]
    relabel.main(["--set", new, "--jobs", "1", "--no-3d"])   # raises if an image differs
    assert contents(new) == wanted

def _fake_sprite_dir(d):
    """One 3D-style sprite with lenses of a non-whole size and a native scale."""
    ppmm = 7.3
    h, w = int(60 * ppmm), int(150 * ppmm)
    img = np.zeros((h, w, 4), np.uint8)
    cx, cy = w / 2, h / 2
    A, B, br = 51.4, 37.7, 17.2
    outl = []
    for sgn in (-1, 1):
        x_in = cx + sgn * br / 2 * ppmm
        x_out = cx + sgn * (br / 2 + A) * ppmm
        xs = sorted([x_in, x_out])
        e = [[xs[0] + (xs[1] - xs[0]) * (0.5 + 0.5 * math.cos(a)), cy + B / 2 * ppmm * math.sin(a)]
             for a in np.linspace(0, 2 * math.pi, 90, endpoint=False)]
        outl.append(e)
        cv2.polylines(img, [np.round(np.array(e)).astype(np.int32)], True, (20, 20, 20, 255), int(3 * ppmm))
    cv2.imwrite(os.path.join(d, "glasses-99.png"), img)
    with open(os.path.join(d, "glasses-99.json"), "w") as f:
        json.dump(dict(px_per_mm=ppmm, lens_outlines=outl[::-1], A_mm=A, B_mm=B, bridge_mm=br,
                       sunglasses=False, credit="test sprite"), f)


@needs_faces
def test_3d_sprite_rescaled_to_whole_sizes(tmp_path, monkeypatch):
    _fake_sprite_dir(str(tmp_path))
    monkeypatch.setattr(sprites3d, "SPRITE_DIR", str(tmp_path))
    assert sprites3d.load_pool() == []          # no DONE file yet
    pool = sprites3d.load_pool(require_done=False)
    assert len(pool) == 1 and pool[0]["outlines"][0][:, 0].mean() < pool[0]["outlines"][1][:, 0].mean()
    for seed in range(3):
        rng = np.random.default_rng(seed)
        img, rec = compose.make_composite(source("neutral_front/003_03.jpg"), rng, pool,
                                          dict(family="3d:glasses-99", roll=-7.0, size=(900, 700)))
        assert rec["family"] == "3d:glasses-99"
        assert isinstance(rec["A_mm"], int) and isinstance(rec["B_mm"], int)
        check_record(rec, img, whole_sizes=False)
        # the sprite's dark rim is drawn where the outline says
        grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
        o = np.array(rec["lens_outlines"][1])
        vals = [grey[int(round(y)), int(round(x))] for x, y in o]
        assert np.median(vals) < 70


def test_realistic_sets_draw_from_both_sprite_batches(tmp_path, monkeypatch):
    """The studio sets keep to the first batch of models; the realistic ones add the
    second, each model once, and a folder without DONE stays out."""
    first, more = tmp_path / "first", tmp_path / "more"
    for d in (first, more):
        d.mkdir()
        _fake_sprite_dir(str(d))
    for ext in ("png", "json"):
        os.rename(more / ("glasses-99." + ext), more / ("glasses-98." + ext))
    _fake_sprite_dir(str(more))            # the same name in both: loaded once
    monkeypatch.setattr(sprites3d, "SPRITE_DIR", str(first))
    monkeypatch.setattr(sprites3d, "MORE_SPRITE_DIR", str(more))
    (first / "DONE").touch()
    names = lambda real: [sp["name"] for sp in sprites3d.load_pool(True, sprites3d.sprite_dirs(real))]
    assert names(False) == ["glasses-99"] and names(True) == ["glasses-99"]
    (more / "DONE").touch()
    assert names(False) == ["glasses-99"]
    assert names(True) == ["glasses-99", "glasses-98"]
    assert [sp["name"] for sp in sprites3d.load_pool()] == ["glasses-99"]
    os.remove(first / "DONE")
    assert sprites3d.available(True, sprites3d.sprite_dirs(True)) and not sprites3d.available()


@needs_faces
def test_smile_pupils_recover_a_known_motion():
    """Warp an annotated photo by a known similarity: the located pupils must
    follow it to a pixel."""
    s = source("neutral_front/004_03.jpg")
    img = cv2.imread(os.path.join(faces.FACES_DIR, s["face_image"]))
    th, sc = math.radians(3.0), 1.04
    c = np.array(s["pupils"]).mean(0)
    M = cv2.getRotationMatrix2D(tuple(c), 3.0, sc)
    M[:, 2] += [14.0, -9.0]
    moved = cv2.warpAffine(img, M, (img.shape[1], img.shape[0]), flags=cv2.INTER_LINEAR,
                           borderMode=cv2.BORDER_REPLICATE)
    rec, why = smile_pupils.locate(img, moved, s["pupils"], s["iris_r"])
    assert rec is not None, why
    want = np.array(s["pupils"]) @ M[:, :2].T + M[:, 2]
    assert np.abs(np.array(rec["pupils"]) - want).max() < 1.0
    assert rec["scale"] == pytest.approx(sc, abs=0.01)
    _ = th
    # an unrelated photo must be refused
    other = cv2.imread(os.path.join(faces.FACES_DIR, "neutral_front/006_03.jpg"))
    rec2, _ = smile_pupils.locate(img, cv2.flip(other, 0), s["pupils"], s["iris_r"])
    assert rec2 is None


def _conic_box(Hm, centre, r):
    """Exact bounding box of the image of a circle under the homography Hm: the
    tangents x = c and y = c of the image conic, from its dual."""
    cx, cy = centre
    C = np.array([[1, 0, -cx], [0, 1, -cy], [-cx, -cy, cx * cx + cy * cy - r * r]], float)
    D = Hm @ np.linalg.inv(C) @ Hm.T          # dual conic of the image
    out = []
    for k in range(2):
        # line with 1 at k and -c at 2: D[k,k] - 2 c D[k,2] + c^2 D[2,2] = 0
        c = np.roots([D[2, 2], -2 * D[k, 2], D[k, k]]).real
        out.append(sorted(c))
    return np.array([out[0][0], out[1][0], out[0][1] - out[0][0], out[1][1] - out[1][0]])


@pytest.mark.parametrize("yaw,pitch,focal", [(0.0, 0.0, 3.0), (14.0, -9.0, 0.75), (-11.0, 7.5, 1.0)])
def test_lens_box_is_exact_in_perspective(yaw, pitch, focal):
    """The box of a lens outline mapped point by point through the pose's front-plane
    homography is the box of the lens's true image (a circle's image conic), and the
    homography agrees with the full projection on the front plane; the pupils (behind
    the lenses) land exactly where the fit puts them."""
    rng = np.random.default_rng(2)
    pupils_mm = np.array([[-31.0, 1.5], [30.5, 1.0]])
    want = np.array([[612.3, 401.7], [781.9, 398.2]])
    pose = posing.make_pose(rng, pupils_mm, want, (1400, 1000), want.mean(0), 61.5, yaw=yaw, pitch=pitch,
                            focal=focal, depth=14.0)
    p3 = np.hstack([pupils_mm, [[14.0], [14.0]]])
    assert np.abs(pose.project(p3) - want).max() < 1e-9
    t = np.linspace(0, 2 * math.pi, 8192, endpoint=False)
    for centre in ((-33.0, 0.5), (34.0, -1.0)):
        circle = np.stack([centre[0] + 24 * np.cos(t), centre[1] + 24 * np.sin(t)], 1)
        img = compose.project(pose.H, circle)
        assert np.abs(img - pose.project(circle)).max() < 1e-9
        box = [img[:, 0].min(), img[:, 1].min(), np.ptp(img[:, 0]), np.ptp(img[:, 1])]
        assert box == pytest.approx(_conic_box(pose.H, centre, 24.0), abs=2e-3)
    if yaw:   # the lens on the side turned towards the camera looks wider
        near = 1 if yaw > 0 else 0
        widths = [np.ptp(compose.project(pose.H, np.stack([c + 24 * np.cos(t), 24 * np.sin(t)], 1))[:, 0])
                  for c in (-33.0, 34.0)]
        assert widths[near] > widths[1 - near] * 1.01


@pytest.mark.parametrize("focal,size", [(0.8, (1400, 1050)), (3.0, (1500, 1000)), (0.9, (1200, 1200))])
def test_photo_focal_and_exif_tags_give_the_camera_distance(focal, size):
    """A length on the front plane facing the camera is seen at photo_focal / distance
    pixels per mm (the pinhole's focal length times the final fit's scale); the EXIF
    tags carry that focal length as FocalLength on the sensor and, for a photo of the
    sensor's own aspect, as FocalLengthIn35mmFilm by the diagonal, to its rounding."""
    rng = np.random.default_rng(5)
    pupils_mm = np.array([[-31.0, 0.0], [31.0, 0.0]])
    want = np.array([[size[0] / 2 - 90.0, size[1] / 2], [size[0] / 2 + 90.0, size[1] / 2]])
    pose = posing.make_pose(rng, pupils_mm, want, size, want.mean(0), 62.0, yaw=0.0, pitch=0.0,
                            focal=focal, depth=14.0)
    ends = pose.project(np.array([[-25.0, 0.0], [25.0, 0.0]]))
    width_px = float(np.hypot(*(ends[1] - ends[0])))
    assert pose.photo_focal * 50.0 / width_px == pytest.approx(pose.distance, rel=1e-9)
    assert abs(pose.photo_focal / pose.focal - 1) > 0.005   # the fit's scale is not 1: it counts
    tags = exif.camera_tags(pose.photo_focal, size)
    long_mm, short_mm = tags["sensor_mm"]
    assert (long_mm, short_mm) == (exif.PHONE_SENSOR_MM if focal < 1.25 else exif.CAMERA_SENSOR_MM)
    pitch = min(long_mm / max(size), short_mm / min(size))
    assert tags["focal_mm"] == pytest.approx(pose.photo_focal * pitch, abs=0.005)
    if abs(max(size) / min(size) - long_mm / short_mm) < 0.02:
        from_35mm = tags["focal_35mm"] * math.hypot(*size) / exif.FULL_FRAME_DIAGONAL_MM
        assert from_35mm == pytest.approx(pose.photo_focal, rel=0.5 / tags["focal_35mm"] + 1e-9)


def test_exif_goes_into_the_jpeg_without_touching_its_pixels():
    img = np.random.default_rng(1).integers(0, 256, (48, 64, 3), dtype=np.uint8)
    jpeg = cv2.imencode(".jpg", img)[1].tobytes()
    tags = exif.camera_tags(50.0, (64, 48))
    data = exif.with_exif(jpeg, exif.exif_block(tags, (64, 48)))
    assert np.array_equal(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR),
                          cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR))
    from PIL import Image
    import io
    read = Image.open(io.BytesIO(data)).getexif().get_ifd(exif.TAG_EXIF_IFD)
    assert read[exif.TAG_FOCAL_35MM] == tags["focal_35mm"]
    assert float(read[exif.TAG_FOCAL_LENGTH]) == pytest.approx(tags["focal_mm"], abs=1e-3)
    assert (read[exif.TAG_PIXEL_X], read[exif.TAG_PIXEL_Y]) == (64, 48)
    with pytest.raises(ValueError):
        exif.with_exif(b"\x89PNG....", b"Exif\0\0")


@needs_faces
def test_a_split_alone_and_realistic_composites_carry_their_camera(tmp_path):
    out = str(tmp_path / "set")
    assert make_set.main(["--out", out, "--count", "2", "--seed", "4", "--jobs", "1", "--no-3d", "--real",
                          "--split", "test"]) == 0
    recs = [json.loads(l) for l in open(os.path.join(out, "manifest.jsonl"))]
    assert sorted(r["id"] for r in recs) == ["000000", "000001"] and os.path.exists(os.path.join(out, "DONE"))
    assert make_set.main(["--out", str(tmp_path / "val"), "--count", "4", "--seed", "4", "--jobs", "1",
                          "--no-3d", "--split", "val"]) == 0
    assert [json.loads(l)["id"] for l in open(str(tmp_path / "val" / "manifest.jsonl"))] == ["000002", "000003"]
    from PIL import Image
    for r in recs:
        assert r["exif"] == exif.camera_tags(r["pose"]["photo_focal_px"], (r["width"], r["height"]))
        with Image.open(os.path.join(out, r["image"])) as im:
            assert im.size == (r["width"], r["height"])
            tags = im.getexif().get_ifd(exif.TAG_EXIF_IFD)
        assert tags[exif.TAG_FOCAL_35MM] == r["exif"]["focal_35mm"]
        assert (tags[exif.TAG_PIXEL_X], tags[exif.TAG_PIXEL_Y]) == (r["width"], r["height"])


@needs_faces
@pytest.mark.parametrize("family,yaw,pitch", [("rounded_rect", 13.0, -8.0), ("oval", -10.0, 9.0)])
def test_realistic_rim_follows_the_outline_in_perspective(family, yaw, pitch):
    """A realistic composite with the head turned and tipped: boxes are the boxes of
    the recorded outlines, each pupil inside its lens, and a black rim darkens the
    photo just outside the recorded outline (the sprite is warped with the same
    homography the outline went through)."""
    rng = np.random.default_rng([9, len(family)])
    img, rec = compose.make_composite(source("neutral_front/002_03.jpg"), rng, [],
                                      dict(family=family, material="acetate_thick", finish="black", tint="none",
                                           size=(1400, 1000), roll=3.0, clean=True, magnification=1.0,
                                           pose=dict(yaw=yaw, pitch=pitch, focal=0.75)), real=True)
    assert rec["style"] == "real" and rec["pose"]["yaw_deg"] == yaw and rec["pose"]["pitch_deg"] == pitch
    assert 250 <= rec["pose"]["camera_mm"] <= 3000
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY).astype(np.float32)
    ppmm = 1 / rec["mm_per_px"]
    for o, b, p in zip(rec["lens_outlines"], rec["lens_boxes"], rec["pupils"]):
        o = np.array(o)
        assert len(o) == shapes.OUTLINE_POINTS
        assert b == pytest.approx([o[:, 0].min(), o[:, 1].min(), np.ptp(o[:, 0]), np.ptp(o[:, 1])], abs=1e-9)
        assert cv2.pointPolygonTest(np.array(o, np.float32), tuple(map(float, p)), False) > 0
        c = o.mean(0)
        ring = c + (o - c) * (1 + 1.2 * ppmm / np.linalg.norm(o - c, axis=1, keepdims=True))
        on_rim = np.mean([grey[int(round(y)), int(round(x))] for x, y in ring])
        inner = c + (o - c) * 0.6
        in_lens = np.mean([grey[int(round(y)), int(round(x))] for x, y in inner])
        assert on_rim < 60 and in_lens > on_rim + 50
    # the truth stays the physical fit, in the frame's own millimetres
    t = rec["truth_mm"]
    assert 54 <= t["pd"] <= 74.5 and 0.44 * rec["B_mm"] <= t["left_height"] <= 0.81 * rec["B_mm"]


def _saturated(layer, visible=0.08, chroma=0.4):
    """Whether a light layer (h x w x 3) has a visible pixel of a strong colour."""
    mx, mn = layer.max(2), layer.min(2)
    return bool(np.any((mx > visible) & ((mx - mn) / np.maximum(mx, 1e-6) > chroma)))


def test_coating_reflections_are_mostly_whitish_with_coloured_edges():
    """Real portraits mostly show faint whitish reflections with the coating's hue on
    their edges: strongly coloured ones must stay rare among realistic composites,
    while the core of a reflection stays white and its edge takes the hue."""
    lay = np.zeros((40, 60), np.float32)
    cv2.circle(lay, (30, 20), 8, 0.6, -1)
    lay = cv2.GaussianBlur(lay, (0, 0), 3)
    col = optics.coating_colours(lay, optics.AR_HUES[0], 1.0)
    core, edge = col[20, 30], col[20, 42]
    assert np.ptp(core) / core.max() < 0.05 and np.ptp(edge) / edge.max() > 0.3
    boxes = [(5, 5, 40, 30), (55, 5, 40, 30)]
    share = {}
    for whitish in (False, True):
        hits = [any(_saturated(l) for l in optics.light_reflections(np.random.default_rng([7, i]), 40, 100, boxes,
                                                                    whitish=whitish)) for i in range(300)]
        share[whitish] = np.mean(hits)
    assert share[True] < 0.15 < 0.5 < share[False]


def _shadow_scene(material, rim_rows):
    """A grey face with a horizontal bar of rim (rows rim_rows) over it."""
    h, w = 120, 160
    f_a = np.zeros((h, w), np.float32)
    f_a[rim_rows[0]:rim_rows[1], 20:140] = 1.0
    return compose.Scene(real=True, ppmm=4.0, rw=w, rh=h, f_a=f_a, temple_alpha=None,
                         roi=np.full((h, w, 3), 0.6, np.float32), fr=dict(material=material, finish="black"))


def test_frame_shadow_falls_below_the_rim_darker_for_thick_rims():
    """The key light's shadow of the rim lies displaced below it (the light above
    the camera) by the frame's distance to the skin, and thick acetate casts a darker
    one than rimless lenses under the same light."""
    dark = {}
    for material in ("acetate_thick", "rimless"):
        sc = _shadow_scene(material, (40, 52))
        compose.rim_shadow(np.random.default_rng(3), sc)
        col = 0.6 - sc.roi[:, 80, 1]
        below = int(np.argmax(col))
        assert 46 < below <= 46 + 15 * math.tan(math.radians(40)) * 4 + 1
        assert col[:30].max() < 0.2 * col.max()
        dark[material] = col.max()
    assert dark["acetate_thick"] > 1.5 * dark["rimless"] > 0


@needs_faces
def test_frame_shadow_and_face_turn_keep_the_truth():
    """Neither the frame's shadow nor the turn of the face changes the labels beyond
    moving the pupils with the warp: with the shadow off the record is the same; with
    the face kept frontal, the recorded pupils are the turned ones warped back."""
    force = dict(family="rectangular", material="acetate_thick", tint="none", size=(900, 700), roll=4.0,
                 ipd_px=170, pose=dict(yaw=14.0, pitch=-8.0, focal=0.8))

    def make(**kw):
        return compose.make_composite(source("neutral_front/001_03.jpg"), np.random.default_rng([11, 2]), [],
                                      dict(force, **kw), real=True)
    img, rec = make()
    img0, rec0 = make(shadow=0.0)
    assert rec0 == rec and not np.array_equal(img0, img)
    _, flat = make(turn_face=False)
    p = np.array(flat["pupils"])
    roll = math.atan2(p[1, 1] - p[0, 1], p[1, 0] - p[0, 0])
    ft = turn.FaceTurn(14.0, -8.0, p.mean(0), roll, 170 / flat["truth_mm"]["pd"])
    assert np.abs(ft.forward(p) - np.array(rec["pupils"])).max() < 1e-9
    assert np.abs(p - np.array(rec["pupils"])).max() > 0.3


@pytest.mark.parametrize("yaw,pitch,roll", [(15.0, 10.0, 0.0), (-15.0, -10.0, 0.25), (7.0, -4.0, -0.2)])
def test_face_turn_moves_a_pupil_where_its_point_goes(yaw, pitch, roll):
    """A dot drawn at a pupil lands, in the turned photo, on the pupil's warped
    position to well under a pixel; the warp never folds and the side turning away
    is compressed."""
    ft = turn.FaceTurn(yaw, pitch, (400.3, 300.7), roll, 5.0)
    pupils = np.array([[370.2, 305.4], [431.7, 296.1]])
    yy, xx = np.mgrid[0:700, 0:900].astype(np.float32)
    img = sum(np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / 8.0) for x, y in pupils).astype(np.float32)
    out = ft.apply(img)
    for q in ft.forward(pupils):
        x0, y0 = int(q[0]) - 8, int(q[1]) - 8
        win = out[y0:y0 + 17, x0:x0 + 17]
        cy, cx = [(win * g).sum() / win.sum() for g in np.mgrid[y0:y0 + 17, x0:x0 + 17]]
        assert abs(cx - q[0]) < 0.05 and abs(cy - q[1]) < 0.05
    grid = np.stack(np.meshgrid(np.arange(0, 900, 6.0), np.arange(0, 700, 6.0)), -1).reshape(-1, 2)
    e = 1e-3
    jx = (ft.forward(grid + [e, 0]) - ft.forward(grid)) / e
    jy = (ft.forward(grid + [0, e]) - ft.forward(grid)) / e
    assert (jx[:, 0] * jy[:, 1] - jx[:, 1] * jy[:, 0]).min() > 0.3
    away = np.array([400.3, 300.7]) - np.sign(yaw) * 45 * 5.0 * np.array([math.cos(roll), math.sin(roll)])
    assert ft.scale_at(away)[0] < 0.97


def test_portrait_key_light_and_backdrop():
    """The key light brightens one side of the face and darkens the other smoothly
    while the middle keeps its level (plain composites stay unlit); the portrait
    backdrop is a blue-grey cloth."""
    for real in (True, False):
        for seed in range(20):
            sc = compose.Scene(real=real, W=400, H=300, p_out=np.array([[170.0, 140.0], [230.0, 140.0]]),
                               face=np.full((300, 400, 3), 128, np.uint8))
            compose.key_light(np.random.default_rng(seed), sc)
            lit = sc.face[..., 1].astype(float)
            if real and lit.std() > 0:
                break
        if not real:
            assert (lit == 128).all()
            continue
        sides = sorted([lit[140, 110:130].mean(), lit[140, 270:290].mean()])
        assert sides[1] > 1.1 * sides[0] and abs(lit[135:145, 195:205].mean() - 128) < 4
        assert np.abs(np.diff(lit[140])).max() <= 2
    bg = compose.portrait_backdrop(np.random.default_rng(5), 320, 240)
    assert bg.shape == (240, 320, 3) and (bg[..., 0] > bg[..., 1]).mean() > 0.7 and (bg[..., 1] > bg[..., 2]).mean() > 0.7
