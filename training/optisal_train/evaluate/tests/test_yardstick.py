import hashlib
import json
import math
import os
import stat

import cv2
import numpy as np
import pytest

from optisal_train.evaluate.yardstick import cli, figures, labels, rule, sets, spread_sheet, tables, timing, variants


def record(left_box, right_box, left_pupil, right_pupil, lens=(50, 40), levelled=False):
    """A record as the tool writes it, the five values computed the library's way."""
    w = (left_box[2] + right_box[2]) / 2
    pd = math.hypot(right_pupil[0] - left_pupil[0], right_pupil[1] - left_pupil[1]) * lens[0] / w
    hl = (left_box[1] + left_box[3] - left_pupil[1]) / left_box[3] * lens[1]
    hr = (right_box[1] + right_box[3] - right_pupil[1]) / right_box[3] * lens[1]
    return {"status": "ok", "pd": pd, "lens_width": lens[0], "lens_height": lens[1], "left_height": hl,
            "right_height": hr, "levelled": levelled,
            "lenses": [{"box": list(left_box), "pupil": list(left_pupil), "pupil_score": 1.0},
                       {"box": list(right_box), "pupil": list(right_pupil), "pupil_score": 1.0}]}


def mirror(rec, width):
    """The record of the same photo mirrored."""
    (l, r) = rec["lenses"]
    flip_box = lambda b: [width - b[0] - b[2], b[1], b[2], b[3]]
    flip_pt = lambda p: [width - p[0], p[1]]
    return record(flip_box(r["box"]), flip_box(l["box"]), flip_pt(r["pupil"]), flip_pt(l["pupil"]))


def test_variants_change_the_pixels_as_named():
    img = np.random.default_rng(0).integers(0, 255, (50, 81, 3), dtype=np.uint8)
    assert np.array_equal(variants.variant_image(img, "mirrored"), img[:, ::-1])
    assert variants.variant_image(img, "scale-0.75").shape == (38, 61, 3)
    assert variants.variant_image(img, "scale-0.5").shape == (25, 40, 3)
    padded = variants.variant_image(img, "pad-10")
    assert padded.shape == (50, 89, 3)
    assert np.array_equal(padded[:, :81], img) and (padded[:, 81:] == 128).all()
    assert variants.variant_image(img, "as-is") is img and variants.variant_image(img, "jpeg-70") is img
    with pytest.raises(ValueError):
        variants.variant_image(img, "rotated")


def test_a_mirrored_record_maps_back_onto_the_photos_own_sides():
    rec = record([100, 80, 60, 40], [200, 84, 70, 44], [128, 100], [236, 102])
    q, m = figures.quantities(rec, "as-is"), figures.quantities(mirror(rec, 400), "mirrored")
    for k in q:
        assert m[k] == pytest.approx(q[k])
    assert q["ratio"] == pytest.approx(60 / 70)
    # taken as it stands, the mirrored record would swap the sides
    assert figures.quantities(mirror(rec, 400), "as-is")["ratio"] == pytest.approx(70 / 60)
    assert figures.quantities({"status": "failed"}, "as-is") is None and figures.quantities(None, "as-is") is None


@pytest.mark.parametrize("values,expected", [
    ([1.0, 1.1, 0.9], 0.2), ([2.0, 2.0], 0.0), ([1.0, None, 1.5], 0.4), ([1.0], None), ([None, None], None), ([], None)])
def test_spread_is_range_over_median_of_the_measured_values(values, expected):
    s = figures.spread(values)
    assert s == (None if expected is None else pytest.approx(expected))


def test_set_figures_count_photo_variants_and_take_spreads_of_photos_measured_twice():
    rec = record([100, 80, 60, 40], [200, 80, 60, 40], [130, 100], [230, 100])
    wider = record([100, 80, 60, 40], [200, 80, 60, 40], [130, 100], [236, 100])  # 106 px between the pupils against 100
    photos = [{"name": "a", "records": {"as-is": rec, "mirrored": mirror(wider, 400)}},
              {"name": "b", "records": {"as-is": rec, "mirrored": {"status": "failed"}}},
              {"name": "c", "records": {"as-is": {"status": "failed"}, "mirrored": {"status": "failed"}}}]
    f = figures.set_summary(photos, ("as-is", "mirrored"))
    assert f["measured"] == {"as-is": 2, "mirrored": 1}
    assert (f["photo_variants"], f["photo_variants_measured"]) == (6, 3)
    assert f["measured_in_every_variant"] == 1 and f["measured_in_some_variant"] == 2
    assert f["spread"]["pd"]["photos"] == 1
    assert f["spread"]["pd"]["median"] == pytest.approx(6 / 103)  # (106 - 100) / median of 100 and 106, px
    assert f["spread"]["ratio"]["median"] == pytest.approx(0.0)


