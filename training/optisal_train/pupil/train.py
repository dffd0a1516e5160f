"""Train the pupil locator from scratch on the CPU (seeded, resumable).

    /usr/bin/python3 -m optisal_train.pupil.train --out CACHE/pupil/run

Re-running the same command resumes from OUT/last.pt. Every epoch re-reads the
composite manifests, so composites written while training runs join the pool.
OUT/best.pt keeps the weights with the best validation figure.
"""
import argparse
import json
import math
import os
import time

import cv2
import numpy as np
import torch
import torch.nn.functional as F

from .. import paths
from ..onnx_weights import train_keeping_folded
from .common import MEAN, STD, decode
from .data import Sampler, eyes_from_composite, eyes_from_faces, make_targets, training_composites
from .model import EyeNet

WIDTHS = (8, 24, 40, 64, 96)


def item_seed(seed, epoch, i):
    return (seed * 1000003 + epoch * 7919 + i * 104729) % (2 ** 63)


class EpochSet(torch.utils.data.Dataset):
    def __init__(self, items, augment=True, tints=None):
        self.items = items  # (eye, seed, force_neg)
        self.sampler = None
        self.augment = augment
        self.tints = tints or {}

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if self.sampler is None:
            cv2.setNumThreads(1)
            self.sampler = Sampler(augment=self.augment, **self.tints)
        eye, seed, neg = self.items[i]
        rng = np.random.default_rng(seed)
        s = None
        for _ in range(5):
            s = self.sampler.sample(rng, eye, force_neg=neg)
            if s is not None:
                break
        heat, pres, wgt = make_targets(s)
        return dict(input=torch.from_numpy(np.ascontiguousarray(s["input"])), heat=torch.from_numpy(heat),
                    pres=torch.from_numpy(pres), wgt=torch.from_numpy(wgt),
                    has_heat=torch.tensor(s["heat"]), pos=torch.tensor(s["pos"]),
                    u=torch.tensor(s["u"]), v=torch.tensor(s["v"]), side=torch.tensor(s["side"]),
                    cw=torch.tensor(s["crop_wh"][0]), ch=torch.tensor(s["crop_wh"][1]),
                    px=torch.tensor(s["pupil_crop"][0]), py=torch.tensor(s["pupil_crop"][1]),
                    mm=torch.tensor(s["mm_per_px"]), ipd=torch.tensor(s["ipd"]))


_MEAN = torch.tensor(MEAN).view(1, 3, 1, 1)
_STD = torch.tensor(STD).view(1, 3, 1, 1)


def to_tensor(u8):
    """[B, 512, 512, 3] BGR uint8 -> normalised RGB float [B, 3, 512, 512]."""
    x = u8.flip(-1).permute(0, 3, 1, 2).float().div_(255.0)
    return (x - _MEAN) / _STD


