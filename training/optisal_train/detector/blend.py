"""A linear blend of two detector checkpoints of the same network: (1 - alpha) x A +
alpha x B, weight by weight (integer buffers from B). Fine-tuned weights blended with
the weights they started from keep more of what the start could do while taking part
of what the fine-tuning learned. Both must hold their batch norms alike: either both
folded (weights read back by from_onnx.py and fine-tuned with them kept so) or neither.

  /usr/bin/python3 -m optisal_train.detector.blend --a CACHE/det/shipped/det.pt \\
      --b CACHE/det/ft1/best.pt --alpha 0.7 --out CACHE/det/blend70.pt
"""
import argparse

import torch


def blend(a, b, alpha):
    """State dict (1 - alpha) * a + alpha * b (floating tensors; others from b)."""
    if set(a) != set(b):
        raise ValueError("the checkpoints hold different tensors")
    return {k: ((1 - alpha) * a[k] + alpha * b[k]) if a[k].is_floating_point() else b[k].clone() for k in a}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--a", required=True, help="checkpoint A ({'model': ...})")
    ap.add_argument("--b", required=True, help="checkpoint B")
    ap.add_argument("--alpha", type=float, required=True, help="weight of B, 0..1")
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    if not 0.0 <= args.alpha <= 1.0:
        ap.error("--alpha must lie in 0..1")
    ca, cb = (torch.load(p, map_location="cpu") for p in (args.a, args.b))
    if bool(ca.get("folded", False)) != bool(cb.get("folded", False)):
        raise SystemExit("one checkpoint holds folded batch norms and the other does not")
    torch.save({"model": blend(ca["model"], cb["model"], args.alpha), "folded": bool(ca.get("folded", False)),
                "blend": {"a": args.a, "b": args.b, "alpha": args.alpha}}, args.out)
    print("wrote", args.out)


if __name__ == "__main__":
    main()
