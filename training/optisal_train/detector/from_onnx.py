"""Read the weights of a LensNet (and of its edge refiner) back out of an
exported frame.onnx and write them as the checkpoints export.py reads, so that
a shipped file can be exported again (with other export options) when the
training checkpoints it came from are gone.

The exporter folds each batch norm into the convolution before it; the folded
weights go into the convolution and its batch norm is left as an identity
whose shift is the folded bias, which computes the same function in eval mode
(not a checkpoint to train on with batch statistics). Convolutions are matched
to their modules by the node names the exporter writes.

  /usr/bin/python3 -m optisal_train.detector.from_onnx --onnx models/frame.onnx --out DIR
writes DIR/det.pt ({"model": ...}) and, when the file holds an edge refiner,
DIR/refine.pt ({"refiner": ...}), both marked
"folded" (train_refine.py --init keeps such batch norms in eval mode).
"""
import argparse
import os

import onnx
import torch
from onnx import numpy_helper

from ..onnx_weights import load_convs
from .model import EdgeRefiner, LensNet


def read_back(path):
    """(LensNet, EdgeRefiner or None) holding the weights of the file at path."""
    m = onnx.load(path)
    inits = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    net = LensNet().eval()
    mlp_in = inits.get("refiner.mlp.0.weight")
    refiner = None
    if mlp_in is not None:
        refiner = EdgeRefiner().eval()
        if tuple(mlp_in.shape) != tuple(refiner.mlp[0].weight.shape):
            raise ValueError("%s: an edge refiner of another shape (MLP %s)" % (path, tuple(mlp_in.shape)))
    load_convs(m, {"net": net, "refiner": refiner}, path, inits)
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
        torch.save({"refiner": refiner.state_dict(), "folded": True},
                   os.path.join(a.out, "refine.pt"))
        print("wrote", os.path.join(a.out, "refine.pt"))


if __name__ == "__main__":
    main()
