"""Train the edge refiner on the boxes of a trained, frozen detector.

  /usr/bin/python3 -m optisal_train.detector.train_refine --det CACHE/det/stage4/best.pt \\
      --cache CACHE/det/main --cache CACHE/det/dev --out CACHE/det/refine

For each training sample the detector's boxes at its positive cells (those the
3x3 fusion and suppression keep come from among them), moved by a little noise
so the refiner also sees the edges a little farther off, are refined and the
refined edges are pulled to the true ones (L1, pixels). The detector itself is
not changed. Validation is that of train.py, through the export graph with the
3x3 fusion and the refiner. Seeded and resumable like train.py (last.pt,
best.pt with the refiner's EMA weights)."""
import os

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import argparse  # noqa: E402
import json  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

from .build_cache import Cache
from ..onnx_weights import train_keeping_folded
from .model import EdgeRefiner, ExportWrapper, LensNet, decode
from .train import (EMA, Samples, adamw, batch_keys, chunk_loader, due, keep_best, make_pools, resume, save_last,
                    start_run, validate, warm_cosine)


def pick_boxes(boxes, pos, tbox, per_image, rng):
    """Up to per_image positive cells of each image: input boxes [B, K, 4],
    truth [B, K, 4] and a mask [B, K] (False where an image has fewer)."""
    b = boxes.shape[0]
    inp = torch.zeros(b, per_image, 4)
    tgt = torch.zeros(b, per_image, 4)
    mask = torch.zeros(b, per_image, dtype=torch.bool)
    for i in range(b):
        idx = pos[i].reshape(-1).nonzero()[:, 0]
        if len(idx) == 0:
            continue
        idx = idx[torch.from_numpy(rng.permutation(len(idx))[:per_image])]
        n = len(idx)
        inp[i, :n] = boxes[i].reshape(4, -1)[:, idx].T
        tgt[i, :n] = tbox[i].reshape(4, -1)[:, idx].T
        mask[i, :n] = True
    return inp, tgt, mask


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--det", required=True, help="checkpoint of the detector (kept frozen)")
    ap.add_argument("--cache", action="append", required=True, help="composite cache folder (repeatable)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--iters", type=int, default=4000)
    ap.add_argument("--crop", type=int, default=320)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--per-image", type=int, default=24, help="boxes refined per sample")
    ap.add_argument("--noise", type=float, default=1.5, help="largest standard deviation (pixels) of the edge noise")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=7)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--refresh", type=int, default=250)
    ap.add_argument("--ckpt-every", type=int, default=250)
    ap.add_argument("--val-every", type=int, default=500)
    ap.add_argument("--mosaic", type=float, default=0.25, help="share of four-picture mosaics (as train.py)")
    ap.add_argument("--turn", type=float, default=0.0, help="share of turned heads (as train.py)")
    ap.add_argument("--photo", type=float, default=0.0, help="share of photo-like samples (as train.py)")
    ap.add_argument("--stretch", type=float, default=0.0, help="share of stretched samples (as train.py)")
    ap.add_argument("--init", help="start from the refiner of this checkpoint (best.pt of another run)")
    return ap.parse_args(argv)


def frozen_detector(path):
    """The detector of checkpoint path, in eval mode, with no gradients."""
    det = LensNet()
    det.load_state_dict(torch.load(path, map_location="cpu")["model"])
    det.eval()
    for p in det.parameters():
        p.requires_grad_(False)
    return det


def refine_step(det, ref, opt, ema, it, lr, imgs, pos, tbox, a):
    """One optimiser step: the detector's boxes at positive cells, moved by a little
    noise, refined and pulled to the true ones. Returns (loss, the boxes' error
    before refinement, the mask of boxes used)."""
    for g in opt.param_groups:
        g["lr"] = lr
    rng = np.random.default_rng([a.seed, it, 7])
    x = imgs.float() / 255.0
    with torch.no_grad():
        boxes, _ = decode(*det.outputs(det.features(x)))
    inp, tgt, mask = pick_boxes(boxes, pos, tbox, a.per_image, rng)
    sd = torch.from_numpy(rng.uniform(0, a.noise, (inp.shape[0], inp.shape[1], 1))).float()
    inp = inp + sd * torch.from_numpy(rng.standard_normal(inp.shape)).float()
    out = ref(x, inp)
    err = (out - tgt).abs()[mask]
    loss = err.mean() if err.numel() else out.sum() * 0
    opt.zero_grad(set_to_none=True)
    loss.backward()
    torch.nn.utils.clip_grad_norm_(ref.parameters(), 10.0)
    opt.step()
    ema.update(ref, it)
    base = (inp - tgt).abs()[mask].mean() if mask.any() else torch.tensor(0.0)
    return loss, base


def main():
    a = parse_args()
    log = start_run(a)
    caches = [Cache(f) for f in a.cache]

    det = frozen_detector(a.det)
    ref = EdgeRefiner()
    frozen_bn = False
    if a.init:
        ck = torch.load(a.init, map_location="cpu")
        ref.load_state_dict(ck["refiner"])
        # weights read back out of an exported file hold their batch norms folded
        # into the convolutions: those norms stay as they are (eval mode)
        frozen_bn = bool(ck.get("folded", False))
    opt = adamw(ref, a.lr, 1e-3)
    ema = EMA(ref, decay=0.999)
    lr_at = warm_cosine(a.lr, min(200, a.iters // 10), a.iters)
    last = os.path.join(a.out, "last.pt")
    start, best = resume(last, ref, ema, opt)

    ds = Samples(caches, a.mosaic, photo=a.photo, turn=a.turn, stretch=a.stretch)
    it = start
    t0 = time.time()
    while it < a.iters:
        pos_pool, _, val = make_pools(caches, -1)
        chunk_end = min(a.iters, (it // a.refresh + 1) * a.refresh)
        keys = [batch_keys(pos_pool, [], np.random.default_rng([a.seed, j]), a.batch, a.crop, 0.0,
                           a.seed * 10_000_000 + j) for j in range(it, chunk_end)]
        train_keeping_folded(ref, frozen_bn)
        for imgs, pos, tbox, _ in chunk_loader(ds, keys, a.workers):
            loss, base = refine_step(det, ref, opt, ema, it, lr_at(it), imgs, pos, tbox, a)
            it += 1
            if it % 25 == 0:
                print(json.dumps(dict(iter=it, loss=round(float(loss), 4), input_err=round(float(base), 4),
                                      lr=lr_at(it), sec=round(time.time() - t0, 1))), flush=True)
            save, check = due(it, a.iters, a)
            if save:
                if check:
                    m = validate(det, caches, val, wrap=ExportWrapper(det, fuse=True, refiner=ema.m))
                    best = keep_best(m, it, t0, log, best, os.path.join(a.out, "best.pt"),
                                     {"refiner": ema.m.state_dict(), "det": a.det, "folded": frozen_bn})
                save_last(last, ref, ema, opt, it, best, a)
    print("done at iteration %d, best score %.3f" % (it, best), flush=True)


if __name__ == "__main__":
    main()
