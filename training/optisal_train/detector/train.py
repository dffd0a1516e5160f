"""Train the lens detector from scratch on the letterbox caches.

  /usr/bin/python3 -m optisal_train.detector.train --cache CACHE/det/main \
      --cache CACHE/det/dev --neg CACHE/det/neg --out CACHE/det/run

Seeded and resumable: the run folder holds last.pt (every --ckpt-every
iterations) and best.pt (best validation score, EMA weights); starting again
with the same --out resumes from last.pt. The schedule is set in iterations:
--iters at crop size --crop, then --full-iters at the full 640 input. The list
of cached samples is re-read every --refresh iterations, so a cache that is
still being filled joins the run as it grows."""
import os

# Worker threads sleep instead of spinning while they wait: on a machine shared
# with other jobs, spinning OpenMP threads slow the whole run down several-fold.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import argparse  # noqa: E402
import copy  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

from ..onnx_weights import train_keeping_folded
from .augment import make_sample
from .build_cache import Cache
from .libpost import has_stray, library_detect, pair_metrics, select_pair
from .loss import assign_one, detector_loss
from .model import REG_MAX, STRIDE, ExportWrapper, LensNet


class Samples(torch.utils.data.Dataset):
    """Index = (cache number, slot, sample seed, crop)."""

    def __init__(self, caches, mosaic=0.0, wide_rot=0.0, fingers=0.0, far_weight=1.0, photo=0.0, neg_index=-1,
                 turn=0.0, photo_zoom=1.9, stretch=0.0):
        self.folders = [c.folder for c in caches]
        self.far_weight = far_weight
        self.caches = None
        self.mosaic = mosaic
        self.neg_index = neg_index
        self.extra = dict(wide_rot=wide_rot, fingers=fingers, photo=photo, turn=turn, photo_zoom=photo_zoom,
                          stretch=stretch)
        self.train_slots = {}

    def _train_slots(self, ci):
        # per worker; workers are made anew every --refresh iterations
        if ci not in self.train_slots:
            self.train_slots[ci] = [r["slot"] for r in self.caches[ci].records if r["split"] != "val"]
        return self.train_slots[ci]

    def __len__(self):
        return 1 << 30

    def __getitem__(self, key):
        ci, slot, seed, crop = key
        if self.caches is None:
            self.caches = [Cache(f) for f in self.folders]
        c = self.caches[ci]
        rec = c.records[slot] if slot < len(c.records) else c.refresh()[slot]
        rng = np.random.default_rng(seed)
        others = None
        if self.mosaic and rng.random() < self.mosaic:
            pick = self._train_slots(ci)
            others = [(c.images[k], c.records[k]["outlines"]) for k in (pick[rng.integers(len(pick))] for _ in range(3))]
        src = None
        if self.extra["photo"]:
            # clutter from a glasses-free face or from another composite, away from its lenses
            si = self.neg_index if self.neg_index >= 0 and rng.random() < 0.5 else ci
            pick = self._train_slots(si)
            k = pick[rng.integers(len(pick))]
            src = (self.caches[si].images[k], self.caches[si].records[k]["outlines"])
        img, boxes, ignore = make_sample(c.images[slot], rec["outlines"], rng, crop, others=others,
                                         clutter_src=src, **self.extra)
        g = crop // STRIDE
        pos, tbox, cw = assign_one(boxes, ignore, g, g, REG_MAX, self.far_weight)
        return (torch.from_numpy(img).permute(2, 0, 1), torch.from_numpy(pos), torch.from_numpy(tbox),
                torch.from_numpy(cw))


def collate(batch):
    return tuple(torch.stack(x) for x in zip(*batch))


def batch_keys(pool_pos, pool_neg, rng, bs, crop, neg_frac, seed_base):
    keys = []
    for k in range(bs):
        pool = pool_neg if (pool_neg and rng.random() < neg_frac) else pool_pos
        ci, slot = pool[rng.integers(len(pool))]
        keys.append((ci, slot, int(seed_base * 1000 + k), crop))
    return keys


def make_pools(caches, neg_index):
    pos, neg, val = [], [], []
    for ci, c in enumerate(caches):
        for r in c.refresh():
            if r["split"] == "val":
                val.append((ci, r["slot"]))
            elif ci == neg_index or not r["boxes"]:
                neg.append((ci, r["slot"]))
            else:
                pos.append((ci, r["slot"]))
    return pos, neg, val