LABEL = {"left_x": 100, "left_y": 80, "left_w": 60, "left_h": 40, "right_x": 200, "right_y": 90, "right_w": 64,
         "right_h": 40, "left_pupil_x": 128, "left_pupil_y": 100, "right_pupil_x": 232, "right_pupil_y": 111,
         "split": "heldout", "frame": "full"}


def test_a_record_equal_to_its_label_has_no_error():
    boxes, pupils = labels.label_geometry(LABEL)
    e = labels.label_errors(record(boxes[0], boxes[1], pupils[0], pupils[1]), LABEL)
    assert e["width_rel"] == [0, 0] and e["pupil_px"] == [0, 0] and e["box_off"] == 0
    assert e["pd_lw"] == pytest.approx(0, abs=1e-12)


def test_labels_compare_with_a_levelled_record_in_its_levelled_pixels():
    boxes, pupils = labels.label_geometry(LABEL)
    centres = [[b[0] + b[2] / 2, b[1] + b[3] / 2] for b in boxes]
    lc = labels.level_points(centres, boxes)
    assert lc[0][1] == pytest.approx(lc[1][1])  # the centres come level
    assert math.dist(*lc) == pytest.approx(math.dist(*centres))
    lp = labels.level_points(pupils, boxes)
    lb = [[c[0] - b[2] / 2, c[1] - b[3] / 2, b[2], b[3]] for c, b in zip(lc, boxes)]
    e = labels.label_errors(record(lb[0], lb[1], lp[0], lp[1], levelled=True), LABEL)
    assert max(e["pupil_px"]) == pytest.approx(0, abs=1e-9)
    # the same record taken as not levelled is a few pixels off the labelled pupils
    e = labels.label_errors(record(lb[0], lb[1], lp[0], lp[1]), LABEL)
    assert max(e["pupil_px"]) > 2


def test_label_errors_of_wrong_boxes_and_missing_pupils():
    boxes, pupils = labels.label_geometry(LABEL)
    rec = record([100, 80, 66, 40], [400, 300, 64, 40], pupils[0], pupils[1])
    rec["status"] = "failed"
    rec["lenses"][1]["pupil"], rec["lenses"][1]["pupil_score"] = None, 0.0
    e = labels.label_errors(rec, LABEL)
    assert e["width_rel"] == [pytest.approx(0.1), 0] and e["box_off"] == 1
    assert e["pupil_px"] == [0] and e["pd_lw"] is None
    s = labels.label_summary([e, labels.label_errors({"status": "failed", "lenses": None}, LABEL)])
    assert (s["photos"], s["photos_with_boxes"], s["pupils"], s["pd_measured"]) == (2, 1, 1, 0)
    assert s["width_rel_median"] == pytest.approx(0.05)


def test_read_labels_keeps_every_split_and_marks_complete_rows(tmp_path):
    p = tmp_path / "labels.csv"
    head = "photo,split," + ",".join(labels.LABEL_FIELDS) + ",frame,checked\n"
    p.write_text(head + "glasses/A1.jpg,heldout," + ",".join(["1"] * 12) + ",full,yes\n"
                 + "A2.jpg,tune," + ",".join(["1"] * 11) + ",,full,no\n")
    read = labels.read_labels(str(p))
    assert read["A1.jpg"]["split"] == "heldout" and read["A1.jpg"]["labelled"]
    assert read["A2.jpg"]["split"] == "tune" and not read["A2.jpg"]["labelled"]


def test_composite_truth_counts_visible_and_hidden_pupils():
    rows = [{"truth_mm": {"pd": 60, "left_height": 20, "right_height": 21}, "pupil_visible": v} for v in
            ([True, True], [True, True], [True, False], [False, False])]
    ok = lambda pd: {"status": "ok", "pd": pd, "left_height": 20.5, "right_height": 23}
    t = figures.truth_summary(rows, [ok(60.5), {"status": "failed"}, ok(62), None])
    assert t["pd_within_1mm"] == 0.25 and t["measured"] == 2
    assert (t["visible"], t["visible_not_measured"], t["hidden"], t["hidden_measured"]) == (2, 1, 2, 1)
    assert t["height_within_1mm"] == 0.25


