"""Assignment, loss/decode agreement and the exported graph's contract."""
import os

import cv2
import numpy as np
import onnx
import pytest
import torch

from optisal_train import paths
from optisal_train.detector.check_export import check_contract
from optisal_train.detector.export import export
from optisal_train.detector.loss import assign, assign_one, ciou, detector_loss
from optisal_train.detector.model import REG_MAX, STRIDE, ExportWrapper, LensNet, decode
from optisal_train.macs import count_macs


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
    from optisal_train.detector.model import EdgeRefiner, refiner_macs
    assert 2 * (count_macs(LensNet(), torch.zeros(1, 3, 640, 640)) + refiner_macs(EdgeRefiner(), rows=64)) <= 1.5e9


def _random_net_and_input(seed):
    """A detector whose boxes and confidences vary from cell to cell, and an input."""
    torch.manual_seed(seed)
    net = LensNet().eval()
    with torch.no_grad():
        net.reg.weight.normal_(0, 0.05)
        net.cls.weight.normal_(0, 0.5)
        net.cls.bias.fill_(0.0)
    return net, torch.from_numpy(np.random.default_rng(seed).random((1, 3, 640, 640), np.float32))


@pytest.mark.parametrize("k", [3, 5])
def test_fused_boxes_are_weighted_neighbour_means(tmp_path, k):
    net, x = _random_net_and_input(1)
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


def test_confidence_floor_moves_only_the_confidence_to_the_cut(tmp_path):
    net, x = _random_net_and_input(3)
    with torch.no_grad():
        net.cls.weight.mul_(60.0)  # confidences on both sides of 0.6 (0.52-0.76)
        plain = ExportWrapper(net, fuse=True)(x)[0].numpy()
        floored = ExportWrapper(net, fuse=True, floor=0.6)(x)[0].numpy()
    np.testing.assert_array_equal(floored[:, :4], plain[:, :4])
    np.testing.assert_array_equal(floored[:, 5], plain[:, 5])
    c, f = plain[:, 4].astype(np.float64), floored[:, 4].astype(np.float64)
    # the library's 0.4 cut now drops exactly the rows the network scored under 0.6
    clear = np.abs(c - 0.6) > 1e-4
    assert clear.sum() > 6000 and ((c > 0.6) == (f > 0.4))[clear].all()
    assert ((c > 0.6) & clear).any() and ((c < 0.6) & (c > 0.4) & clear).any()
    odds = (f / (1 - f)) / (c / (1 - c))  # the same factor on every row: the order is kept
    np.testing.assert_allclose(odds, (0.4 / 0.6) / (0.6 / 0.4), rtol=1e-3)
    path = str(tmp_path / "floored.onnx")
    export(net, path, fuse=3, floor=0.6)
    cv = cv2.dnn.readNetFromONNX(path)
    cv.setInput(x.numpy(), "images")
    np.testing.assert_allclose(cv.forward("output0")[0], floored, atol=2e-3)
    for bad in (0.0, 1.0):
        with pytest.raises(ValueError):
            ExportWrapper(net, floor=bad)


class _TopVersusBottom(torch.nn.Module):
    """Stand-in for the upright gate: the bottom half's mean minus the top half's, so a
    picture brighter below (an upright one turned by 180 degrees) gives a positive logit."""

    def forward(self, images):
        h = images.shape[2] // 2
        return images[:, :, h:].mean((1, 2, 3)) - images[:, :, :h].mean((1, 2, 3))


def test_upright_gate_zeroes_every_confidence_only_when_it_fires():
    net, x = _random_net_and_input(5)
    x[:, :, :320] += 0.5          # brighter above: upright for the stand-in gate
    x = x.clamp(0, 1)
    turned = x.flip(2, 3)
    with torch.no_grad():
        for pic in (x, turned):
            plain = ExportWrapper(net, fuse=True)(pic)[0].numpy()
            gated = ExportWrapper(net, fuse=True, gate=_TopVersusBottom())(pic)[0].numpy()
            np.testing.assert_array_equal(gated[:, [0, 1, 2, 3, 5]], plain[:, [0, 1, 2, 3, 5]])
            if pic is x:
                np.testing.assert_array_equal(gated[:, 4], plain[:, 4])
            else:
                assert plain[:, 4].max() > 0.4 and not gated[:, 4].any()


