"""The upright gate of frame.onnx: a small classifier that tells an upright picture from
one turned by 180 degrees, on an ImageNet-pretrained backbone from the model hub.

A frame upside down is no fitting photo, yet its two lenses look like lenses to the
detector. The gate looks at the whole letterboxed input at a quarter of its resolution
(160 x 160, the 640 input averaged over 4 x 4 blocks) and gives one logit: over 0, the
picture is upside down, and the exported file then scores every row 0, so the library
finds no lens. Upright pictures leave the detector's rows as they are.

Training (seeded, resumable): the letterboxed pictures of the detector's caches (composites,
the `tune` portraits, glasses-free faces), each turned by 180 degrees half of the time
(the label), with the head tilted by up to 30 degrees either way, moved, scaled and
recoloured, and mirrored half of the time.

  .venv-training/bin/python -m optisal_train.detector.upright --cache CACHE/det/main \\
      --cache CACHE/det/portraits --cache CACHE/det/neg --out CACHE/det/upright
"""
import os

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import argparse  # noqa: E402
import json  # noqa: E402
import time  # noqa: E402

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402

from .build_cache import Cache  # noqa: E402
from .train import start_run  # noqa: E402

BACKBONE = "mobilenetv4_conv_small.e2400_r224_in1k"
HUB_ID = "timm/" + BACKBONE
SIDE = 160           # the gate's picture: the 640 input averaged over 4 x 4 blocks
POOL = 640 // SIDE
MEAN = (0.485, 0.456, 0.406)
STD = (0.229, 0.224, 0.225)
PAD = 114


class UprightGate(nn.Module):
    """[B, 3, 640, 640] RGB 0..1 (the detector's input) -> [B] logits, over 0: upside down."""

    def __init__(self, pretrained=True):
        super().__init__()
        import timm
        self.net = timm.create_model(BACKBONE, pretrained=pretrained, num_classes=1)
        self.register_buffer("mean", torch.tensor(MEAN).view(1, 3, 1, 1))
        self.register_buffer("std", torch.tensor(STD).view(1, 3, 1, 1))

    def small(self, x):
        """The 160 x 160 picture the gate looks at."""
        return F.avg_pool2d(x, POOL)

    def forward(self, x):
        return self.forward_small(self.small(x))

    def forward_small(self, s):
        return self.net((s - self.mean) / self.std)[:, 0]


def save_gate(gate, path):
    """The gate's weights, for export.py --upright."""
    torch.save({"model": gate.state_dict(), "backbone": BACKBONE, "hub_id": HUB_ID}, path)


def load_gate(path):
    """The gate saved by a run (gate.pt), in eval mode; its backbone is built without the
    hub's weights, which the file replaces."""
    ck = torch.load(path, map_location="cpu")
    if ck.get("backbone", BACKBONE) != BACKBONE:
        raise ValueError("%s: a gate on %s, not %s" % (path, ck.get("backbone"), BACKBONE))
    gate = UprightGate(pretrained=False)
    gate.load_state_dict(ck["model"])
    return gate.eval()


def small_picture(img640):
    """uint8 [640, 640, 3] -> uint8 [160, 160, 3], as UprightGate.small averages it."""
    return cv2.resize(img640, (SIDE, SIDE), interpolation=cv2.INTER_AREA)


def augment(small, rng, turned):
    """One training picture from a 160 x 160 one: tilt, move, scale, recolour, mirror; turned by
    180 degrees when `turned`."""
    angle = rng.uniform(-30, 30) + (180.0 if turned else 0.0)
    scale = float(np.exp(rng.uniform(np.log(0.7), np.log(1.4))))
    c = SIDE / 2
    m = cv2.getRotationMatrix2D((c, c), angle, scale)
    m[:, 2] += rng.uniform(-0.15, 0.15, 2) * SIDE
    # the library levels a tilted photo by turning it, with black corners, before its second
    # detector run: half the pictures are turned with black borders, the others with the
    # letterbox's grey
    border = PAD if rng.random() < 0.5 else 0
    out = cv2.warpAffine(small, m, (SIDE, SIDE), flags=cv2.INTER_LINEAR, borderValue=(border, border, border))
    if rng.random() < 0.5:
        out = out[:, ::-1]
    out = out.astype(np.float32)
    out = out * rng.uniform(0.6, 1.4, 3) + rng.uniform(-30, 30)
    if rng.random() < 0.2:
        out[:] = out.mean(2, keepdims=True)
    if rng.random() < 0.3:
        k = int(rng.choice([3, 5]))
        out = cv2.GaussianBlur(out, (k, k), 0)
    return np.clip(out, 0, 255).astype(np.uint8)