S = {"R_photos": 13, "R_photo_variants": 78, "R_photo_variants_measured": 60, "R_share": 60 / 78,
     "R_spread_median": 0.02, "R_spread_p90": 0.07, "R_width_err_median": 0.05, "N_photos": 60, "N_measured": 0,
     "N_heldout_photos": 20, "N_heldout_measured": 0,
     "V_photos": 800, "V_pd_within_1mm": 0.75, "V_visible_not_measured": 0.012, "V_hidden_measured": 0.04}


@pytest.mark.parametrize("change,failed", [
    ({}, {"2. R better in one"}),
    ({"R_photo_variants_measured": 61, "R_share": 61 / 78}, set()),
    ({"R_spread_median": 0.0179}, set()),
    ({"R_spread_median": 0.0179, "R_spread_p90": 0.078}, {"1. R no worse"}),
    ({"R_spread_p90": 0.063}, set()),
    ({"R_spread_p90": 0.0631}, {"2. R better in one"}),
    ({"R_width_err_median": 0.044, "N_measured": 1}, {"3. N refused"}),
    ({"R_width_err_median": 0.0451}, {"2. R better in one"}),
    ({"R_width_err_median": 0.0449, "V_pd_within_1mm": 0.739}, {"4. V no worse"}),
    ({"R_width_err_median": 0.0449, "V_hidden_measured": 0.049, "V_visible_not_measured": 0.0169}, set()),
    ({"R_width_err_median": 0.0449, "V_visible_not_measured": 0.0171}, {"4. V no worse"}),
])
def test_verdict_clauses(change, failed):
    c = dict(S, **change)
    clauses = rule.verdict(S, c)
    assert {t for t, _, ok in clauses if not ok} == failed
    timed = rule.verdict(S, c, {"frame.onnx": [100.0, 104.0], "eyeball.onnx": [50.0, 53.0]})
    assert [ok for t, _, ok in timed if t.startswith("5.")] == [False]
    same = rule.verdict(S, c, {"frame.onnx": [100.0, 104.0], "eyeball.onnx": [50.0, 53.0],
                             "_same_architecture": {"frame.onnx": False, "eyeball.onnx": True}})
    assert [ok for t, _, ok in same if t.startswith("5.")] == [True]


def test_a_candidate_trained_on_some_refusals_is_judged_on_the_held_out_ones():
    c = dict(S, R_photo_variants_measured=61, R_share=61 / 78, N_measured=1)
    assert not dict((t, ok) for t, _, ok in rule.verdict(S, c))["3. N refused"]
    assert dict((t, ok) for t, _, ok in rule.verdict(S, c, n_heldout=True))["3. N refused"]
    assert not dict((t, ok) for t, _, ok in rule.verdict(S, dict(c, N_heldout_measured=1), n_heldout=True))[
        "3. N refused"]


FAKE_TOOL = r'''#!/usr/bin/python3
# Stands in for optisal-measure: finds the two dark rectangles ("lenses") of a photo and
# the bright dot ("pupil") in each, and writes records the way the tool does.
import csv, json, sys
import cv2
import numpy as np
args = sys.argv[1:]
models = args[args.index("--models") + 1] if "--models" in args else "/nowhere"
if "--version" in args:
    print("optisal-measure (stand-in)\nmodels in %s:" % models)
    sys.exit(0)
out = args[args.index("--output") + 1]
annotate = args[args.index("--annotate") + 1] if "--annotate" in args else None
lines = []
with open(next(a for a in args if a.endswith(".csv"))) as f:
    rows = list(csv.reader(f))[1:]
for photo, lw, lh in rows:
    img = cv2.imread(photo)
    g = img[:, :, 1].astype(int)
    n, lab, st, _ = cv2.connectedComponentsWithStats((g < 60).astype(np.uint8))
    boxes = sorted([list(map(float, st[i][:4])) for i in range(1, n) if st[i][4] > 50], key=lambda b: b[0])
    rec = {"file": photo, "status": "failed", "lens_width": int(lw), "lens_height": int(lh), "levelled": False,
           "models": models,
           "width": img.shape[1], "height": img.shape[0], "lenses": None, "annotated": None}
    if len(boxes) == 2:
        lenses = []
        for x, y, w, h in boxes:
            sub = g[int(y):int(y + h), int(x):int(x + w)]
            ys_, xs_ = np.nonzero(sub > 200)
            lenses.append({"box": [x, y, w, h], "pupil": [x + xs_.mean(), y + ys_.mean()], "pupil_score": 1.0})
        (l, r) = lenses
        wm = (l["box"][2] + r["box"][2]) / 2
        d = np.hypot(r["pupil"][0] - l["pupil"][0], r["pupil"][1] - l["pupil"][1])
        rec.update(status="ok", lenses=lenses, pd=d * int(lw) / wm,
                   left_height=(l["box"][1] + l["box"][3] - l["pupil"][1]) / l["box"][3] * int(lh),
                   right_height=(r["box"][1] + r["box"][3] - r["pupil"][1]) / r["box"][3] * int(lh))
    if annotate:
        import os
        os.makedirs(annotate, exist_ok=True)
        rec["annotated"] = os.path.join(annotate, "%d.png" % len(lines))
        cv2.imwrite(rec["annotated"], img)
    lines.append(json.dumps(rec))
with open(out, "w") as f:
    f.write("\n".join(lines) + "\n")
sys.exit(0)
'''


