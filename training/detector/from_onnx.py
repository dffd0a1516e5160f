#!/usr/bin/env -S /usr/bin/python3
"""Read the weights of a LensNet (and of its edge refiner) back out of an
exported frame.onnx and write them as the checkpoints export.py reads, so that
a shipped file can be exported again (with other export options) when the
training checkpoints it came from are gone.

The exporter folds each batch norm into the convolution before it; the folded
weights go into the convolution and its batch norm is left as an identity
whose shift is the folded bias, which computes the same function in eval mode
(not a checkpoint to train on with batch statistics). Convolutions are matched
to their modules by the node names the exporter writes.

  /usr/bin/python3 training/detector/from_onnx.py --onnx models/frame.onnx --out DIR
writes DIR/det.pt ({"model": ...}) and, when the file holds an edge refiner,
DIR/refine.pt ({"refiner": ..., "shared": False, "image": ...}), both marked
"folded" (train_refine.py --init keeps such batch norms in eval mode).
"""
import argparse
import os
import sys

import onnx
import torch
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import EdgeRefiner, LensNet  # noqa: E402


def _conv_module(node_name):
    """The module a Conv node came from, as (owner, dotted path in owner):
    '/refiner/r4/r4.1/body/body.1/body.1.0/Conv' -> ('refiner', 'r4.1.body.1.0'),
    '/stem.0/stem.0.0/Conv' -> ('net', 'stem.0.0'). Each scope of the name is
    either a child of the one before it ('body') or the one before it with an
    index appended ('body.1'). The detector's features are traced through a
    method call, so its scopes carry no 'net' level."""
    parts = [p for p in node_name.split("/") if p][:-1]
    if not parts:
        return None
    owner = "net"
    if parts[0] == "refiner":
        owner, parts = "refiner", parts[1:]
    path, prev = [], None
    for p in parts:
        if prev is not None and p.startswith(prev + "."):
            path.append(p[len(prev) + 1:])
        else:
            path.append(p)
        prev = p
    return (owner, ".".join(path)) if path else None


def read_back(path):
    """(LensNet, EdgeRefiner or None) holding the weights of the file at path."""
    m = onnx.load(path)
    inits = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    net = LensNet().eval()
    mlp_in = inits.get("refiner.mlp.0.weight")
    refiner = None
    if mlp_in is not None:
        # 4 edges x (16 + 24 [+ 3 image planes]) channels x the sampling grid
        per_edge = mlp_in.shape[1]
        plain = EdgeRefiner(image=False)
        image = per_edge != plain.mlp[0].in_channels // 4
        refiner = EdgeRefiner(image=image).eval()
    owners = {"net": net, "refiner": refiner}
    done = set()
    for n in m.graph.node:
        if n.op_type != "Conv":
            continue
        where = _conv_module(n.name)
        if where is None or owners.get(where[0]) is None:
            continue
        owner = owners[where[0]]
        mods = dict(owner.named_modules())
        conv = mods.get(where[1])
        if not isinstance(conv, (torch.nn.Conv1d, torch.nn.Conv2d)):
            continue
        w = torch.from_numpy(inits[n.input[1]].copy())
        b = torch.from_numpy(inits[n.input[2]].copy()) if len(n.input) > 2 else None
        if tuple(w.shape) != tuple(conv.weight.shape):
            raise ValueError("%s: weight %s in the file, %s in the model" % (n.name, tuple(w.shape),
                                                                            tuple(conv.weight.shape)))
        # the batch norm that follows the convolution in a ConvBN: '<seq>.0' -> '<seq>.1'
        seq, _, idx = where[1].rpartition(".")
        bn = mods.get(seq + "." + str(int(idx) + 1)) if idx.isdigit() else None
        with torch.no_grad():
            conv.weight.copy_(w)
            if isinstance(bn, torch.nn.BatchNorm2d) and conv.bias is None:
                bn.weight.fill_(1.0)
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0 - bn.eps)
                bn.bias.copy_(b if b is not None else torch.zeros_like(bn.bias))
                done.add((where[0], seq + "." + str(int(idx) + 1)))
            elif conv.bias is not None:
                conv.bias.copy_(b)
            elif b is not None:
                raise ValueError("%s: a bias in the file for a convolution without one" % n.name)
        done.add(where)
    for owner_name, owner in owners.items():
        if owner is None:
            continue
        for name, mod in owner.named_modules():
            if isinstance(mod, (torch.nn.Conv1d, torch.nn.Conv2d)) and (owner_name, name) not in done:
                raise ValueError("no weights in %s for %s.%s" % (path, owner_name, name))
    return net, refiner


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--onnx", required=True)
    ap.add_argument("--out", required=True, help="directory for det.pt and refine.pt")
    a = ap.parse_args()
    net, refiner = read_back(a.onnx)
    os.makedirs(a.out, exist_ok=True)
    torch.save({"model": net.state_dict(), "from_onnx": os.path.abspath(a.onnx), "folded": True},
               os.path.join(a.out, "det.pt"))
    print("wrote", os.path.join(a.out, "det.pt"))
    if refiner is not None:
        torch.save({"refiner": refiner.state_dict(), "shared": False, "image": refiner.image, "folded": True},
                   os.path.join(a.out, "refine.pt"))
        print("wrote", os.path.join(a.out, "refine.pt"))


if __name__ == "__main__":
    main()