class Pictures(torch.utils.data.Dataset):
    """Index = (cache number, slot, sample seed)."""

    def __init__(self, folders):
        self.folders = folders
        self.caches = None

    def __len__(self):
        return 1 << 30

    def __getitem__(self, key):
        ci, slot, seed = key
        if self.caches is None:
            self.caches = [Cache(f) for f in self.folders]
        rng = np.random.default_rng(seed)
        turned = bool(rng.random() < 0.5)
        img = augment(small_picture(np.asarray(self.caches[ci].images[slot])), rng, turned)
        return torch.from_numpy(np.ascontiguousarray(img)).permute(2, 0, 1), torch.tensor(float(turned))


def pools(folders):
    """(train, val) lists of (cache number, slot): the caches' own splits."""
    train, val = [], []
    for ci, f in enumerate(folders):
        for r in Cache(f).refresh():
            (val if r.get("split") == "val" else train).append((ci, r["slot"]))
    return train, val


@torch.no_grad()
def validate(model, folders, val, n=400, seed=12345):
    """Share of val pictures told right, upright and turned (fixed draws), and the
    largest upright logit and smallest turned one."""
    model.eval()
    ds = Pictures(folders)
    rng = np.random.default_rng(seed)
    pick = [val[i] for i in rng.choice(len(val), size=min(n, len(val)), replace=False)]
    xs, ys = zip(*[ds[(ci, s, seed + k)] for k, (ci, s) in enumerate(pick)])
    x = torch.stack(xs).float() / 255.0
    y = torch.stack(ys)
    logit = torch.cat([model.forward_small(x[i:i + 64]) for i in range(0, len(x), 64)])
    up, down = logit[y == 0], logit[y == 1]
    model.train()
    return {"n": len(pick), "right_upright": float((up <= 0).float().mean()),
            "right_turned": float((down > 0).float().mean()),
            "max_upright": float(up.max()), "min_turned": float(down.min())}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cache", action="append", required=True, help="detector cache folder (repeatable)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--iters", type=int, default=1500)
    ap.add_argument("--batch", type=int, default=48)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--val-every", type=int, default=250)
    a = ap.parse_args(argv)
    log = start_run(a)
    train, val = pools(a.cache)
    model = UprightGate()
    opt = torch.optim.AdamW(model.parameters(), lr=a.lr, weight_decay=1e-4)
    last = os.path.join(a.out, "last.pt")
    it = 0
    if os.path.exists(last):
        ck = torch.load(last, map_location="cpu")
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        it = ck["iter"]
    rng = np.random.default_rng([a.seed, it])
    ds = Pictures(a.cache)
    t0 = time.time()
    while it < a.iters:
        keys = [[(*train[j], int(rng.integers(1 << 62))) for j in rng.integers(len(train), size=a.batch)]
                for _ in range(a.val_every)]
        loader = torch.utils.data.DataLoader(ds, batch_sampler=keys, num_workers=a.workers)
        for x, y in loader:
            lr = a.lr * 0.5 * (1 + np.cos(np.pi * it / a.iters)) * min(1.0, (it + 1) / 100)
            for g in opt.param_groups:
                g["lr"] = lr
            loss = F.binary_cross_entropy_with_logits(model.forward_small(x.float() / 255.0), y)
            opt.zero_grad(set_to_none=True)
            loss.backward()
            opt.step()
            it += 1
            if it % 25 == 0:
                print(json.dumps({"iter": it, "loss": float(loss), "lr": lr, "sec": round(time.time() - t0, 1)}),
                      file=log, flush=True)
            if it >= a.iters:
                break
        v = dict(validate(model, a.cache, val), iter=it)
        print("VAL " + json.dumps(v), flush=True)
        print(json.dumps(v), file=log, flush=True)
        torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "iter": it}, last + ".tmp")
        os.replace(last + ".tmp", last)
    save_gate(model, os.path.join(a.out, "gate.pt"))
    print("done at iteration %d" % it, flush=True)


if __name__ == "__main__":
    main()
