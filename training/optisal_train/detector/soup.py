"""Average the weights of checkpoints of the same network (a weight soup).

Runs fine-tuned from one another stay in one basin, so their mean can keep what
each learnt (one the plain studio composites, one the photo-like samples).
Floating-point tensors (weights and batch-norm statistics) are averaged with the
given weights; integer buffers come from the first checkpoint.

  /usr/bin/python3 -m optisal_train.detector.soup --out SOUP.pt A/best.pt:0.5 B/best.pt:0.5
"""
import argparse

import torch


def parse_item(text):
    path, _, w = text.rpartition(":")
    if not path:
        return text, None
    return path, float(w)


def soup(states, weights):
    """Weighted mean of state dicts with the same keys and shapes."""
    if not states or len(states) != len(weights):
        raise ValueError("one weight per state dict is needed")
    total = float(sum(weights))
    if total <= 0 or any(w < 0 for w in weights):
        raise ValueError("weights must be non-negative with a positive sum")
    keys = list(states[0].keys())
    for s in states[1:]:
        if list(s.keys()) != keys:
            raise ValueError("the checkpoints hold different networks")
    out = {}
    for k in keys:
        first = states[0][k]
        if any(s[k].shape != first.shape for s in states[1:]):
            raise ValueError("shape of %s differs between the checkpoints" % k)
        if first.dtype.is_floating_point:
            acc = torch.zeros_like(first, dtype=torch.float64)
            for s, w in zip(states, weights):
                acc += s[k].double() * (w / total)
            out[k] = acc.to(first.dtype)
        else:
            out[k] = first.clone()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("items", nargs="+", help="CKPT[:WEIGHT] (weight 1 when left out)")
    a = ap.parse_args()
    paths, weights = zip(*[parse_item(t) for t in a.items])
    weights = [1.0 if w is None else w for w in weights]
    states = [torch.load(p, map_location="cpu")["model"] for p in paths]
    torch.save({"model": soup(states, weights), "iter": 0, "soup": list(zip(paths, weights))}, a.out)
    print("wrote %s from %s" % (a.out, ", ".join("%s x %.3g" % pw for pw in zip(paths, weights))))


if __name__ == "__main__":
    main()