class _CoordMaps(torch.nn.Module):
    """Stand-in for the refiner's stride-2 features: channel 0 holds the x and
    channel 1 the y (input pixels) of each cell centre, so bilinear samples
    read back the very point sampled."""

    def forward(self, images):
        b, _, h, w = images.shape
        ys = torch.arange(h // 2, dtype=torch.float32) * 2 + 1
        xs = torch.arange(w // 2, dtype=torch.float32) * 2 + 1
        f = torch.zeros(b, 16, h // 2, w // 2)
        f[:, 0] = xs.view(1, -1)
        f[:, 1] = ys.view(-1, 1)
        return f


def test_refiner_reads_each_edge_where_it_lies_and_moves_it_outwards(tmp_path):
    """With coordinate maps for features and an MLP that returns, per edge, the
    outward coordinate of the sample 1 px outside the edge minus that of the
    sample on it (= 1 px), every edge of every box moves outwards by the same
    amount: a mix-up of edges, rows, axes or signs anywhere between the sampling
    and the shift gives other values."""
    from optisal_train.detector.model import ACROSS, ALONG, EdgeRefiner, load_refiner
    along = ALONG
    ref = EdgeRefiner().eval()
    images = torch.zeros(1, 3, 320, 320)
    ref.r2 = _CoordMaps()
    ref.r4 = torch.nn.Sequential(torch.nn.Conv2d(16, 24, 1), torch.nn.ReLU())
    with torch.no_grad():
        ref.r4[0].weight.zero_()
        ref.r4[0].bias.zero_()
    na, nd = len(along), len(ACROSS)
    on, out1, mid = ACROSS.index(0.0), ACROSS.index(1.0), along.index(0.0)
    hidden = ref.mlp[0].out_channels // 4
    w1 = torch.zeros_like(ref.mlp[0].weight)        # [4 * hidden, c * na * nd, 1]
    for e, (ch, sign) in enumerate([(0, -1), (1, -1), (0, 1), (1, 1)]):  # left, top, right, bottom
        w1[e * hidden, ch * na * nd + mid * nd + out1, 0] = sign
        w1[e * hidden, ch * na * nd + mid * nd + on, 0] = -sign
    w2 = torch.zeros_like(ref.mlp[2].weight)        # [4, hidden, 1]
    w2[:, 0, 0] = 1.0
    with torch.no_grad():
        ref.mlp[0].weight.copy_(w1)
        ref.mlp[0].bias.zero_()
        ref.mlp[2].weight.copy_(w2)
    boxes = torch.tensor([[[100.0, 120.0, 181.0, 171.0], [20.5, 30.0, 60.0, 52.5], [200.0, 90.0, 290.0, 140.0]]])
    with torch.no_grad():
        out = ref(images, boxes)
    step = ref.max_shift * np.tanh(1.0 / ref.max_shift)
    np.testing.assert_allclose((out - boxes)[0].numpy(), step * np.array([[-1, -1, 1, 1]] * 3), atol=1e-4)

    # the export refines the rows of the highest confidences and leaves the
    # others; a refiner that has not been trained (last layer zero) changes nothing
    net, x = _random_net_and_input(3)
    moved = EdgeRefiner().eval()
    with torch.no_grad():
        moved.mlp[2].bias.fill_(2.0)             # every refined edge 2 px (tanh-capped) outwards
        dense = ExportWrapper(net, fuse=True)(x)[0].numpy()
        untrained = EdgeRefiner().eval()
        same = ExportWrapper(net, fuse=True, refiner=untrained, topk=50)(x)[0].numpy()
        top = ExportWrapper(net, fuse=True, refiner=moved, topk=50)(x)[0].numpy()
    np.testing.assert_allclose(same, dense, atol=1e-5)
    np.testing.assert_array_equal(top[:, 4:], dense[:, 4:])
    conf = dense[:, 4].reshape(80, 80)
    pad = np.pad(conf, 1, constant_values=-1)
    peak = np.all([conf >= pad[1 + dj:81 + dj, 1 + di:81 + di] for dj in (-1, 0, 1) for di in (-1, 0, 1)], 0)
    refined = np.zeros(len(dense), bool)
    refined[np.argsort(-(dense[:, 4] + peak.reshape(-1)))[:50]] = True
    highest = np.zeros(len(dense), bool)
    highest[np.argsort(-dense[:, 4])[:50]] = True
    assert (refined != highest).any()   # peaks before stronger non-peak rows
    s2 = ref.max_shift * np.tanh(2.0 / ref.max_shift)
    np.testing.assert_allclose(top[refined, :4] - dense[refined, :4], s2 * np.array([[-1, -1, 1, 1]] * 50),
                               atol=1e-4)
    np.testing.assert_array_equal(top[~refined, :4], dense[~refined, :4])
    fresh = EdgeRefiner().eval()
    path = str(tmp_path / "refined.onnx")
    torch.save({"refiner": fresh.state_dict()}, tmp_path / "ref.pt")
    loaded = load_refiner(str(tmp_path / "ref.pt"))
    export(net, path, fuse=True, refiner=loaded)
    assert check_contract(path) == []
    dims = [d.dim_value for d in onnx.load(path).graph.output[0].type.tensor_type.shape.dim]
    assert dims == [1, 6400, 6]


def _trained_looking_refiner(seed):
    """An edge refiner whose features and shifts all vary (a fresh one's last
    layer is zero: it moves nothing, so it could not show a wrong crop)."""
    from optisal_train.detector.model import EdgeRefiner
    torch.manual_seed(seed)
    ref = EdgeRefiner().eval()
    with torch.no_grad():
        ref.mlp[2].weight.normal_(0, 3.0)
    _randomise_batch_norms(ref)
    return ref


def _randomise_batch_norms(module):
    """Batch norms with statistics and affine weights of their own, so that
    folding them into the convolutions changes the weights."""
    with torch.no_grad():
        for m in module.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.normal_(0, 0.1)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.normal_(0, 0.1)


def test_cropped_refiner_refines_the_kept_boxes_as_on_the_whole_input(monkeypatch):
    """Features computed on the crop around the kept boxes give those boxes the
    refinement of the whole input (boxes in the middle, at the borders, reaching
    past them, small and large); the others come back untouched. With a margin
    too small for the features' reach the same comparison fails."""
    from optisal_train.detector import model
    ref = _trained_looking_refiner(7)
    x = torch.from_numpy(np.random.default_rng(7).random((1, 3, 640, 640), np.float32))
    boxes = torch.tensor([[[300.0, 280.0, 390.5, 341.0], [410.0, 283.0, 505.0, 345.5], [1.5, 3.0, 70.0, 48.0],
                           [590.0, 600.0, 660.0, 655.0], [-20.0, 500.0, 40.0, 560.0], [100.0, 50.0, 560.0, 600.0],
                           [250.0, 150.0, 262.0, 158.0], [120.0, 420.0, 200.0, 470.0]]])
    with torch.no_grad():
        whole = ref(x, boxes)
        assert (whole - boxes).abs().mean() > 0.5          # the refiner really moves the edges
        for keep in ([1, 1, 0, 0, 0, 0, 0, 0], [0, 0, 1, 1, 1, 0, 1, 0], [0, 0, 0, 0, 0, 1, 0, 1], [1] * 8):
            keep = torch.tensor([keep], dtype=torch.bool)
            got = ref(x, boxes, keep=keep)
            np.testing.assert_allclose(got[keep].numpy(), whole[keep].numpy(), atol=1e-4)
            np.testing.assert_array_equal(got[~keep].numpy(), boxes[~keep].numpy())
        none = torch.zeros(1, 8, dtype=torch.bool)
        np.testing.assert_array_equal(ref(x, boxes, keep=none).numpy(), boxes.numpy())
        # the lenses' crop is a small part of the input, on the stride-4 grid
        lo, hi = ref.region(boxes, torch.tensor([[1, 1, 0, 0, 0, 0, 0, 0]], dtype=torch.bool), 640, 640)
        assert lo.tolist() == [268, 248] and hi.tolist() == [540, 380]
        monkeypatch.setattr(model, "CROP_MARGIN", 8)
        keep = torch.tensor([[1, 1, 0, 0, 0, 0, 0, 0]], dtype=torch.bool)
        assert (ref(x, boxes, keep=keep)[keep] - whole[keep]).abs().max() > 1e-2


def test_cropped_export_changes_only_the_rows_under_the_cut():
    """The library keeps rows over 0.4: those come out as from the export that
    refines on the whole input; refined rows under the cut come out unrefined."""
    net, x = _random_net_and_input(3)
    ref = _trained_looking_refiner(3)
    with torch.no_grad():
        net.cls.weight.mul_(60.0)
        net.cls.bias.fill_(-0.5)                      # confidences on both sides of the cut (0.6)
        plain = ExportWrapper(net, fuse=True, floor=0.6)(x)[0].numpy()
        whole = ExportWrapper(net, fuse=True, refiner=ref, topk=800, floor=0.6)(x)[0].numpy()
        crop = ExportWrapper(net, fuse=True, refiner=ref, topk=800, floor=0.6, crop=True)(x)[0].numpy()
    over = crop[:, 4] > 0.4
    refined = np.abs(whole[:, :4] - plain[:, :4]).max(1) > 1e-3
    assert (refined & over).sum() > 5 and (refined & ~over).sum() > 5
    np.testing.assert_array_equal(crop[:, 4:], whole[:, 4:])
    np.testing.assert_allclose(crop[over, :4], whole[over, :4], atol=1e-4)
    np.testing.assert_array_equal(crop[~over, :4], plain[~over, :4])
    with pytest.raises(ValueError):
        ExportWrapper(net, crop=True)


def test_weights_read_back_from_an_exported_file_give_its_graph(tmp_path):
    """from_onnx reads the detector and its refiner back out of a file whose
    batch norms the exporter folded; exporting what it read gives the file's
    convolutions again, and the same outputs in PyTorch."""
    from optisal_train.detector.from_onnx import read_back
    net, x = _random_net_and_input(4)
    _randomise_batch_norms(net)
    ref = _trained_looking_refiner(4)
    first, again = str(tmp_path / "a.onnx"), str(tmp_path / "b.onnx")
    export(net, first, fuse=3, refiner=ref, rows=16, floor=0.6)
    net2, ref2 = read_back(first)
    export(net2, again, fuse=3, refiner=ref2, rows=16, floor=0.6)
    a, b = onnx.load(first), onnx.load(again)
    ia = {t.name: onnx.numpy_helper.to_array(t) for t in a.graph.initializer}
    ib = {t.name: onnx.numpy_helper.to_array(t) for t in b.graph.initializer}
    assert [n.op_type for n in a.graph.node] == [n.op_type for n in b.graph.node]
    convs = [(na, nb) for na, nb in zip(a.graph.node, b.graph.node) if na.op_type == "Conv"]
    assert len(convs) == 53
    for na, nb in convs:
        for u, v in zip(na.input[1:], nb.input[1:]):
            np.testing.assert_allclose(ib[v], ia[u], rtol=1e-5, atol=1e-7)
    with torch.no_grad():
        want = ExportWrapper(net, fuse=3, refiner=ref, topk=16, floor=0.6)(x)
        got = ExportWrapper(net2, fuse=3, refiner=ref2, topk=16, floor=0.6)(x)
    np.testing.assert_allclose(got.numpy(), want.numpy(), atol=1e-3)


def test_shipped_file_is_what_its_own_weights_export_to(tmp_path):
    """models/frame.onnx, read back and exported again with the flags training/detector.sh
    gives its refined candidate, comes out byte for byte: a change to the
    export code that would change the shipped graph shows here."""
    from optisal_train.detector.from_onnx import read_back
    shipped = os.path.join(paths.MODELS, "frame.onnx")
    net, ref, gate = read_back(shipped, with_gate=True)
    again = str(tmp_path / "again.onnx")
    export(net, again, fuse=3, refiner=ref, rows=16, floor=0.6, crop=True, late_norm=True, partner=0.3, gate=gate)
    with open(shipped, "rb") as a, open(again, "rb") as b:
        assert a.read() == b.read()


def test_late_normalised_edges_equal_the_softmax_expectation():
    """The edges' expectation normalised after the sums gives the softmax's
    boxes, also for logits far too large for exp() without the max taken off."""
    net, x = _random_net_and_input(6)
    for scale in (1.0, 4000.0):
        with torch.no_grad():
            net.reg.weight.mul_(scale)
            want = ExportWrapper(net, fuse=True, floor=0.6)(x)[0].numpy()
            got = ExportWrapper(net, fuse=True, floor=0.6, late_norm=True)(x)[0].numpy()
        spread = np.ptp(want[:, :4])
        assert np.isfinite(got).all() and spread > 20
        np.testing.assert_allclose(got[:, :4], want[:, :4], atol=2e-3)
        np.testing.assert_array_equal(got[:, 4:], want[:, 4:])


A = [200.0, 250.0, 300.0, 320.0]            # a sure lens, 100 x 70 px
A2 = [201.0, 251.0, 301.0, 321.0]           # a second sure row on the same lens
B = [335.0, 250.0, 435.0, 320.0]            # where its partner lens lies, 1.35 widths away


@pytest.mark.parametrize("rows, lifted", [
    ([(A, 0.9), (A2, 0.8), (B, 0.45)], [2]),                                   # the second lens comes back
    ([(A, 0.9), (B, 0.6)], [1]),                                               # at the floor itself: weak
    ([(A, 0.9), (B, 0.25)], []),                                               # under the partner floor
    ([(A, 0.9), (B, 0.7), ([470.0, 250.0, 570.0, 320.0], 0.5)], []),           # both lenses already sure
    ([(A, 0.9), ([50.0, 500.0, 120.0, 560.0], 0.7), (B, 0.45)], []),           # a sure box elsewhere too
    ([(A, 0.9), ([350.0, 250.0, 420.0, 320.0], 0.45)], [1]),                   # narrowed by a turn (0.7)
    ([(A, 0.9), ([345.0, 250.0, 405.0, 320.0], 0.45)], []),                    # too narrow (0.6)
    ([(A, 0.9), ([335.0, 250.0, 435.0, 295.0], 0.45)], []),                    # too low (0.64)
    ([(A, 0.9), ([420.0, 250.0, 520.0, 320.0], 0.45)], []),                    # too far (2.2 widths)
    ([(A, 0.9), ([260.0, 250.0, 360.0, 320.0], 0.45)], []),                    # too near: on the lens
    ([(A, 0.9), ([317.0, 310.0, 417.0, 380.0], 0.45)], [1]),                   # head rolled by 27 degrees
    ([(A, 0.9), ([300.0, 350.0, 400.0, 420.0], 0.45)], []),                    # 45 degrees: no frame
    ([(A, 0.9), ([65.0, 250.0, 165.0, 320.0], 0.5), (B, 0.45)], [1, 2]),       # either side
    ([(B, 0.45), ([470.0, 250.0, 570.0, 320.0], 0.5)], []),                    # no sure lens at all
])
def test_partner_rows_lifted_only_beside_a_single_sure_lens(rows, lifted):
    from optisal_train.detector.model import lifted_partners
    boxes = torch.tensor([b for b, _ in rows])
    conf = torch.tensor([c for _, c in rows])
    got = lifted_partners(boxes, conf, 0.6, 0.3)
    assert torch.nonzero(got).flatten().tolist() == lifted
    # the relation is symmetric: the same with the rows in reverse order
    back = lifted_partners(boxes.flip(0), conf.flip(0), 0.6, 0.3)
    assert torch.nonzero(back.flip(0)).flatten().tolist() == lifted


def test_partner_floor_changes_only_the_lifted_rows(monkeypatch):
    """Lifted rows come out over the cut, with the partner floor's confidence,
    and refined as kept rows are; every other row is as without the partner floor."""
    from optisal_train.detector import model
    net, x = _random_net_and_input(3)
    ref = _trained_looking_refiner(3)
    chosen = {}

    def lift_weak_rows(boxes, conf, floor, partner):
        out = (conf > partner) & (conf <= floor) & (torch.arange(len(conf)) % 7 == 0)
        chosen["rows"] = out
        return out

    with torch.no_grad():
        net.cls.weight.mul_(60.0)
        net.cls.bias.fill_(-0.5)                      # confidences on both sides of the floor
        plain = ExportWrapper(net, fuse=True, refiner=ref, topk=300, floor=0.6, crop=True)(x)[0].numpy()
        whole = ExportWrapper(net, fuse=True, refiner=ref, topk=300, floor=0.6)(x)[0].numpy()
        raw = ExportWrapper(net, fuse=True, refiner=ref, topk=300)(x)[0].numpy()   # the network's confidence
        monkeypatch.setattr(model, "lifted_partners", lift_weak_rows)
        got = ExportWrapper(net, fuse=True, refiner=ref, topk=300, floor=0.6, crop=True, partner=0.3)(x)[0].numpy()
    changed = np.abs(got - plain).max(1) > 1e-3      # a larger crop moves other rows by float noise only
    up = (got[:, 4] > 0.4) & (plain[:, 4] <= 0.4)
    assert chosen["rows"].sum() >= 3 and up.sum() == chosen["rows"].sum()
    assert (changed == up).all()
    c = raw[up, 4].astype(np.float64)
    want = 1 / (1 + (0.3 / 0.7) / (0.4 / 0.6) * (1 - c) / c)      # the network's odds moved by the partner floor
    np.testing.assert_allclose(got[up, 4], want, rtol=1e-4)
    np.testing.assert_allclose(got[up, :4], whole[up, :4], atol=1e-4)   # refined like kept rows
    for bad in (0.0, 0.6, 0.7):
        with pytest.raises(ValueError):
            ExportWrapper(net, refiner=ref, floor=0.6, partner=bad)
    with pytest.raises(ValueError):
        ExportWrapper(net, floor=0.6, partner=0.3)
