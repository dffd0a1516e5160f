"""Target assignment and loss of the lens detector.

Assignment: a cell (stride 8) is positive for a lens when its centre lies in
the central part of the lens box (|dx| <= 0.3 w and |dy| <= 0.3 h) or it is
one of the 3x3 cells around the cell nearest the box centre that lie inside the
box. Cells inside a lens that is only partly visible (cut by a crop) are
ignored by the classifier. Loss = quality focal loss on the score (target =
IoU of the predicted box, so the score ranks boxes by precision) + CIoU +
distribution focal loss on the four edges + L1 on the edges, the box terms
weighted by centre-ness so the central cells, which NMS keeps, are the most
precise."""

import numpy as np

import torch
import torch.nn.functional as F
from torchvision.ops import box_iou, complete_box_iou_loss

from .model import STRIDE, anchor_centres, dfl_distances

W_CLS, W_IOU, W_DFL, W_L1 = 1.0, 2.5, 0.5, 0.5


def assign_one(gt, ignore, h, w, reg_max, far_weight=1.0):
    """One image. gt: [M, 4] boxes (x1, y1, x2, y2, input pixels); ignore:
    [K, 4] boxes whose cells are not scored. Cells farther from every lens
    than half its size on each axis (chins, foreheads, background: where a
    box is plainly wrong, not just loose) get classifier weight far_weight.
    Returns numpy arrays: positive mask [H, W] bool, target boxes [4, H, W],
    classifier weight [H, W]."""
    ys = (np.arange(h, dtype=np.float32) + 0.5) * STRIDE
    xs = (np.arange(w, dtype=np.float32) + 0.5) * STRIDE
    ay, ax = np.meshgrid(ys, xs, indexing="ij")
    pos = np.zeros((h, w), bool)
    tbox = np.zeros((4, h, w), np.float32)
    best = np.full((h, w), np.inf, np.float32)
    cw = np.ones((h, w), np.float32)
    near_any = np.zeros((h, w), bool)
    lim = (reg_max - 0.01) * STRIDE
    for g in np.asarray(gt, np.float64).reshape(-1, 4):
        x1, y1, x2, y2 = g
        gw, gh = x2 - x1, y2 - y1
        gx, gy = (x1 + x2) / 2, (y1 + y2) / 2
        inside = (ax > x1) & (ax < x2) & (ay > y1) & (ay < y2)
        near_any |= (np.abs(ax - gx) < gw) & (np.abs(ay - gy) < gh)
        central = (np.abs(ax - gx) <= 0.3 * gw) & (np.abs(ay - gy) <= 0.3 * gh)
        ci = min(max(int(gx // STRIDE), 0), w - 1)
        cj = min(max(int(gy // STRIDE), 0), h - 1)
        near = np.zeros((h, w), bool)
        near[max(cj - 1, 0):cj + 2, max(ci - 1, 0):ci + 2] = True
        m = (central | near) & inside
        m[cj, ci] = True  # always at least the centre cell
        # reachable by the distance bins
        m &= ((ax - x1) < lim) & ((x2 - ax) < lim) & ((ay - y1) < lim) & ((y2 - ay) < lim)
        d = ((ax - gx) / max(gw, 1.0)) ** 2 + ((ay - gy) / max(gh, 1.0)) ** 2
        take = m & (d < best)
        best[take] = d[take]
        pos[take] = True
        for k, v in enumerate((x1, y1, x2, y2)):
            tbox[k][take] = v
    cw[~near_any] = far_weight
    for g in np.asarray(ignore, np.float64).reshape(-1, 4):
        x1, y1, x2, y2 = g
        inside = (ax > x1 - STRIDE) & (ax < x2 + STRIDE) & (ay > y1 - STRIDE) & (ay < y2 + STRIDE)
        cw[inside & ~pos] = 0.0
    return pos, tbox, cw


def assign(gt, ignore, h, w, reg_max):
    """Batch version of assign_one on lists of boxes; returns torch tensors
    pos [B, H, W], tbox [B, 4, H, W], cw [B, H, W]."""
    outs = [assign_one(g, i, h, w, reg_max) for g, i in zip(gt, ignore)]
    return tuple(torch.from_numpy(np.stack(o)) for o in zip(*outs))


def ciou(p, t, eps=1e-7):
    """Complete IoU of corner boxes [P, 4] (torchvision.ops.complete_box_iou_loss); returns
    (ciou, iou), the plain IoU without gradient (torchvision.ops.box_iou, pair by pair)."""
    c = 1 - complete_box_iou_loss(p, t, reduction="none", eps=eps)
    with torch.no_grad():
        # box_iou compares every box with every other: blocks keep that small
        iou = torch.cat([box_iou(p[k:k + 1024], t[k:k + 1024]).diagonal() for k in range(0, len(p), 1024)]) \
            if len(p) else p.new_zeros(0)
    return c, iou


def detector_loss(reg, cls, targets):
    """reg [B, 4, R+1, H, W], cls [B, H, W] raw outputs; targets = (pos, tbox,
    cw) from assign; returns (total, parts dict)."""
    b, _, r1, h, w = reg.shape
    pos, tbox, cw = targets
    pos, tbox, cw = pos.to(reg.device), tbox.to(reg.device), cw.to(reg.device)
    npos = max(int(pos.sum()), 1)
    ay, ax = anchor_centres(h, w, reg.device)

    dist = dfl_distances(reg)  # [B, 4, H, W] pixels
    pbox = torch.stack([ax - dist[:, 0], ay - dist[:, 1], ax + dist[:, 2], ay + dist[:, 3]], 1)

    qt = torch.zeros_like(cls)
    if pos.any():
        pb = pbox.permute(0, 2, 3, 1)[pos]            # [P, 4]
        tb = tbox.permute(0, 2, 3, 1)[pos]            # [P, 4]
        c, iou = ciou(pb, tb)
        # centre-ness of each positive cell for its lens
        axp = ax.expand(b, h, w)[pos]
        ayp = ay.expand(b, h, w)[pos]
        l, t_, r, bt = axp - tb[:, 0], ayp - tb[:, 1], tb[:, 2] - axp, tb[:, 3] - ayp
        ctr = torch.sqrt((torch.min(l, r) / torch.max(l, r).clamp(min=1e-6)).clamp(min=0) *
                         (torch.min(t_, bt) / torch.max(t_, bt).clamp(min=1e-6)).clamp(min=0))
        wgt = 0.25 + ctr
        wsum = wgt.sum()
        l_iou = ((1 - c) * wgt).sum() / wsum

        # distribution focal loss on the edges (targets in stride units)
        tgt = torch.stack([l, t_, r, bt], 1) / STRIDE            # [P, 4]
        tgt = tgt.clamp(0, r1 - 1 - 0.01)
        logits = reg.permute(0, 3, 4, 1, 2)[pos]                 # [P, 4, R+1]
        tl = tgt.floor().long()
        wr = tgt - tl.float()
        logp = logits.log_softmax(-1)
        dfl = -(logp.gather(-1, tl.unsqueeze(-1)).squeeze(-1) * (1 - wr) +
                logp.gather(-1, (tl + 1).unsqueeze(-1)).squeeze(-1) * wr)
        l_dfl = (dfl.mean(-1) * wgt).sum() / wsum
        l_l1 = (((pb - tb).abs() / STRIDE).mean(-1) * wgt).sum() / wsum

        qt = qt.clone()
        qt[pos] = iou.detach().clamp(min=0).to(qt.dtype)
    else:
        l_iou = l_dfl = l_l1 = reg.sum() * 0

    p = cls.sigmoid()
    qfl = F.binary_cross_entropy_with_logits(cls, qt, reduction="none") * (p - qt).abs().pow(2)
    l_cls = (qfl * cw).sum() / npos

    total = W_CLS * l_cls + W_IOU * l_iou + W_DFL * l_dfl + W_L1 * l_l1
    return total, {"cls": float(l_cls), "iou": float(l_iou), "dfl": float(l_dfl), "l1": float(l_l1), "npos": npos}