@torch.no_grad()
def validate(model, caches, val, max_n=250, stray_penalty=0.0, wrap=None):
    """Figures through a Python copy of the library's decode + pair selection
    of the graph wrap (default: the plain export of model).
    stray: % of composites with a box that overlaps no lens (IoU < 0.3), which
    can win the largest-two selection here or after the photo is levelled."""
    wrap = (wrap or ExportWrapper(model)).eval()
    results, fp_neg, stray = [], 0, 0
    for ci, slot in val[:max_n]:
        c = caches[ci]
        rec = c.records[slot]
        x = torch.from_numpy(np.array(c.images[slot])).permute(2, 0, 1)[None].float() / 255.0
        rows = wrap(x)[0].numpy()
        dets = library_detect(rows, rec["width"], rec["height"])
        if rec["boxes"]:
            results.append((select_pair(dets), rec["photo_boxes"]))
            stray += has_stray(dets, rec["photo_boxes"])
        else:
            fp_neg += len(dets) > 0
    m = pair_metrics(results)
    m["neg_with_box"] = fp_neg
    m["stray"] = stray / max(len(results), 1) * 100
    # one number to rank checkpoints: found-rate first, then box precision
    m["score"] = m["both_iou90"] - 2.0 * (m["w_med"] + m["h_med"]) - 0.5 * (m["w_p95"] + m["h_p95"]) \
        if results and not math.isnan(m["w_med"]) else -1e9
    m["score"] -= stray_penalty * m["stray"]
    return m


class EMA:
    def __init__(self, model, decay=0.9995):
        self.m = copy.deepcopy(model).eval()
        self.decay = decay
        for p in self.m.parameters():
            p.requires_grad_(False)

    def update(self, model, it):
        d = min(self.decay, (1 + it) / (10 + it))
        with torch.no_grad():
            for e, p in zip(self.m.state_dict().values(), model.state_dict().values()):
                if e.dtype.is_floating_point:
                    e.mul_(d).add_(p.detach(), alpha=1 - d)
                else:
                    e.copy_(p)


def adamw(module, lr, weight_decay):
    """AdamW with weight decay on the weights of convolutions and none on biases and norms."""
    decay, no_decay = [], []
    for p in module.parameters():
        (no_decay if p.ndim <= 1 else decay).append(p)
    return torch.optim.AdamW([{"params": decay, "weight_decay": weight_decay},
                              {"params": no_decay, "weight_decay": 0.0}], lr=lr, betas=(0.9, 0.99))


def warm_cosine(lr, warm, total):
    """Learning rate at an iteration: linear warm-up, then cosine decay to 2 % of lr."""
    def lr_at(it):
        if it < warm:
            return lr * (0.05 + 0.95 * it / warm)
        return lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * (it - warm) / max(1, total - warm))))
    return lr_at


def resume(last, model, ema, opt):
    """Load last.pt into the model, its EMA and the optimiser when it exists;
    returns (iteration, best score) to go on from."""
    if not os.path.exists(last):
        return 0, -1e18
    ck = torch.load(last, map_location="cpu")
    model.load_state_dict(ck["model"])
    ema.m.load_state_dict(ck["ema"])
    opt.load_state_dict(ck["opt"])
    print("resumed at iteration %d" % ck["iter"], flush=True)
    return ck["iter"], ck["best"]


def keep_best(m, it, t0, log, best, path, state):
    """Log validation figures m of iteration it; save state (plus the iteration
    and the figures) to path when its score beats best. Returns the best score."""
    m.update(iter=it, sec=round(time.time() - t0, 1))
    print("VAL " + json.dumps(m), flush=True)
    log.write(json.dumps(m) + "\n")
    log.flush()
    if m["score"] <= best:
        return best
    torch.save(dict(state, iter=it, val=m), path)
    return m["score"]


def save_last(last, model, ema, opt, it, best, args):
    """last.pt, written whole or not at all."""
    tmp = last + ".tmp"
    torch.save({"model": model.state_dict(), "ema": ema.m.state_dict(), "opt": opt.state_dict(),
                "iter": it, "best": best, "args": vars(args)}, tmp)
    os.replace(tmp, last)


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cache", action="append", required=True, help="composite cache folder (repeatable)")
    ap.add_argument("--neg", help="cache of glasses-free training faces")
    ap.add_argument("--out", required=True)
    ap.add_argument("--iters", type=int, default=6000)
    ap.add_argument("--full-iters", type=int, default=600)
    ap.add_argument("--crop", type=int, default=320)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--full-batch", type=int, default=8)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--neg-frac", type=float, default=0.06)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=7)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--refresh", type=int, default=250)
    ap.add_argument("--ckpt-every", type=int, default=250)
    ap.add_argument("--val-every", type=int, default=500)
    ap.add_argument("--init", help="start from these weights (EMA of another run)")
    ap.add_argument("--mosaic", type=float, default=0.0, help="share of samples made as four-picture mosaics")
    ap.add_argument("--wide-rot", type=float, default=0.0,
                    help="share of the rotated samples turned by up to 30 degrees (else 6)")
    ap.add_argument("--fingers", type=float, default=0.0, help="share of samples with a finger over one lens")
    ap.add_argument("--photo-zoom", type=float, default=1.9,
                    help="largest scale-up of the --photo samples (the others: 1.35)")
    ap.add_argument("--turn", type=float, default=0.0, help="share of samples with the head turned aside (yaw)")
    ap.add_argument("--photo", type=float, default=0.0,
                    help="share of samples made less like a studio picture: stretched, zoomed in up to --photo-zoom, "
                         "clutter pasted from other pictures, side light, small JPEG photos")
    ap.add_argument("--stretch", type=float, default=0.0,
                    help="share of the other samples stretched along one axis by up to 1.3, nothing else changed")
    ap.add_argument("--far-neg", type=float, default=1.0,
                    help="classifier weight of cells far from every lens (boxes there are plainly wrong)")
    ap.add_argument("--stray-penalty", type=float, default=0.0,
                    help="validation score lost per %% of composites with a box on no lens")
    return ap.parse_args(argv)