def windows(x, b, size, rng):
    """Train on a size x size window of each 512 input (the network is fully
    convolutional; windows start on multiples of 64 so the feature grids line
    up with those of the full input). Positive windows keep the pupil at least
    48 input pixels inside."""
    if size >= 512:
        return x, b
    B = x.shape[0]
    c = size // 4
    starts = np.arange(0, 512 - size + 1, 64)
    xs, hs, ps, ws, us, vs = [], [], [], [], [], []
    for i in range(B):
        ok = lambda o, t: o + 48 <= t * 4 <= o + size - 48
        if bool(b["has_heat"][i]):
            cx = [o for o in starts if ok(o, float(b["u"][i]))]
            cy = [o for o in starts if ok(o, float(b["v"][i]))]
            if not cx:
                cx = [min(starts, key=lambda o: abs(o + size / 2 - 4 * float(b["u"][i])))]
            if not cy:
                cy = [min(starts, key=lambda o: abs(o + size / 2 - 4 * float(b["v"][i])))]
        else:
            cx = cy = list(starts)
        ox, oy = int(rng.choice(cx)), int(rng.choice(cy))
        xs.append(x[i, :, oy:oy + size, ox:ox + size])
        hm = b["heat"][i, oy // 4:oy // 4 + c, ox // 4:ox // 4 + c]
        hs.append(hm / hm.sum().clamp(min=1e-12) if bool(b["has_heat"][i]) else hm)
        ps.append(b["pres"][i, oy // 4:oy // 4 + c, ox // 4:ox // 4 + c])
        ws.append(b["wgt"][i, oy // 4:oy // 4 + c, ox // 4:ox // 4 + c])
        us.append(float(b["u"][i]) - ox // 4)
        vs.append(float(b["v"][i]) - oy // 4)
    nb = dict(b)
    nb.update(heat=torch.stack(hs), pres=torch.stack(ps), wgt=torch.stack(ws),
              u=torch.tensor(us), v=torch.tensor(vs))
    return torch.stack(xs), nb


def losses(h, p, b):
    B = h.shape[0]
    logp = F.log_softmax(h.view(B, -1), dim=1)
    hh = b["has_heat"].float()
    heat = -(b["heat"].view(B, -1) * logp).sum(1)
    heat = (heat * hh).sum() / hh.sum().clamp(min=1)
    pl = F.binary_cross_entropy_with_logits(p.view(B, -1), b["pres"].view(B, -1), reduction="none")
    w = b["wgt"].view(B, -1)
    t = b["pres"].view(B, -1)
    posm = t * w
    negm = (1 - t) * w
    lp = (pl * posm).sum(1) / posm.sum(1).clamp(min=1)
    ln = (pl * negm).sum(1) / negm.sum(1).clamp(min=1)
    # presence read at the heat peak: what the library uses
    idx = h.view(B, -1).argmax(1)
    at_peak = p.view(B, -1).gather(1, idx[:, None])[:, 0]
    gw = h.shape[-1]
    near = ((idx % gw).float() - b["u"]).abs().le(2) & ((idx // gw).float() - b["v"]).abs().le(2)
    tgt = (b["pos"] & near).float()
    lpk = F.binary_cross_entropy_with_logits(at_peak, tgt, reduction="mean")
    pres = (lp * b["pos"].float()).sum() / b["pos"].float().sum().clamp(min=1) + ln.mean() + 0.5 * lpk
    return heat, pres


def build_pool(args):
    faces = eyes_from_faces("train")
    comps = []
    for root in (args.dev, args.main, *args.extra):
        if root:
            for r in training_composites(root, splits=("train",)):
                comps.extend(eyes_from_composite(r))
    return faces, comps


def real_eyes(args):
    """The eyes of the labelled real portraits of "tune" people (never "heldout")."""
    if not args.real:
        return []
    from ..portraits import pupil_eyes, read_labels
    return pupil_eyes(read_labels(args.real, split="tune"))


def val_composite_eyes(root):
    """The eyes of a composite set's validation split, in a fixed order."""
    comps = []
    for r in training_composites(root, splits=("val",)):
        comps.extend(eyes_from_composite(r))
    comps.sort(key=lambda e: e["key"])
    return comps


def build_val(args):
    """Fixed validation items: val faces (jittered variants and negatives) and,
    once the dev set is complete, its validation-split composites."""
    rng = np.random.default_rng(args.seed + 17)
    items = []
    for e in eyes_from_faces("val"):
        for k in range(4):
            items.append((e, int(rng.integers(2 ** 62)), False))
        for neg in ("displaced", "closed", "dark", "glare"):
            items.append((e, int(rng.integers(2 ** 62)), neg))
    have_comp = False
    for root in (args.dev,):
        if root and os.path.exists(os.path.join(root, "DONE")):
            comps = val_composite_eyes(root)
            sel = rng.permutation(len(comps))[:args.val_comp]
            for i in sel:
                items.append((comps[i], int(rng.integers(2 ** 62)), False))
            for i in sel[: max(1, len(sel) // 4)]:
                items.append((comps[i], int(rng.integers(2 ** 62)), ("closed", "dark", "glare")[i % 3]))
            have_comp = len(sel) > 0
    return items, have_comp


def presence_only(net):
    """Leaves only the presence output of the head to learn: every other weight is
    frozen and the head's heat row is put back by the returned call, to be made
    after every optimiser step (its decay would move that row too). Batch-norm
    statistics stay as they are when the net runs in eval mode. The heat map is
    then exactly that of the starting weights."""
    for q in net.parameters():
        q.requires_grad_(False)
    for q in net.head.parameters():
        q.requires_grad_(True)
    heat_row = [q.detach()[0].clone() for q in net.head.parameters()]

    def keep_heat():
        with torch.no_grad():
            for q, keep in zip(net.head.parameters(), heat_row):
                q[0] = keep
    return keep_heat


def train_mode(net):
    """net.train(), with batch norms kept in eval mode when the net started
    from weights read back out of an exported file (net.frozen_bn)."""
    train_keeping_folded(net, getattr(net, "frozen_bn", False))


@torch.no_grad()
def evaluate(net, items, workers):
    net.eval()
    ds = EpochSet(items, augment=True)  # val items carry their own fixed seeds
    dl = torch.utils.data.DataLoader(ds, batch_size=16, num_workers=workers, shuffle=False)
    rows = []
    k = 0
    for b in dl:
        h, p = net(to_tensor(b["input"]))
        h, p = h.numpy(), p.numpy()
        for j in range(h.shape[0]):
            eye, _, neg = items[k]
            k += 1
            side = int(b["side"][j])
            x, y, sc = decode(h[j], p[j], side, 0, 0, int(b["cw"][j]), int(b["ch"][j]))
            pos = bool(b["pos"][j])
            err = math.hypot(x - float(b["px"][j]), y - float(b["py"][j]))
            idx = int(np.argmax(h[j].reshape(-1)))
            rows.append(dict(kind=eye["kind"], pos=pos, err_px=err, mm=float(b["mm"][j]), ipd=float(b["ipd"][j]),
                             score=sc, raw=float(p[j].reshape(-1)[idx]), neg=neg or ""))
    train_mode(net)
    return rows


def summarise(rows, bias=0.0):
    def refused(r):
        return r["score"] == -1 or r["raw"] + bias <= 0

    out = {}
    comp = [r for r in rows if r["kind"] == "comp" and r["pos"]]
    face = [r for r in rows if r["kind"] == "face" and r["pos"]]
    negs = [r for r in rows if not r["pos"]]
    if comp:
        e = np.array([r["err_px"] * r["mm"] for r in comp])
        out["comp_p95_mm"] = float(np.percentile(e, 95))
        out["comp_mean_mm"] = float(e.mean())
        out["comp_within_0.5mm"] = float((e <= 0.5).mean())
    if face:
        e = np.array([r["err_px"] / r["ipd"] for r in face])
        out["face_p95_ipd"] = float(np.percentile(e, 95))
        out["face_within_0.025"] = float((e <= 0.025).mean())
    pos = comp + face
    if pos:
        out["refused"] = float(np.mean([refused(r) for r in pos]))
    if negs:
        out["neg_accepted"] = float(np.mean([not refused(r) for r in negs]))
    score = 0.0
    if "comp_p95_mm" in out:
        score += out["comp_p95_mm"] / 0.3
    if "face_p95_ipd" in out:
        score += out["face_p95_ipd"] / 0.025
    score += 5 * out.get("refused", 0) + 2 * out.get("neg_accepted", 0)
    out["select"] = score
    return out


def parse_args(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(paths.PUPIL_CACHE, "run"))
    ap.add_argument("--dev", default=paths.composite_set("dev"))
    ap.add_argument("--main", default=paths.composite_set("main"))
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--steps", type=int, default=12000)
    ap.add_argument("--epoch-steps", type=int, default=300)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--window", type=int, default=320)
    ap.add_argument("--face-share", type=float, default=0.3)
    ap.add_argument("--val-comp", type=int, default=400)
    ap.add_argument("--init", help="start from the weights of another run's checkpoint (a fresh schedule)")
    ap.add_argument("--dark-tint", type=float, default=0.13,
                    help="the sunglass-tint negatives let at most this share of the light through per channel")
    ap.add_argument("--mid-tint", type=float, default=0.0,
                    help="share of the clear tints drawn as medium ones (--mid-low to 0.55 of the light, "
                         "pupil still visible)")
    ap.add_argument("--mid-low", type=float, default=0.4,
                    help="the least light of the medium tints (graded sunglasses leave 0.2-0.5 at the pupil)")
    ap.add_argument("--presence-only", action="store_true",
                    help="train only the presence output of the head: every other weight and the batch-norm "
                         "statistics stay as --init left them, so the heat map does not change")
    ap.add_argument("--shift", type=float, default=0.0,
                    help="share of samples whose lens box is moved so that the pupil lies anywhere in the crop "
                         "(big frames worn with the eye high in the lens)")
    ap.add_argument("--extra", action="append", default=[],
                    help="another composite set to train on (its train split; repeatable)")
    ap.add_argument("--real", help="label file of the real portraits: their \"tune\" people's eyes join the pool")
    ap.add_argument("--real-share", type=float, default=0.1, help="share of the samples drawn from --real [0.1]")
    ap.add_argument("--stop-at", default="", help="UTC HH:MM after which training stops at an epoch end")
    ap.add_argument("--start-at", default="", help="UTC HH:MM the wall-clock budget counts from (default: now)")
    return ap.parse_args(argv)


def logger(folder):
    """say(*values): a line printed and appended to folder/log.txt."""
    log = open(os.path.join(folder, "log.txt"), "a")

    def say(*a):
        line = " ".join(str(x) for x in a)
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()
    return say


def starting_net(args):
    """(net, keep_heat): the network, from --init's weights if given, and with
    --presence-only the call that puts the head's heat row back (None otherwise)."""
    net = EyeNet(WIDTHS)
    if args.init:
        init = torch.load(args.init, map_location="cpu")
        net.load_state_dict(init["model"])
        net.frozen_bn = bool(init.get("folded", False))   # from_onnx.py's checkpoints
    keep_heat = None
    if args.presence_only:
        if not args.init:
            raise SystemExit("--presence-only needs --init")
        keep_heat = presence_only(net)
    return net, keep_heat


class Clock:
    """The wall-clock budget of --start-at/--stop-at (UTC HH:MM; a stop time earlier in
    the day than the start means the next day)."""
    DAY = 24 * 3600

    def __init__(self, start_at, stop_at):
        self.start = self.hhmm(start_at) if start_at else self.now()
        self.budget = (self.hhmm(stop_at) - self.start) % self.DAY if stop_at else 0

    @staticmethod
    def hhmm(v):
        hh, mm = (int(x) for x in v.split(":"))
        return hh * 3600 + mm * 60

    @staticmethod
    def now():
        t = time.gmtime()
        return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec

    def elapsed(self):
        return (self.now() - self.start) % self.DAY


def learning_rate(args, clock):
    """lr_at(step): 300 warm-up steps, then a cosine down to 2 % of --lr."""
    def lr_at(s):
        warm = 300
        if s < warm:
            return args.lr * (s + 1) / warm
        t = min(1.0, (s - warm) / max(1, args.steps - warm))
        if args.stop_at:
            # with a wall-clock budget the schedule follows whichever runs out
            # first, the steps or the time, so that it has decayed by the stop
            t = max(t, min(1.0, clock.elapsed() / max(60, clock.budget)))
        return args.lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * t)))
    return lr_at


def epoch_items(args, epoch, faces, comps, reals=()):
    """The epoch's items (eye, seed, None) and the generator its windows are drawn
    from next: --real-share of them real portrait eyes (when --real is given),
    --face-share of the others annotated faces, the rest composites."""
    rng = np.random.default_rng(item_seed(args.seed, epoch, 0))
    n = args.epoch_steps * args.batch
    share = args.face_share if comps else 1.0
    items = []
    for i in range(n):
        if reals and rng.random() < args.real_share:
            e = reals[rng.integers(len(reals))]
        elif rng.random() < share or not comps:
            e = faces[rng.integers(len(faces))]
        else:
            e = comps[rng.integers(len(comps))]
        items.append((e, item_seed(args.seed, epoch, i + 1), None))
    return items, rng


def train_epoch(net, opt, dl, rng, step, args, lr_at, keep_heat, say):
    """One pass over the epoch's batches; returns the step reached."""
    t0 = time.time()
    agg = np.zeros(3)
    cnt = 0
    for b in dl:
        for g in opt.param_groups:
            g["lr"] = lr_at(step)
        x, b = windows(to_tensor(b["input"]), b, args.window, rng)
        if keep_heat:
            net.eval()   # presence only: batch-norm statistics frozen
        h, p = net(x)
        lh, lp = losses(h, p, b)
        loss = lh + lp
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        if keep_heat:
            keep_heat()
        agg += [loss.item(), lh.item(), lp.item()]
        cnt += 1
        step += 1
        if step % 50 == 0:
            say("step %d loss %.4f heat %.4f pres %.4f lr %.2e %.2fs/step" % (
                step, *(agg / cnt), lr_at(step), (time.time() - t0) / cnt))
        if step >= args.steps:
            break
    return step


def save_checkpoints(net, opt, state, m, args, say):
    """last.pt with the run's state; best.pt when the validation figure m is the best yet."""
    folded = getattr(net, "frozen_bn", False)
    ck = dict(model=net.state_dict(), opt=opt.state_dict(), step=state["step"], epoch=state["epoch"],
              best=state["best"], val_has_comp=state["val_has_comp"], widths=WIDTHS, args=vars(args), folded=folded)
    if m["select"] < state["best"]:
        state["best"] = ck["best"] = m["select"]
        torch.save(dict(model=net.state_dict(), widths=WIDTHS, step=state["step"], epoch=state["epoch"], val=m,
                        folded=folded), os.path.join(args.out, "best.pt"))
        say("new best", state["best"])
    last = os.path.join(args.out, "last.pt")
    torch.save(ck, last + ".tmp")
    os.replace(last + ".tmp", last)


def main():
    args = parse_args()
    # never more threads than the cores this process may run on
    torch.set_num_threads(max(1, min(len(os.sched_getaffinity(0)), args.threads)))
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)
    say = logger(args.out)
    net, keep_heat = starting_net(args)
    opt = torch.optim.AdamW([q for q in net.parameters() if q.requires_grad], lr=args.lr, weight_decay=1e-4)
    state = dict(step=0, epoch=0, best=float("inf"), val_has_comp=False)
    last = os.path.join(args.out, "last.pt")
    if os.path.exists(last):
        ck = torch.load(last)
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        state.update(step=ck["step"], epoch=ck["epoch"], best=ck["best"], val_has_comp=ck.get("val_has_comp", False))
        say("resumed at step", state["step"], "epoch", state["epoch"], "best", state["best"])
    clock = Clock(args.start_at, args.stop_at)
    lr_at = learning_rate(args, clock)
    tints = dict(dark_max=args.dark_tint, mid_share=args.mid_tint, mid_low=args.mid_low, shift=args.shift)
    train_mode(net)
    while state["step"] < args.steps:
        faces, comps = build_pool(args)
        items, rng = epoch_items(args, state["epoch"], faces, comps, real_eyes(args))
        dl = torch.utils.data.DataLoader(EpochSet(items, tints=tints), batch_size=args.batch, num_workers=args.workers,
                                         shuffle=False, drop_last=True, prefetch_factor=4,
                                         persistent_workers=False)
        state["step"] = train_epoch(net, opt, dl, rng, state["step"], args, lr_at, keep_heat, say)
        state["epoch"] += 1
        val_items, has_comp = build_val(args)
        if has_comp and not state["val_has_comp"]:
            state["best"] = float("inf")  # the validation set just gained composites
            state["val_has_comp"] = True
        m = summarise(evaluate(net, val_items, args.workers))
        say("epoch %d step %d faces %d comps %d val %s" % (state["epoch"], state["step"], len(faces), len(comps),
                                                          json.dumps(m)))
        save_checkpoints(net, opt, state, m, args, say)
        if args.stop_at and clock.elapsed() >= clock.budget:
            say("stop time reached")
            break


if __name__ == "__main__":
    main()