def fake_tool_and_photo(tmp_path, right_pupil=(272, 104)):
    """The stand-in tool and a photo of two lenses, 80 and 100 px wide, for it."""
    tool = tmp_path / "fake-measure"
    tool.write_text(FAKE_TOOL)
    tool.chmod(tool.stat().st_mode | stat.S_IEXEC)
    img = np.full((240, 400, 3), 200, np.uint8)
    cv2.rectangle(img, (80, 80), (159, 139), (20, 20, 20), -1)   # 80 px wide
    cv2.rectangle(img, (220, 80), (319, 139), (20, 20, 20), -1)  # 100 px wide
    for x, y in ((118, 110), right_pupil):
        cv2.rectangle(img, (x - 3, y - 3), (x + 3, y + 3), (255, 255, 255), -1)
    photo = tmp_path / "p.png"
    cv2.imwrite(str(photo), img)
    return str(tool), str(photo)


def test_measuring_a_set_maps_every_variant_back_onto_the_photo(tmp_path):
    """Through a stand-in tool: the variants are written, measured in one call and
    mapped back, so a photo whose measurer is exact has (almost) no spread."""
    tool, photo = fake_tool_and_photo(tmp_path)
    photos = [{"name": "p.png", "path": photo, "lens": (50, 40)}]
    sets.measure_set(tool, "set", photos, variants.VARIANTS, str(tmp_path / "out"), jobs=2)
    recs = photos[0]["records"]
    assert set(recs) == set(variants.VARIANTS) and all(r["status"] == "ok" for r in recs.values())
    assert not (tmp_path / "out" / "set" / "variants").exists()
    q = {v: figures.quantities(r, v) for v, r in recs.items()}
    assert q["mirrored"]["ratio"] == pytest.approx(0.8)
    sp = figures.photo_spreads(recs)
    assert sp["ratio"] < 0.05 and sp["pd"] < 0.05 and sp["height_left"] < 0.1
    f = sets.summarise("photos", photos, variants.VARIANTS)
    assert f["all"]["photo_variants_measured"] == 6


def test_the_spread_sheet_shows_each_photo_as_is_beside_its_farthest_variant(tmp_path):
    tool, photo = fake_tool_and_photo(tmp_path)
    other = tmp_path / "q.png"
    cv2.imwrite(str(other), cv2.imread(photo)[:, ::-1])
    photos = [{"name": n, "path": p, "lens": (50, 40)} for n, p in (("p.png", photo), ("q.png", str(other)))]
    out = tmp_path / "out"
    sets.measure_set(tool, "set", photos, variants.VARIANTS, str(out), jobs=2)
    path = spread_sheet.contact_sheet([tool], "set", photos, str(out), 2, n=1, tile=(200, 120), credit="credit")
    picture = cv2.imread(path)
    assert picture.shape == (120 + 64 + 24, 400, 3)
    # both tiles hold a photo (the stand-in's annotated copy), not the blank tile
    assert picture[:120, :200].std() > 10 and picture[:120, 200:].std() > 10
    name, spread, far = (out / "set" / "sheet.txt").read_text().split()
    assert name in ("p.png", "q.png") and far in variants.VARIANTS and far != "as-is"
    assert float(spread) == pytest.approx(figures.photo_spreads(photos[0 if name == "p.png" else 1]["records"])["pd"],
                                          abs=1e-4)
    assert not (out / "set" / "sheet").exists()


