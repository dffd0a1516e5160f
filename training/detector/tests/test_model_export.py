"""Assignment, loss/decode agreement and the exported graph's contract."""
import os
import sys

import cv2
import numpy as np
import onnx
import pytest
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from check_export import check_contract  # noqa: E402
from export import export  # noqa: E402
from loss import assign, assign_one, ciou, detector_loss  # noqa: E402
from model import REG_MAX, STRIDE, ExportWrapper, LensNet, count_macs, decode  # noqa: E402


def test_assignment_positives_ignore_and_small_lenses():
    gt = np.array([[40.0, 50.0, 140.0, 120.0], [150.0, 60.0, 180.0, 80.0]])  # a large and a 30 px lens
    ign = np.array([[200.0, 200.0, 256.0, 256.0]])
    pos, tbox, cw = assign_one(gt, ign, 32, 32, REG_MAX)
    ys, xs = np.nonzero(pos)
    cx, cy = (xs + 0.5) * STRIDE, (ys + 0.5) * STRIDE
    big = cx < 145
    assert big.sum() >= 9 and (~big).sum() >= 1
    # every positive lies inside its lens and targets that lens exactly
    for x, y, j, i in zip(cx, cy, ys, xs):
        g = gt[0] if x < 145 else gt[1]
        assert g[0] < x < g[2] and g[1] < y < g[3]
        np.testing.assert_allclose(tbox[:, j, i], g)
    # the cell nearest the big lens's centre is positive; the lens's corners are not
    assert pos[int(85 // 8), int(90 // 8)]
    assert not pos[int(52 // 8), int(42 // 8)]
    # cells of the cut lens are not scored, other negatives are
    assert cw[26, 26] == 0 and cw[5, 30] == 1 and cw[pos].min() == 1
    # far from every lens the classifier weight is far_weight; next to a lens, on
    # the lens and in the cut lens it stays as it was
    _, _, cwf = assign_one(gt, ign, 32, 32, REG_MAX, far_weight=3.0)
    assert cwf[5, 30] == 3 and cwf[26, 26] == 0 and cwf[pos].min() == 1
    assert cwf[10, 4] == 1 and cwf[8, 18] == 1   # just left of the big lens; between the lenses
    np.testing.assert_array_equal(cwf[cw != 1], cw[cw != 1])


def _peaked_logits(d, r1):
    """Logits whose DFL expectation equals the distance d (stride units)."""
    lo = np.floor(d).astype(int)
    w = d - lo
    logits = np.full(d.shape + (r1,), -30.0, np.float32)
    for idx in np.ndindex(d.shape):
        if w[idx] > 1e-6:
            logits[idx + (lo[idx],)] = np.log(1 - w[idx])
            logits[idx + (lo[idx] + 1,)] = np.log(w[idx])
        else:
            logits[idx + (lo[idx],)] = 0.0
    return logits


def test_decode_of_dfl_targets_gives_the_box_and_lowest_loss():
    """The distances the loss teaches are the distances the decode reads:
    logits built from the assigned targets decode to the truth boxes, and any
    shift of them costs more loss."""
    gt = [torch.tensor([[37.3, 52.6, 121.9, 111.2], [133.4, 49.1, 220.8, 115.7]])]
    h = w = 32
    pos, tbox, cw = assign(gt, [torch.zeros(0, 4)], h, w, REG_MAX)
    ys = (torch.arange(h) + 0.5) * STRIDE
    xs = (torch.arange(w) + 0.5) * STRIDE
    ay, ax = torch.meshgrid(ys, xs, indexing="ij")
    d = torch.stack([ax - tbox[0, 0], ay - tbox[0, 1], tbox[0, 2] - ax, tbox[0, 3] - ay]) / STRIDE
    d = d.clamp(0, REG_MAX - 0.01).numpy()
    logits = torch.from_numpy(_peaked_logits(np.moveaxis(d, 0, -1), REG_MAX + 1))  # [H, W, 4, R+1]
    reg = logits.permute(2, 3, 0, 1)[None].contiguous()
    cls = torch.where(pos, torch.tensor(4.0), torch.tensor(-8.0)).float()
    boxes, score = decode(reg, cls)
    got = boxes[0].permute(1, 2, 0)[pos[0]]
    want = tbox[0].permute(1, 2, 0)[pos[0]]
    assert torch.allclose(got, want, atol=1e-3)
    base, parts = detector_loss(reg, cls, (pos, tbox, cw))
    assert parts["iou"] < 1e-3 and parts["l1"] < 1e-3
    shifted = reg.roll(1, dims=2)
    worse, _ = detector_loss(shifted, cls, (pos, tbox, cw))
    assert worse > base + 0.5


def test_ciou_identity_and_order():
    a = torch.tensor([[10.0, 10.0, 50.0, 40.0]])
    c, iou = ciou(a, a)
    assert torch.allclose(c, torch.ones(1)) and torch.allclose(iou, torch.ones(1))
    near, _ = ciou(a + torch.tensor([1.0, 0, 1.0, 0]), a)
    far, _ = ciou(a + torch.tensor([8.0, 0, 8.0, 0]), a)
    assert far < near < 1


def test_export_contract_matches_pytorch(tmp_path):
    torch.manual_seed(0)
    net = LensNet().eval()
    # give the head non-trivial weights so the decode is exercised
    with torch.no_grad():
        net.reg.weight.normal_(0, 0.05)
        net.cls.bias.fill_(0.0)
    path = str(tmp_path / "frame.onnx")
    export(net, path)
    assert check_contract(path) == []
    assert os.path.getsize(path) < 10e6
    x = torch.from_numpy(np.random.default_rng(0).random((1, 3, 640, 640), np.float32))
    with torch.no_grad():
        rows = ExportWrapper(net)(x)[0].numpy()
        boxes, score = decode(*net(x))
    assert rows.shape == (6400, 6)
    assert (rows[:, 5] == 0).all() and rows[:, 4].min() >= 0 and rows[:, 4].max() <= 1
    # export decode == training decode, row r = cell (r // 80, r % 80)
    np.testing.assert_allclose(rows[:, :4], boxes[0].reshape(4, -1).T.numpy(), atol=1e-3)
    np.testing.assert_allclose(rows[:, 4], score[0].reshape(-1).numpy(), atol=1e-6)
    cv = cv2.dnn.readNetFromONNX(path)
    cv.setInput(x.numpy(), "images")
    np.testing.assert_allclose(cv.forward("output0")[0], rows, atol=2e-3)
    assert onnx.load(path).opset_import[0].version == 17


def test_budget():
    net = LensNet()
    assert 2 * count_macs(net) <= 1.5e9


@pytest.mark.parametrize("k", [3, 5])
def test_fused_boxes_are_weighted_neighbour_means(tmp_path, k):
    torch.manual_seed(1)
    net = LensNet().eval()
    with torch.no_grad():
        net.reg.weight.normal_(0, 0.05)
        net.cls.weight.normal_(0, 0.5)
        net.cls.bias.fill_(0.0)
    x = torch.from_numpy(np.random.default_rng(1).random((1, 3, 640, 640), np.float32))
    with torch.no_grad():
        plain = ExportWrapper(net)(x)[0].numpy()
        fused = ExportWrapper(net, fuse=True if k == 3 else k)(x)[0].numpy()
    b = plain[:, :4].reshape(80, 80, 4)
    w = (plain[:, 4] ** 2).reshape(80, 80)
    j, i = 40, 17
    r = k // 2
    win = (slice(j - r, j + r + 1), slice(i - r, i + r + 1))
    want = (b[win] * w[win][..., None]).sum((0, 1)) / w[win].sum()
    np.testing.assert_allclose(fused[j * 80 + i, :4], want, rtol=1e-4, atol=1e-3)
    np.testing.assert_array_equal(fused[:, 4], plain[:, 4])
    path = str(tmp_path / "fused.onnx")
    export(net, path, fuse=k)
    cv = cv2.dnn.readNetFromONNX(path)
    cv.setInput(x.numpy(), "images")
    np.testing.assert_allclose(cv.forward("output0")[0], fused, atol=2e-3)
    with pytest.raises(ValueError):
        ExportWrapper(net, fuse=k + 1)


def test_soup_is_the_weighted_mean_of_two_networks():
    from soup import soup
    torch.manual_seed(2)
    a, b = LensNet().state_dict(), LensNet().state_dict()
    b = {k: (v + 1.0 if v.dtype.is_floating_point else v + 7) for k, v in b.items()}
    s = soup([a, b], [3.0, 1.0])
    for k, v in a.items():
        if v.dtype.is_floating_point:
            torch.testing.assert_close(s[k], 0.75 * v + 0.25 * b[k])
        else:
            assert torch.equal(s[k], v)  # counters come from the first network
    net = LensNet()
    net.load_state_dict(s)
    with pytest.raises(ValueError):
        soup([a, {k: v for k, v in list(b.items())[1:]}], [1, 1])
    with pytest.raises(ValueError):
        soup([a, b], [1, -1])
