"""Lens-rim detector: a small stride-32 backbone, a top-down neck back to
stride 8 and one anchor-free head at stride 8 whose box edges are regressed as
distributions over distance bins (DFL). The decode to corner boxes in input
pixels and the confidence sigmoid happen inside the graph, so the exported
model emits [1, N, 6] rows (x1, y1, x2, y2, conf, class=0) directly."""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from ..macs import count_macs

STRIDE = 8
REG_MAX = 24  # distances 0..REG_MAX in stride units (0..192 px)


class ConvBN(nn.Sequential):
    def __init__(self, cin, cout, k=3, s=1, groups=1, act=True):
        layers = [nn.Conv2d(cin, cout, k, s, k // 2, groups=groups, bias=False), nn.BatchNorm2d(cout)]
        if act:
            layers.append(nn.ReLU(inplace=True))
        super().__init__(*layers)


class DWRes(nn.Module):
    """Depthwise 3x3 then pointwise, with expansion, residual."""

    def __init__(self, c, e=2):
        super().__init__()
        h = c * e
        self.body = nn.Sequential(ConvBN(c, h, 1), ConvBN(h, h, 3, groups=h), ConvBN(h, c, 1, act=False))

    def forward(self, x):
        return F.relu(x + self.body(x))


class Res3(nn.Module):
    """Plain 3x3 residual block (dense conv: cheap at narrow widths on CPU)."""

    def __init__(self, c):
        super().__init__()
        self.body = nn.Sequential(ConvBN(c, c, 3), ConvBN(c, c, 3, act=False))

    def forward(self, x):
        return F.relu(x + self.body(x))


class DownDW(nn.Sequential):
    """Stride-2 depthwise 3x3 then pointwise projection."""

    def __init__(self, cin, cout):
        super().__init__(ConvBN(cin, cin, 3, 2, groups=cin), ConvBN(cin, cout, 1))


class LensNet(nn.Module):
    def __init__(self, w=(16, 24, 48, 96, 128), neck=48, reg_max=REG_MAX):
        super().__init__()
        c1, c2, c3, c4, c5 = w
        self.reg_max = reg_max
        self.stem = nn.Sequential(ConvBN(3, c1, 3, 2), DownDW(c1, c2), DWRes(c2, 1))                 # s4
        self.s8 = nn.Sequential(DownDW(c2, c3), DWRes(c3, 2))                                         # s8
        self.s16 = nn.Sequential(DownDW(c3, c4), DWRes(c4, 2), DWRes(c4, 2))                          # s16
        self.s32 = nn.Sequential(DownDW(c4, c5), DWRes(c5, 2), DWRes(c5, 2))                          # s32
        self.lat32 = ConvBN(c5, c4, 1)
        self.td16 = nn.Sequential(DWRes(c4, 2), ConvBN(c4, neck, 1))
        self.lat8 = ConvBN(c3, neck, 1)
        self.td8 = DWRes(neck, 2)
        self.s4in = DownDW(c2, neck)  # fine detail straight from stride 4 for the box edges
        self.head = nn.Sequential(ConvBN(neck, neck, 3, groups=neck), ConvBN(neck, neck, 1))
        self.reg = nn.Conv2d(neck, 4 * (reg_max + 1), 1)
        self.cls = nn.Conv2d(neck, 1, 1)
        nn.init.constant_(self.cls.bias, -4.6)
        nn.init.zeros_(self.reg.weight)
        nn.init.zeros_(self.reg.bias)

    def features(self, x):
        """Head features [B, neck, H/8, W/8]."""
        x2 = self.stem[0](x)
        x4 = self.stem[2](self.stem[1](x2))
        x8 = self.s8(x4)
        x16 = self.s16(x8)
        x32 = self.s32(x16)
        p16 = self.td16(x16 + F.interpolate(self.lat32(x32), scale_factor=2.0, mode="nearest"))
        p8 = self.lat8(x8) + F.interpolate(p16, scale_factor=2.0, mode="nearest") + self.s4in(x4)
        return self.head(self.td8(p8))

    def forward(self, x):
        """Raw outputs: reg logits [B, 4, R+1, H, W], cls logits [B, H, W]."""
        return self.outputs(self.features(x))

    def outputs(self, f):
        b, _, h, w = f.shape
        reg = self.reg(f).view(b, 4, self.reg_max + 1, h, w)
        cls = self.cls(f)[:, 0]
        return reg, cls


def anchor_centres(h, w, device=None):
    ys = (torch.arange(h, device=device, dtype=torch.float32) + 0.5) * STRIDE
    xs = (torch.arange(w, device=device, dtype=torch.float32) + 0.5) * STRIDE
    return ys.view(h, 1).expand(h, w), xs.view(1, w).expand(h, w)


def dfl_distances(reg):
    """Expected distance (pixels) of each side: [B, 4, H, W]."""
    bins = torch.arange(reg.shape[2], dtype=reg.dtype, device=reg.device).view(1, 1, -1, 1, 1)
    return (reg.softmax(2) * bins).sum(2) * STRIDE


def decode(reg, cls):
    """Corner boxes [B, 4, H, W] (x1, y1, x2, y2) in input pixels and scores [B, H, W]."""
    d = dfl_distances(reg)
    ay, ax = anchor_centres(reg.shape[3], reg.shape[4], reg.device)
    boxes = torch.stack([ax - d[:, 0], ay - d[:, 1], ax + d[:, 2], ay + d[:, 3]], 1)
    return boxes, cls.sigmoid()


def bilinear(f, grid):
    """F.grid_sample(f, grid, bilinear, zero padding, align_corners=False) for
    f [B, C, H, W] and grid [B, P, Q, 2], written with element gathers: the
    runtime's GridSample kernel costs more than the rest of the refiner
    together (a Gather of whole channel vectors needs the maps transposed,
    which costs more than it saves)."""
    b, c, h, w = f.shape
    _, p, q, _ = grid.shape
    u = (grid[..., 0] + 1) * (w / 2) - 0.5
    v = (grid[..., 1] + 1) * (h / 2) - 0.5
    u0, v0 = torch.floor(u), torch.floor(v)
    du, dv = u - u0, v - v0
    flat = f.reshape(b, c, h * w)
    out = 0
    for oy, wy in ((0, 1 - dv), (1, dv)):
        for ox, wx in ((0, 1 - du), (1, du)):
            x, y = u0 + ox, v0 + oy
            inside = ((x >= 0) & (x <= w - 1) & (y >= 0) & (y <= h - 1)).to(f.dtype)
            idx = (y.clamp(0, h - 1) * w + x.clamp(0, w - 1)).long().reshape(b, 1, p * q)
            val = flat.gather(2, idx.expand(b, c, p * q)).view(b, c, p, q)
            out = out + val * (wx * wy * inside).unsqueeze(1)
    return out


# Where the edge refiner reads the image around each box edge: offsets across
# the edge in input pixels (positive = outwards) and positions along it as
# fractions of the box's other side, from its centre.
ACROSS = (-8.0, -5.0, -3.0, -2.0, -1.0, 0.0, 1.0, 2.0, 3.0, 5.0, 8.0)
ALONG = (-0.3, -0.15, 0.0, 0.15, 0.3)
# The refiner's features of a box depend on the input within this many pixels of
# it: the samples reach 8 px past an edge plus one stride-4 cell, and a stride-4
# feature reads 19 px of input (9 on each side); the margin leaves room to spare.
# A crop is at least CROP_MIN on each side.
CROP_MARGIN = 32
CROP_MIN = 32
# the confidence over which the library keeps a row
LIBRARY_CUT = 0.4


def pairwise_iou(a, b):
    """IoU of every box of a [K, 4] with every box of b [M, 4] (x1, y1, x2, y2): [K, M]."""
    iw = (torch.min(a[:, None, 2], b[None, :, 2]) - torch.max(a[:, None, 0], b[None, :, 0])).clamp(min=0)
    ih = (torch.min(a[:, None, 3], b[None, :, 3]) - torch.max(a[:, None, 1], b[None, :, 1])).clamp(min=0)
    inter = iw * ih
    area = lambda q: (q[:, 2] - q[:, 0]).clamp(min=0) * (q[:, 3] - q[:, 1]).clamp(min=0)
    union = area(a)[:, None] + area(b)[None, :] - inter
    return inter / union.clamp(min=1e-9)


# The two lenses of one frame as a pair of boxes may lie: widths within 0.65x of each
# other (a head turned aside narrows the far lens), heights within 0.75x, centres 1.0-1.8
# mean widths apart (a bridge and a lens on the composites: 1.1-1.55) and no steeper
# than 0.65 (a head rolled by 33 degrees).
PARTNER_WIDTHS = 0.65
PARTNER_HEIGHTS = 0.75
PARTNER_DISTANCE = (1.0, 1.8)
PARTNER_SLOPE = 0.65
# rows overlapping a strong row by more than this are taken as the same lens
SAME_LENS_IOU = 0.3


def partner_pairs(boxes):
    """[K, 4] boxes (x1, y1, x2, y2) -> [K, K] bool: box i and box j could be the two
    lenses of one frame."""
    w = (boxes[:, 2] - boxes[:, 0]).clamp(min=1e-6)
    h = (boxes[:, 3] - boxes[:, 1]).clamp(min=1e-6)
    cx = (boxes[:, 0] + boxes[:, 2]) * 0.5
    cy = (boxes[:, 1] + boxes[:, 3]) * 0.5
    wr = w[:, None] / w[None, :]
    hr = h[:, None] / h[None, :]
    dx = cx[None, :] - cx[:, None]
    dy = cy[None, :] - cy[:, None]
    d = (dx * dx + dy * dy).sqrt() / ((w[:, None] + w[None, :]) * 0.5)
    lo, hi = PARTNER_DISTANCE
    return ((wr >= PARTNER_WIDTHS) & (wr <= 1 / PARTNER_WIDTHS) & (hr >= PARTNER_HEIGHTS) & (hr <= 1 / PARTNER_HEIGHTS)
            & (d >= lo) & (d <= hi) & (dy.abs() <= PARTNER_SLOPE * dx.abs()))


def lifted_partners(boxes, conf, floor, partner):
    """Which of K rows (boxes [K, 4], network confidences [K]) the floor would drop
    but that stand in for the second lens of a pair whose first lens alone is sure:
    a row scored in (partner, floor] is lifted when every row over floor overlaps one
    row j (the strong rows hold a single lens) and it could be j's partner lens.
    Returns a [K] bool."""
    strong = conf > floor
    weak = (conf > partner) & ~strong
    same = pairwise_iou(boxes, boxes) > SAME_LENS_IOU
    # j is the single lens: strong, and every strong row is the same lens as j
    single = strong & (same | ~strong[None, :]).all(1)
    return weak & (partner_pairs(boxes) & single[None, :]).any(1)


class EdgeRefiner(nn.Module):
    """Moves each edge of given boxes by a residual read from the image around
    that edge. The head regresses edges from the lens centre, where the fine
    position of a rim 50 px away is blurred; this network has its own
    stride-2 and stride-4 features (it does not depend on the detector's
    weights), samples them bilinearly on an 11 x 5 grid across and along each
    edge (ACROSS, ALONG) and maps each edge's samples to a shift by its own
    small MLP."""

    def __init__(self, c2=16, c4=24, hidden=64, max_shift=10.0):
        super().__init__()
        self.r2 = nn.Sequential(ConvBN(3, c2, 3, 2), ConvBN(c2, c2, 3, groups=c2), ConvBN(c2, c2, 1))
        self.r4 = nn.Sequential(DownDW(c2, c4), DWRes(c4, 1))
        self.max_shift = max_shift
        n = (c2 + c4) * len(ACROSS) * len(ALONG)
        self.mlp = nn.Sequential(nn.Conv1d(4 * n, 4 * hidden, 1, groups=4), nn.ReLU(inplace=True),
                                 nn.Conv1d(4 * hidden, 4, 1, groups=4))
        nn.init.zeros_(self.mlp[2].weight)
        nn.init.zeros_(self.mlp[2].bias)
        self.register_buffer("across", torch.tensor(ACROSS).view(1, 1, 1, -1), persistent=False)
        self.register_buffer("along", torch.tensor(ALONG).view(1, 1, -1, 1), persistent=False)
        # edges left, top, right, bottom: the outward direction along their axis
        self.register_buffer("outward", torch.tensor([-1.0, -1.0, 1.0, 1.0]).view(1, 1, 4), persistent=False)

    def grid(self, boxes, size):
        """Sampling points [B, 4 * A * D, K, 2] (grid_sample's -1..1) of boxes
        [B, K, 4] (x1, y1, x2, y2 in pixels of a size x size input)."""
        b, k, _ = boxes.shape
        g = self.pixel_grid(boxes)
        return (g * (2.0 / size) - 1.0).reshape(b, 4 * self.along.shape[2] * self.across.shape[3], k, 2)

    def pixel_grid(self, boxes):
        """Sampling points [B, 4, A, D, K, 2] of boxes [B, K, 4], in input pixels."""
        b, k, _ = boxes.shape
        x1, y1, x2, y2 = [t.view(b, k, 1, 1) for t in boxes.unbind(-1)]
        cx, cy, w, h = (x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1
        a, d = self.along, self.across   # [1, 1, A, 1], [1, 1, 1, D]
        ys_lr = (cy + a * h).expand(b, k, a.shape[2], d.shape[3])
        xs_tb = (cx + a * w).expand(b, k, a.shape[2], d.shape[3])
        left = torch.stack([(x1 - d).expand_as(ys_lr), ys_lr], -1)
        top = torch.stack([xs_tb, (y1 - d).expand_as(xs_tb)], -1)
        right = torch.stack([(x2 + d).expand_as(ys_lr), ys_lr], -1)
        bottom = torch.stack([xs_tb, (y2 + d).expand_as(xs_tb)], -1)
        g = torch.stack([left, top, right, bottom], 1)              # [B, 4, K, A, D, 2]
        return g.permute(0, 1, 3, 4, 2, 5)                           # [B, 4, A, D, K, 2]

    def region(self, boxes, keep, width, height):
        """The part of the input the features of the kept boxes are computed
        on: (x0, y0) and (x1, y1), int64 [2] each, on the stride-4 grid, at
        least CROP_MIN on each side. boxes [B, K, 4], keep [B, K] bool."""
        k = keep.unsqueeze(-1)
        far = torch.tensor([width, height], dtype=boxes.dtype)
        lo = torch.where(k, boxes[..., 0:2], far).amin(dim=(0, 1)) - CROP_MARGIN
        hi = torch.where(k, boxes[..., 2:4], torch.zeros_like(far)).amax(dim=(0, 1)) + CROP_MARGIN
        lo = torch.minimum(torch.clamp(torch.floor(lo / 4), min=0) * 4, far - CROP_MIN)
        hi = torch.minimum(torch.maximum(torch.ceil(hi / 4) * 4, lo + CROP_MIN), far)
        return lo.long(), hi.long()

    def cropped(self, images, boxes, keep):
        """forward() for the boxes where keep [B, K] holds, with the features
        computed only on the part of the input around them (region()); the
        other boxes come back as they are. Convolutions are local, so within
        CROP_MARGIN of the crop's border the features equal those of the whole
        input: the kept boxes are refined as forward() refines them. B = 1."""
        b, k, _ = boxes.shape
        lo, hi = self.region(boxes, keep, images.shape[-1], images.shape[-2])
        crop = images.index_select(2, torch.arange(lo[1], hi[1])).index_select(3, torch.arange(lo[0], hi[0]))
        f2 = self.r2(crop)
        f4 = self.r4(f2)
        g = (self.pixel_grid(boxes) - lo.to(boxes.dtype)) * (2.0 / (hi - lo).to(boxes.dtype)) - 1.0
        g = g.reshape(b, 4 * self.along.shape[2] * self.across.shape[3], k, 2)
        refined = self.shifted(boxes, (f2, f4), g)
        return torch.where(keep.unsqueeze(-1), refined, boxes)

    def forward(self, images, boxes, keep=None):
        """images [B, 3, S, S] in 0..1, boxes [B, K, 4] -> refined boxes [B, K, 4].
        keep [B, K] bool: only these boxes are refined, on features computed
        around them alone (cropped()); the others come back as they are."""
        if keep is not None:
            return self.cropped(images, boxes, keep)
        f2 = self.r2(images)
        f4 = self.r4(f2)
        return self.shifted(boxes, (f2, f4), self.grid(boxes, images.shape[-1]))

    def shifted(self, boxes, maps, g):
        """boxes [B, K, 4] with each edge moved by what the maps hold at the
        sampling points g [B, 4 * A * D, K, 2] (-1..1 of the maps)."""
        b, k, _ = boxes.shape
        s = torch.cat([bilinear(f, g) for f in maps], 1)              # [B, C, 4 * A * D, K]
        c = s.shape[1]
        s = s.view(b, c, 4, -1, k).transpose(1, 2).reshape(b, -1, k)  # [B, 4 * C * A * D, K]
        shift = self.max_shift * torch.tanh(self.mlp(s) / self.max_shift)     # [B, 4, K], outwards
        return boxes + self.outward * shift.transpose(1, 2)


def load_refiner(path):
    """The edge refiner of a train_refine.py checkpoint (EMA weights), or None
    when path is empty."""
    if not path:
        return None
    ref = EdgeRefiner()
    ref.load_state_dict(torch.load(path, map_location="cpu")["refiner"])
    return ref.eval()


class ExportWrapper(nn.Module):
    """Graph for ONNX: images [1, 3, 640, 640] in 0..1 -> output0 [1, N, 6],
    one row per cell. With an edge refiner, the edges of topk rows are refined:
    the confidence peaks first, then the rows of the highest confidences."""

    def __init__(self, net, size=640, fuse=False, refiner=None, topk=64, floor=0.4, crop=False,
                 late_norm=False, partner=None, gate=None):
        super().__init__()
        self.net = net
        # gate: a module of the input giving one logit a picture (upright.UprightGate); over
        # 0 (the picture upside down) every row's confidence comes out 0, otherwise the rows
        # are exactly what they are without it
        self.gate = gate
        # late_norm: each edge's expected distance over its bins as
        # sum(exp(l - max) * bin) / sum(exp(l - max)), two grouped convolutions,
        # instead of a softmax across channels, which costs ONNX Runtime two
        # transposes of the whole map (OpenCV's importer cannot read the max)
        self.late_norm = bool(late_norm)
        # crop: only the refined rows the library can keep (confidence over its
        # 0.4 cut) are refined, with the refiner's features computed on the part
        # of the input around them (EdgeRefiner.cropped); those rows come
        # out as without crop, the others unrefined, and the refiner's cost
        # follows the lenses' size instead of the input's
        self.crop = bool(crop)
        if self.crop and refiner is None:
            raise ValueError("crop needs an edge refiner")
        # floor: the confidence that comes out as 0.4, the library's cut. The
        # output confidence is the network's with its logit moved by
        # logit(floor) - logit(0.4): the order of the rows, the box fusion and
        # the refined rows stay as they are, and rows under floor fall below
        # the cut. 0.4 leaves the confidence as the network gives it.
        if not 0.0 < floor < 1.0:
            raise ValueError("the confidence floor must lie between 0 and 1")
        self.shift = math.log(floor / (1 - floor)) - math.log(0.4 / 0.6)
        # partner: a lower floor for the second lens of a frame whose first lens
        # alone is over floor (lifted_partners): such a row comes out with its
        # logit moved by logit(partner) - logit(0.4) instead, so that a lens the
        # network is unsure of is kept where its pair makes it likely
        if partner is not None and not 0.0 < partner < floor:
            raise ValueError("the partner floor must lie between 0 and the floor")
        if partner is not None and refiner is None:
            raise ValueError("partner looks at the refined rows: it needs an edge refiner")
        self.partner = partner
        self.floor = floor
        if partner is not None:
            self.partner_shift = math.log(partner / (1 - partner)) - math.log(0.4 / 0.6)
        self.refiner = refiner
        self.topk = topk
        # fuse: replace each cell's box by the confidence-squared weighted mean of
        # the boxes of its k x k neighbourhood (neighbouring cells of one lens
        # predict nearly the same box; averaging them lowers the edge noise);
        # False or 0: no fusion, True: k = 3, else the odd window size k
        k = 3 if fuse is True else int(fuse)
        if k and (k < 3 or k % 2 == 0):
            raise ValueError("the fusion window must be an odd size of at least 3")
        self.fuse = k
        h = w = size // STRIDE
        ay, ax = anchor_centres(h, w)
        self.register_buffer("anchors", torch.stack([ax, ay, ax, ay], 0).reshape(1, 4, h * w))
        self.register_buffer("sign", torch.tensor([-1.0, -1.0, 1.0, 1.0]).view(1, 4, 1))
        # expectation over the distance bins as a grouped 1x1 convolution
        r1 = net.reg_max + 1
        self.register_buffer("bins", (torch.arange(r1, dtype=torch.float32) * STRIDE).repeat(4).view(4, r1, 1, 1))

    def floored(self, logit, conf):
        """The confidence the file gives: the network's (conf), moved by the floor."""
        return (logit - self.shift).sigmoid() if abs(self.shift) > 1e-9 else conf

    def forward(self, images):
        f = self.net.features(images)
        b, _, h, w = f.shape
        r1 = self.net.reg_max + 1
        if self.late_norm:
            reg = self.net.reg(f).view(b * 4, r1, h, w)
            e = (reg - reg.amax(1, keepdim=True)).exp().view(b, 4 * r1, h, w)
            dist = F.conv2d(e, self.bins, groups=4) / F.conv2d(e, torch.ones_like(self.bins), groups=4)
            dist = dist.view(b, 4, h * w)                                # [1, 4, N]
        else:
            prob = self.net.reg(f).view(b, 4, r1, h * w).softmax(2).view(b, 4 * r1, h, w)
            dist = F.conv2d(prob, self.bins, groups=4).view(b, 4, h * w)     # [1, 4, N]
        boxes = self.anchors + self.sign * dist                          # x1 y1 x2 y2
        logit = self.net.cls(f).view(b, 1, h * w)
        conf = logit.sigmoid()
        if self.fuse:
            wgt = (conf * conf).view(b, 1, h, w)
            k = self.fuse
            num = F.avg_pool2d(boxes.view(b, 4, h, w) * wgt, k, 1, k // 2)
            den = F.avg_pool2d(wgt, k, 1, k // 2)
            boxes = (num / (den + 1e-12)).view(b, 4, h * w)
        if self.refiner is not None:
            # the edges of topk rows are refined, the others left as they are:
            # first the local peaks of the confidence (3 x 3), strongest first,
            # since the box suppression keeps of each lens is its peak, then
            # the other rows by confidence
            c2 = conf.view(b, 1, h, w)
            peak = (c2 >= F.max_pool2d(c2, 3, 1, 1)).to(c2.dtype).view(b, 1, h * w)
            _, idx = (conf + peak).topk(min(self.topk, h * w), dim=2)       # [1, 1, K]
            idx4 = idx.expand(b, 4, idx.shape[2])
            sel = boxes.gather(2, idx4).transpose(1, 2)                             # [1, K, 4]
            if self.partner is not None:
                lift = lifted_partners(sel[0], conf.gather(2, idx)[0, 0], self.floor, self.partner)
                lgt = logit.gather(2, idx)
                top_score = torch.where(lift.view(1, 1, -1), (lgt - self.partner_shift).sigmoid(),
                                        self.floored(lgt, conf.gather(2, idx)))
            if self.crop:
                if self.partner is not None:
                    keep = top_score[:, 0] > LIBRARY_CUT
                else:
                    keep = self.floored(logit, conf).gather(2, idx)[:, 0] > LIBRARY_CUT  # [1, K]
                top = self.refiner(images, sel, keep=keep).transpose(1, 2)
            else:
                top = self.refiner(images, sel).transpose(1, 2)
            boxes = boxes.scatter(2, idx4, top)
        score = self.floored(logit, conf)
        if self.partner is not None:
            score = score.scatter(2, idx, top_score)
        if self.gate is not None:
            score = score * (self.gate(images) <= 0).to(score.dtype).view(b, 1, 1)
        out = torch.cat([boxes, score, torch.zeros_like(conf)], 1)      # [1, 6, N]
        return out.transpose(1, 2).contiguous()


def refiner_macs(refiner, rows=64, size=640):
    """Multiply-accumulates of an EdgeRefiner refining rows boxes on the whole input."""
    return count_macs(refiner, torch.zeros(1, 3, size, size), torch.tensor([[200.0, 200.0, 300.0, 280.0]]).repeat(1, rows, 1))


if __name__ == "__main__":
    x = torch.zeros(1, 3, 640, 640)
    for n in (LensNet(), EdgeRefiner()):
        m = count_macs(n, x) if isinstance(n, LensNet) else refiner_macs(n)
        p = sum(q.numel() for q in n.parameters())
        print("%s: params %.3f M, %.3f GMACs, %.3f GFLOPs at 640" % (type(n).__name__, p / 1e6, m / 1e9, 2 * m / 1e9))