def test_tables_of_sets_measured_in_some_variants_only():
    rec = record([100, 80, 60, 40], [200, 80, 60, 40], [130, 100], [230, 100])
    row = {"truth_mm": {"pd": 83.3, "left_height": 20, "right_height": 20}, "pupil_visible": [True, True]}
    every = [{"name": "a", "path": "a.jpg", "records": {v: rec for v in variants.VARIANTS}}]
    once = [{"name": "b", "path": "b.jpg", "row": row, "records": {"as-is": rec}}]
    figs = {"variants": list(variants.VARIANTS), "date": "today", "models": {"frame.onnx": "f", "eyeball.onnx": "e"},
            "sets": {"R": sets.summarise("photos", every, variants.VARIANTS),
                     "V": sets.summarise("composites", once, ("as-is",))}}
    text = tables.tables(figs)
    line = next(l for l in text.splitlines() if l.startswith("| measured, mirrored |"))
    assert line == "| measured, mirrored | 1 (100.0 %) | - |"
    assert "PD within 1 mm 100.0 %" in text
    assert "| measured, mirrored |" not in tables.tables(figs, brief=True)
    short = tables.summary(dict(figs, sets=dict(figs["sets"], N=sets.summarise("refusals", once, ("as-is",)))))
    assert [l.split(" | ")[0] for l in short.splitlines()[2:5]] == ["| R (1)", "| V (1)", "| N (1), each one a fault"]
    assert "| R (1) | 6 of 6 (100.0 %) | 0.00 % / 0.00 % |" in short


def test_architecture_sees_shapes_and_nodes_not_weight_values(tmp_path):
    onnx = pytest.importorskip("onnx")
    from onnx import helper, numpy_helper, TensorProto

    def model(path, w, op="Relu"):
        x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, w.shape[0]])
        y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, w.shape[1]])
        g = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["h"]), helper.make_node(op, ["h"], ["y"])],
                              "g", [x], [y], [numpy_helper.from_array(w, "w")])
        onnx.save(helper.make_model(g), str(path))
        return str(path)

    rng = np.random.default_rng(0)
    a = model(tmp_path / "a.onnx", rng.normal(size=(4, 3)).astype(np.float32))
    b = model(tmp_path / "b.onnx", rng.normal(size=(4, 3)).astype(np.float32))
    wider = model(tmp_path / "c.onnx", rng.normal(size=(4, 5)).astype(np.float32))
    other_op = model(tmp_path / "d.onnx", rng.normal(size=(4, 3)).astype(np.float32), "Sigmoid")
    assert timing.architecture(a) == timing.architecture(b)
    assert timing.architecture(a) != timing.architecture(wider) and timing.architecture(a) != timing.architecture(other_op)


def test_rule_figures_read_the_held_out_people_and_every_refusal():
    boxes, pupils = labels.label_geometry(LABEL)
    good = record(boxes[0], boxes[1], pupils[0], pupils[1])
    labelled = {"h.jpg": dict(LABEL, labelled=True), "t.jpg": dict(LABEL, split="tune", labelled=True)}
    r = [{"name": n, "path": n, "records": {v: good if n == "h.jpg" or v == "as-is" else {"status": "failed"}
                                            for v in variants.VARIANTS}} for n in ("h.jpg", "t.jpg")]
    n = [{"name": x, "path": x, "records": {"as-is": good if x == "t2.jpg" else {"status": "failed"}}}
         for x in ("h2.jpg", "t2.jpg")]
    splits = {"h2.jpg": {"split": "heldout", "labelled": False}, "t2.jpg": {"split": "tune", "labelled": False}}
    row = {"truth_mm": {"pd": 83.3, "left_height": 20, "right_height": 20}, "pupil_visible": [True, True]}
    v = [{"name": "c", "path": "c.jpg", "row": row, "records": {"as-is": {"status": "failed"}}}]
    figs = {"sets": {"R": sets.summarise("photos", r, variants.VARIANTS, labelled),
                     "N": sets.summarise("refusals", n, ("as-is",), splits),
                     "V": sets.summarise("composites", v, ("as-is",))}}
    f = rule.rule_figures(figs)
    assert (f["R_photos"], f["R_photo_variants"], f["R_photo_variants_measured"]) == (1, 6, 6)
    assert f["R_width_err_median"] == 0 and f["R_spread_median"] == 0
    assert (f["N_photos"], f["N_measured"], f["N_heldout_photos"], f["N_heldout_measured"]) == (2, 1, 1, 0)
    assert f["V_visible_not_measured"] == 1.0 and f["V_pd_within_1mm"] == 0.0 and f["V_hidden_measured"] is None