def chunk_plan(a, it, total):
    """(end, batch size, crop) of the chunk of iterations from it: at most --refresh
    long, never across the switch from crops to the whole input."""
    end = min(total, (it // a.refresh + 1) * a.refresh)
    if it < a.iters:
        end = min(end, a.iters)
    full = it >= a.iters
    bs, crop = (a.full_batch, 640) if full else (a.batch, a.crop)
    return end, bs, crop


def chunk_loader(ds, keys, workers):
    """The loader of one chunk's batches (keys: one batch_keys() list per iteration)."""
    return torch.utils.data.DataLoader(ds, batch_sampler=keys, num_workers=workers, collate_fn=collate,
                                       prefetch_factor=4 if workers else 2)


def due(it, total, a):
    """(write last.pt, validate and keep the best) after iteration it."""
    save = it % a.ckpt_every == 0 or it == total
    return save, save and (it % a.val_every == 0 or it == total)


def train_step(model, opt, ema, it, lr, imgs, targets):
    """One optimiser step on a batch; returns (loss, its parts)."""
    for g in opt.param_groups:
        g["lr"] = lr
    x = imgs.float() / 255.0
    reg, cls = model(x)
    loss, parts = detector_loss(reg, cls, targets)
    opt.zero_grad(set_to_none=True)
    loss.backward()
    torch.nn.utils.clip_grad_norm_(model.parameters(), 10.0)
    opt.step()
    ema.update(model, it)
    return loss, parts


def start_run(a):
    """Threads, seed and the run's folder; returns its log.jsonl, open for appending."""
    # the cores this process may run on (an affinity mask or cpuset can hold fewer than the machine has)
    torch.set_num_threads(max(1, min(len(os.sched_getaffinity(0)), a.threads)))
    torch.manual_seed(a.seed)
    os.makedirs(a.out, exist_ok=True)
    return open(os.path.join(a.out, "log.jsonl"), "a")


def main():
    a = parse_args()
    log = start_run(a)

    folders = list(a.cache) + ([a.neg] if a.neg else [])
    caches = [Cache(f) for f in folders]
    neg_index = len(a.cache) if a.neg else -1

    model = LensNet()
    frozen_bn = False
    if a.init:
        ck = torch.load(a.init, map_location="cpu")
        model.load_state_dict(ck["model"])
        # weights read back out of an exported file (from_onnx.py) hold their batch
        # norms folded into the convolutions: those norms stay as they are (eval mode)
        frozen_bn = bool(ck.get("folded", False))
    opt = adamw(model, a.lr, 5e-4)
    ema = EMA(model)
    total = a.iters + a.full_iters
    lr_at = warm_cosine(a.lr, min(300, total // 10), total)
    last = os.path.join(a.out, "last.pt")
    start, best = resume(last, model, ema, opt)

    ds = Samples(caches, a.mosaic, a.wide_rot, a.fingers, a.far_neg, a.photo, neg_index, a.turn, a.photo_zoom,
                 a.stretch)
    it = start
    t0 = time.time()
    while it < total:
        pos, neg, val = make_pools(caches, neg_index)
        if not pos:
            raise SystemExit("no training composites in the caches yet")
        end, bs, crop = chunk_plan(a, it, total)
        keys = [batch_keys(pos, neg, np.random.default_rng([a.seed, j]), bs, crop, a.neg_frac,
                           a.seed * 10_000_000 + j) for j in range(it, end)]
        train_keeping_folded(model, frozen_bn)
        for imgs, *targets in chunk_loader(ds, keys, a.workers):
            loss, parts = train_step(model, opt, ema, it, lr_at(it), imgs, targets)
            it += 1
            if it % 25 == 0:
                rec = dict(iter=it, loss=float(loss), lr=lr_at(it), sec=round(time.time() - t0, 1),
                           n_pos=len(pos), n_neg=len(neg), n_val=len(val), crop=crop, **parts)
                print(json.dumps(rec), flush=True)
            save, check = due(it, total, a)
            if save:
                if check:
                    m = validate(ema.m, caches, val, stray_penalty=a.stray_penalty)
                    best = keep_best(m, it, t0, log, best, os.path.join(a.out, "best.pt"),
                                     {"model": ema.m.state_dict(), "folded": frozen_bn})
                save_last(last, model, ema, opt, it, best, a)
    print("done at iteration %d, best score %.3f" % (it, best), flush=True)


if __name__ == "__main__":
    main()
