"""Tests of the pupil-locator training code: the crop pipeline must match the
library's, the labels must decode back onto the pupil, the exported graph must
keep the contract, and the evaluation must count refusals as the engine does."""
import os

import cv2
import numpy as np
import pytest
import torch


from optisal_train.pupil.common import decode, engine_square, normalise, pad_to_square, resize_input, target_cell
from optisal_train.pupil.data import HIDDEN_TRANSMISSION, Sampler, make_targets, tint
from optisal_train.pupil.model import EyeNet, ExportWrapper


@pytest.mark.parametrize("box,square", [
    ((10, 20, 80, 40), (30, 20, 40)),   # wide: centred along x
    ((10, 20, 40, 81), (10, 40, 40)),   # tall, odd difference: int(41 * 0.5) = 20
    ((5, 6, 50, 50), (5, 6, 50)),
])
def test_engine_square(box, square):
    assert engine_square(box) == square


@pytest.mark.parametrize("w,h,left,top,side", [
    (100, 100, 0, 0, 100),
    (120, 100, 0, 10, 120),
    (100, 121, 10, 0, 121),
    (101, 100, 0, 0, 101),   # diff 1: top 0, bottom 1
])
def test_pad_to_square(w, h, left, top, side):
    crop = np.full((h, w, 3), 200, np.uint8)
    sq, l, t = pad_to_square(crop)
    assert (l, t, sq.shape[0], sq.shape[1]) == (left, top, side, side)
    assert (sq[t:t + h, l:l + w] == 200).all()
    if side != max(w, h) or (w, h) == (101, 100):
        assert (sq[-1] == 114).all()  # the extra row goes to the bottom


def test_normalise_channel_order_and_values():
    img = np.zeros((512, 512, 3), np.uint8)
    img[0, 0] = (10, 20, 30)      # B, G, R
    img[0, 1] = (255, 255, 255)
    img[0, 2] = (114, 114, 114)
    t = normalise(img)
    assert t.shape == (3, 512, 512) and t.dtype == np.float32
    assert t[0, 0, 0] == pytest.approx((30 / 255 - 0.485) / 0.229, abs=1e-6)   # red plane first
    assert t[2, 0, 0] == pytest.approx((10 / 255 - 0.406) / 0.225, abs=1e-6)
    np.testing.assert_allclose(t[:, 1, 1], [-2.1179, -2.0357, -1.8044], atol=1e-3)  # value 0
    np.testing.assert_allclose(t[:, 0, 1], [2.2489, 2.4286, 2.64], atol=1e-3)
    np.testing.assert_allclose(t[:, 0, 2], [-0.1657, -0.0399, 0.1817], atol=1e-3)


def peak_map(cells, values, base=-5.0):
    m = np.full(128 * 128, base, np.float32)
    for (c, r), v in zip(cells, values):
        m[r * 128 + c] = v
    return m