@pytest.mark.parametrize("configured_from, configures", [(None, True), ("other", True), ("repo", False)])
def test_a_cached_build_is_always_this_checkouts(tmp_path, monkeypatch, configured_from, configures):
    build = tmp_path / "build"
    if configured_from:
        build.mkdir()
        source = timing.REPO if configured_from == "repo" else str(tmp_path / "gone-checkout")
        (build / "CMakeCache.txt").write_text("FOO:BOOL=ON\nCMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % source)
        (build / "stale.o").write_text("")
    calls = []
    monkeypatch.setattr(timing.subprocess, "run", lambda cmd, **kw: calls.append(cmd))
    timing.cached_build(str(build), "optisal-measure", ["-DX=1"], 2)
    configure = [c for c in calls if "-S" in c]
    assert bool(configure) == configures
    if configure:
        assert configure[0][configure[0].index("-S") + 1] == timing.REPO and "-DX=1" in configure[0]
    assert (build / "stale.o").exists() == (configured_from == "repo")
    assert calls[-1][:2] == ["cmake", "--build"] and calls[-1][-1] == "optisal-measure"


def test_the_timing_filter_picks_both_model_runs_of_the_benchmark_program():
    import os
    import re
    with open(os.path.join(timing.REPO, "bench", "bench_optisal.cpp")) as f:
        names = re.findall(r'RegisterBenchmark\("([^"]+)"', f.read())
    picked = [n for n in names if re.match(timing.MODEL_RUNS, n + "/0")]
    assert sorted(picked) == ["model/eyeball", "model/frame"]
    assert sorted(re.match(timing.MODEL_RUNS, n + "/0").group(1) for n in picked) == ["eyeball", "frame"]


def test_a_timing_turn_takes_each_models_median_over_its_repetitions():
    def row(name, kind, ms):
        return {"name": name + ("_" + kind if kind != "iteration" else ""), "run_type": kind if kind == "iteration"
                else "aggregate", "aggregate_name": kind, "ms": ms}
    report = {"benchmarks": [row("model/frame/0/iterations:1/repeats:5/manual_time", "iteration", 99.0),
                             row("model/frame/0/iterations:1/repeats:5/manual_time", "mean", 12.0),
                             row("model/frame/0/iterations:1/repeats:5/manual_time", "median", 10.0),
                             row("model/frame/0/iterations:1/repeats:5/manual_time", "stddev", 3.0),
                             row("model/eyeball/1/iterations:1/repeats:5/manual_time", "median", 4.0),
                             row("measure/1280x960/level/0/0/iterations:1/repeats:5/manual_time", "median", 30.0)]}
    assert sorted(timing.turn_medians(report)) == [("eyeball.onnx", 4.0), ("frame.onnx", 10.0)]


def test_a_candidates_models_reach_the_tool_through_its_models_option(tmp_path):
    """--models DIR: the tool runs with --models on copies of DIR's files in the output
    folder (the repo's for one DIR lacks), and the figures name those files."""
    tool, photo = fake_tool_and_photo(tmp_path)
    candidate = tmp_path / "candidate"
    candidate.mkdir()
    (candidate / "frame.onnx").write_bytes(b"a candidate frame.onnx")
    out = tmp_path / "out"
    assert cli.main(["measure", "--out", str(out), "--tool", tool, "--models", str(candidate), "--jobs", "1",
                     "--photos", "p=%s" % tmp_path, "--variants", "as-is", "--sheet", "0", "--labels", "",
                     "--refusal-splits", ""]) == 0
    copies = out / "models"
    assert (copies / "frame.onnx").read_bytes() == b"a candidate frame.onnx"
    assert (copies / "eyeball.onnx").read_bytes() == open(os.path.join(timing.REPO, "models", "eyeball.onnx"), "rb").read()
    recs = [json.loads(line) for line in open(out / "p" / "results.jsonl")]
    assert recs and all(r["models"] == str(copies) for r in recs)
    figs = json.load(open(out / "figures.json"))
    assert figs["models"]["dir"] == str(copies)
    assert figs["models"]["frame.onnx"] == hashlib.sha256(b"a candidate frame.onnx").hexdigest()[:16]