@pytest.mark.parametrize("crop_wh,cell,expect_xy,in_band", [
    ((128, 128), (64, 64), (64, 64), True),
    ((128, 128), (12, 64), (12, 64), False),
    ((128, 128), (13, 64), (13, 64), True),
    ((128, 128), (114, 64), (114, 64), True),
    ((128, 128), (115, 64), (115, 64), False),
    ((256, 256), (10, 70), (20, 140), False),
    ((120, 100), (64, 64), (60, 50), True),   # bordered to 120, top border 10
])
def test_decode_mapping_and_band(crop_wh, cell, expect_xy, in_band):
    w, h = crop_wh
    side = max(w, h)
    left, top = (0, (w - h) // 2) if w > h else ((h - w) // 2, 0)
    o2 = np.full(128 * 128, 0.5, np.float32)
    x, y, s = decode(peak_map([cell], [3.0]), o2, side, left, top, w, h)
    assert (x, y) == pytest.approx(expect_xy, abs=1e-4)
    assert s == (pytest.approx(0.5 * side / 128) if in_band else -1.0)


def test_decode_saturated_logits_tie_to_first_cell():
    # logits 20 and 30 both become exactly 1.0 in single precision: the first wins
    x, y, _ = decode(peak_map([(70, 60), (40, 80)], [20.0, 30.0]), np.zeros(16384, np.float32), 128, 0, 0, 128, 128)
    assert (x, y) == (70, 60)


def test_export_wrapper_keeps_peak_and_prevents_saturation():
    class Fixed(torch.nn.Module):
        def forward(self, x):
            h = torch.from_numpy(peak_map([(70, 60), (40, 80)], [20.0, 30.0])).view(1, 1, 128, 128)
            return h + 0 * x.mean(), torch.zeros(1, 1, 128, 128)

    h, p = ExportWrapper(Fixed(), presence_bias=0.25).eval()(torch.zeros(1, 3, 512, 512))
    assert float(h.max()) == pytest.approx(2.0)
    x, y, s = decode(h.numpy(), p.numpy(), 128, 0, 0, 128, 128)
    assert (x, y) == (40, 80)              # the larger logit, not the first saturated one
    assert s == pytest.approx(0.25)        # presence offset applied


@pytest.mark.parametrize("side,px,py", [(150, 60.0, 80.0), (77, 40.3, 33.6), (400, 210.0, 190.0)])
def test_label_decodes_back_onto_a_dark_dot(side, px, py):
    """A dot drawn at a known crop position: after the locator's resize it sits
    where INTER_LINEAR puts it, and the label cell decodes back onto the dot."""
    crop = np.full((side, side, 3), 220, np.uint8)
    r = max(2.0, side * 0.03)
    cv2.circle(crop, (int(round(px * 16)), int(round(py * 16))), int(r * 16), (0, 0, 0), -1, cv2.LINE_AA, 4)
    img, left, top, sq = resize_input(crop)
    u, v = target_cell(px, py, sq, left, top)
    dark = np.clip(220.0 - img[:, :, 0].astype(np.float64), 0, None)
    yy, xx = np.mgrid[0:512, 0:512]
    cx, cy = (dark * xx).sum() / dark.sum(), (dark * yy).sum() / dark.sum()
    # INTER_LINEAR puts crop pixel x at (x + 0.5) * k - 0.5 of the 512 input
    k = 512 / sq
    assert abs(cx - ((px + left + 0.5) * k - 0.5)) < 0.3 * k and abs(cy - ((py + top + 0.5) * k - 0.5)) < 0.3 * k
    assert u == pytest.approx((px + left) * k / 4) and v == pytest.approx((py + top) * k / 4)
    o1 = peak_map([(int(round(u)), int(round(v)))], [4.0])
    x, y, _ = decode(o1, np.zeros(16384, np.float32), sq, left, top, side, side)
    s = sq / 128
    assert abs(x - px) <= s / 2 + 1e-4 and abs(y - py) <= s / 2 + 1e-4


# ------------------------------------------------------------- samples on a drawn face
@pytest.fixture(scope="module")
def drawn_eye(tmp_path_factory):
    """A synthetic photo with two drawn eyes, and the eye record of the left one."""
    rng = np.random.default_rng(0)
    img = (rng.normal(170, 6, (600, 800, 3))).clip(0, 255).astype(np.uint8)
    pupils = [(300.0, 300.0), (500.0, 300.0)]
    for (x, y) in pupils:
        cv2.ellipse(img, (int(x), int(y)), (55, 24), 0, 0, 360, (235, 235, 235), -1)
        cv2.circle(img, (int(x), int(y)), 20, (60, 90, 120), -1)
        cv2.circle(img, (int(x), int(y)), 8, (10, 10, 10), -1)
    path = str(tmp_path_factory.mktemp("eye") / "face.png")
    cv2.imwrite(path, img)
    eye = dict(kind="face", image=path, eye=0, pupil=pupils[0], other=pupils[1], iris_r=20.0, ipd=200.0,
               corners=[(245.0, 300.0), (355.0, 300.0)], lids=None, visible=True, person="x", key="x#0")
    return eye


def test_positive_sample_targets_point_at_the_pupil(drawn_eye):
    s = Sampler(augment=False).sample(np.random.default_rng(0), drawn_eye, force_neg=False)
    assert s["pos"] and s["heat"] and s["input"].shape == (512, 512, 3)
    heat, pres, wgt = make_targets(s)
    r, c = np.unravel_index(heat.argmax(), heat.shape)
    assert (c, r) == (round(s["u"]), round(s["v"]))
    assert heat.sum() == pytest.approx(1.0, abs=1e-5)
    assert pres[r, c] == 1 and pres.sum() < 0.05 * pres.size
    # the label cell lies on the dark pupil of the resized input
    y512, x512 = int(s["v"] * 4), int(s["u"] * 4)
    assert s["input"][y512, x512].max() < 40


@pytest.mark.parametrize("neg", ["displaced", "closed", "dark", "glare"])
def test_negative_samples_hide_the_pupil(drawn_eye, neg):
    rng = np.random.default_rng(3)
    s = Sampler(augment=True).sample(rng, drawn_eye, force_neg=neg)
    assert not s["pos"] and not s["heat"]
    _, pres, _ = make_targets(s)
    assert pres.sum() == 0
    if neg != "displaced":
        # the pupil is in the crop but no longer a dark disc on a lighter iris
        y, x = int(s["v"] * 4), int(s["u"] * 4)
        patch = s["input"][max(0, y - 8):y + 8, max(0, x - 8):x + 8].astype(float).mean()
        if neg == "dark":
            assert s["input"].mean() < 40
        else:
            assert patch > 60


# ------------------------------------------------------------- export contract
def test_export_contract_and_runtime_match(tmp_path):
    onnx = pytest.importorskip("onnx")
    from optisal_train.pupil import export
    torch.manual_seed(0)
    net = EyeNet((4, 8, 8, 8, 8)).eval()
    path = str(tmp_path / "tiny.onnx")
    wrap = export.export(net, 0.5, path)
    m = onnx.load(path)
    assert m.opset_import[0].version == 17
    assert [i.name for i in m.graph.input] == ["input"]
    dims = lambda v: [d.dim_value for d in v.type.tensor_type.shape.dim]
    assert dims(m.graph.input[0]) == [1, 3, 512, 512]
    assert [(o.name, dims(o), o.type.tensor_type.elem_type) for o in m.graph.output] == \
        [("output1", [1, 1, 128, 128], 1), ("output2", [1, 1, 128, 128], 1)]
    if not os.path.exists(os.path.join(export.ORT_DIR, "lib")):
        pytest.skip("ONNX Runtime not set up (scripts/setup.sh)")
    x = np.random.default_rng(1).normal(0, 1, (2, 3, 512, 512)).astype(np.float32)
    chk = export.check(wrap, path, x)
    assert chk["ok"], chk


def test_calibration_refuses_at_most_the_asked_share():
    from optisal_train.pupil import export
    rng = np.random.default_rng(0)
    raw = np.concatenate([rng.normal(3, 1, 990), rng.normal(-2, 0.5, 10)])
    rows = [dict(pos=True, score=1.0, raw=float(v)) for v in raw] + [dict(pos=True, score=-1, raw=-50.0)]
    b = export.calibrate(rows, 0.005)
    assert b > 0 and np.mean(raw + b <= 0) <= 0.005
    assert export.calibrate([dict(pos=True, score=1.0, raw=5.0)] * 100, 0.005) == 0.0


def test_figures_count_refusals_like_the_engine():
    from optisal_train.pupil.eval_library import figures
    cases = [dict(kind="comp_true", visible=True, pupil=(10.0, 10.0), mm_per_px=0.5) for _ in range(4)] + \
            [dict(kind="comp_true", visible=False, pupil=(10.0, 10.0), mm_per_px=0.5) for _ in range(3)]
    res = [dict(ok=True, x=10.0, y=11.0, score=2.0), dict(ok=True, x=10.0, y=10.0, score=0.0),
           dict(ok=True, x=10.0, y=10.0, score=-1.0), dict(ok=False, x=0.0, y=0.0, score=0.0),
           dict(ok=True, x=0.0, y=0.0, score=0.1), dict(ok=True, x=0.0, y=0.0, score=0.0),
           dict(ok=True, x=0.0, y=0.0, score=-1.0)]
    f = figures(cases, res)["comp_true"]
    assert f["refused"] == 0.75               # score 0, -1 and a failed call are refusals
    assert f["err_mm_p50"] == pytest.approx(0.5)   # measured on the accepted pupil only
    assert f["accepted"] == pytest.approx(1 / 3)


def test_squeezed_cases_narrow_photo_and_box_and_measure_in_the_original(tmp_path):
    """--squeeze: the photo and its box are narrowed alike, a pupil found on
    the narrowed photo is measured where it lies in the original, and a box
    whose square would leave the narrowed photo is dropped, not cut wrongly."""
    from optisal_train.pupil.eval_library import figures, squeeze_cases, widen_results
    img = np.full((300, 600, 3), 200, np.uint8)
    cv2.circle(img, (300, 150), 6, (0, 0, 0), -1)
    src = str(tmp_path / "photo.png")
    cv2.imwrite(src, img)
    base = dict(image=src, kind="comp_true", visible=True, pupil=(300.0, 150.0), mm_per_px=0.1)
    # the second box: its square lies in the photo, but narrowed it is taller than wide
    # and its square (its width, from its left edge) starts left of the photo
    cases = [dict(base, box=[240, 100, 120, 100]), dict(base, box=[-45, 0, 420, 300])]
    kept, run = squeeze_cases(cases, 1.5, str(tmp_path), jobs=1)
    assert kept == cases[:1]
    assert run[0]["box"] == [160, 100, 80, 100]
    narrow = cv2.imread(run[0]["image"], cv2.IMREAD_GRAYSCALE)
    assert narrow.shape == (300, 400)
    ys, xs = np.nonzero(narrow < 100)
    assert abs(xs.mean() - 200) < 0.5 and abs(ys.mean() - 150) < 0.5
    res = widen_results([dict(ok=True, x=float(xs.mean()), y=float(ys.mean()), score=1.0)], 1.5)
    assert figures(kept, res)["comp_true"]["err_mm_p50"] < 0.1


@pytest.mark.parametrize("dark,dark_max,mid_share,mid_low", [
    (True, 0.13, 0.0, 0.4), (True, 0.6, 0.0, 0.4), (True, 0.3, 0.0, 0.4), (False, 0.13, 0.0, 0.4),
    (False, 0.3, 0.3, 0.4), (False, 0.3, 0.4, 0.2)])
def test_tints_stay_on_their_side_of_the_hidden_limit(dark, dark_max, mid_share, mid_low):
    """A tint drawn as a negative lets less light through than the composites' hidden
    limit, one drawn over a visible pupil more, whatever the range asked for."""
    lens = np.array([[0, 0], [40, 0], [40, 40], [0, 40]], np.float64)
    seen = []
    for seed in range(400):
        # the same tint over two brightnesses: their difference is the light let through,
        # without the haze a dark tint may add on the lens
        hi, lo = (tint(np.random.default_rng(seed), np.full((40, 40, 3), v, np.float32), lens, dark,
                       dark_max=dark_max, mid_share=mid_share, mid_low=mid_low)
                  for v in (200.0, 100.0))
        seen.append((hi[20, 20] - lo[20, 20]).mean() / 100.0)
    seen = np.array(seen)
    if dark:
        assert seen.max() < HIDDEN_TRANSMISSION and seen.min() < 0.1
    else:
        assert seen.min() > HIDDEN_TRANSMISSION
        if mid_share:
            assert (seen < 0.5).mean() > 0.1   # medium tints are drawn
            assert (seen < mid_low + 0.05).mean() > 0.01 and seen.min() > mid_low * 0.8 - 0.01


def test_presence_only_training_leaves_the_heat_map_as_it_was():
    """Training with presence_only: after optimiser steps with weight decay on a loss
    over both maps, the heat map must be bit for bit the starting one and the
    presence map must have moved."""
    from optisal_train.pupil import train
    torch.manual_seed(3)
    net = EyeNet((8, 8, 8, 8, 8)).eval()
    x = torch.rand(2, 3, 128, 128)
    with torch.no_grad():
        h0, p0 = net(x)
    keep_heat = train.presence_only(net)
    opt = torch.optim.AdamW([q for q in net.parameters() if q.requires_grad], lr=1e-2, weight_decay=0.5)
    for _ in range(3):
        h, p = net(x)
        opt.zero_grad()
        (h.square().mean() + (p - 3).square().mean()).backward()
        opt.step()
        keep_heat()
    with torch.no_grad():
        h1, p1 = net(x)
    assert torch.equal(h1, h0) and (p1 - p0).abs().max() > 1e-3


def test_weights_read_back_from_an_export_compute_the_same_maps(tmp_path):
    """An export of a net whose batch norms hold statistics of their own, read
    back by from_onnx: the same widths, offset and maps (eval mode), and in
    train.py's training mode its batch norms stay frozen, since batch
    statistics would undo the folding. A file of another kind is refused."""
    pytest.importorskip("onnx")
    from optisal_train.pupil import export
    from optisal_train.pupil import from_onnx
    from optisal_train.pupil import train
    torch.manual_seed(5)
    widths = (4, 8, 12, 8, 8)
    net = EyeNet(widths)
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.5, 0.5)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.2, 0.2)
    net.eval()
    path = str(tmp_path / "tiny.onnx")
    export.export(net, 0.75, path)
    back, got_widths, bias = from_onnx.read_back(path)
    assert got_widths == widths and bias == pytest.approx(0.75)
    x = torch.rand(2, 3, 512, 512)
    with torch.no_grad():
        (h0, p0), (h1, p1) = net(x), back(x)
    np.testing.assert_allclose(h1.numpy(), h0.numpy(), atol=1e-4)
    np.testing.assert_allclose(p1.numpy(), p0.numpy(), atol=1e-4)
    back.frozen_bn = True
    train.train_mode(back)
    norms = [m for m in back.modules() if isinstance(m, torch.nn.BatchNorm2d)]
    assert back.training and norms and not any(m.training for m in norms)
    with torch.no_grad():
        h2, _ = back(x)
    np.testing.assert_allclose(h2.numpy(), h0.numpy(), atol=1e-4)
    other = str(tmp_path / "other.onnx")
    torch.onnx.export(torch.nn.Conv2d(3, 2, 1), torch.zeros(1, 3, 8, 8), other, opset_version=17)
    with pytest.raises(ValueError, match="presence offset"):
        from_onnx.read_back(other)


def test_shipped_file_is_what_its_own_weights_export_to(tmp_path):
    """models/eyeball.onnx, read back and exported again with its own presence offset,
    comes out byte for byte: a change to the export code that would change the shipped
    graph shows here."""
    from optisal_train import paths
    from optisal_train.pupil import export, from_onnx
    shipped = os.path.join(paths.MODELS, "eyeball.onnx")
    net, _, bias = from_onnx.read_back(shipped)
    again = str(tmp_path / "again.onnx")
    export.export(net, bias, again)
    with open(shipped, "rb") as a, open(again, "rb") as b:
        assert a.read() == b.read()
