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
"folded" (train_refine.py --init keeps such batch norms in eval mode), and, when it holds
an upright gate (upright.py, needs timm), DIR/gate.pt.
"""
import argparse
import os

import onnx
import torch
from onnx import numpy_helper

from ..onnx_weights import load_convs, node_module, norms_after_convs
from .model import EdgeRefiner, LensNet


def read_back(path, with_gate=False):
    """(LensNet, EdgeRefiner or None) holding the weights of the file at path; with_gate:
    (LensNet, EdgeRefiner or None, UprightGate or None), the gate needing timm."""
    m = onnx.load(path)
    inits = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    net = LensNet().eval()
    mlp_in = inits.get("refiner.mlp.0.weight")
    refiner = None
    if mlp_in is not None:
        refiner = EdgeRefiner().eval()
        if tuple(mlp_in.shape) != tuple(refiner.mlp[0].weight.shape):
            raise ValueError("%s: an edge refiner of another shape (MLP %s)" % (path, tuple(mlp_in.shape)))
    gate = norms = None
    gate_nodes = [n for n in m.graph.node if (node_module(n.name) or ("net",))[0] == "gate"] if with_gate else []
    if gate_nodes:
        from .upright import UprightGate
        gate = UprightGate(pretrained=False).eval()
        norms = {"gate": norms_after_convs(gate, torch.zeros(1, 3, 640, 640))}
        _read_classifier(gate_nodes, inits, gate.net.get_classifier(), path)
    load_convs(m, {"net": net, "refiner": refiner, "gate": gate}, path, inits, norms)
    return (net, refiner, gate) if with_gate else (net, refiner)


def _read_classifier(gate_nodes, inits, linear, path):
    """The gate's last layer (the one Gemm among its nodes) into linear."""
    gemms = [n for n in gate_nodes if n.op_type == "Gemm"]
    if len(gemms) != 1:
        raise ValueError("%s: %d Gemm nodes in the upright gate, not 1" % (path, len(gemms)))
    n = gemms[0]
    w = inits[n.input[1]]
    if not any(a.name == "transB" and a.i == 1 for a in n.attribute):
        w = w.T
    with torch.no_grad():
        linear.weight.copy_(torch.from_numpy(w.copy()))
        linear.bias.copy_(torch.from_numpy(inits[n.input[2]].copy()))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--onnx", required=True)
    ap.add_argument("--out", required=True, help="directory for det.pt and refine.pt")
    a = ap.parse_args()
    net, refiner, gate = read_back(a.onnx, with_gate=True)
    os.makedirs(a.out, exist_ok=True)
    torch.save({"model": net.state_dict(), "from_onnx": os.path.abspath(a.onnx), "folded": True},
               os.path.join(a.out, "det.pt"))
    print("wrote", os.path.join(a.out, "det.pt"))
    if refiner is not None:
        torch.save({"refiner": refiner.state_dict(), "folded": True},
                   os.path.join(a.out, "refine.pt"))
        print("wrote", os.path.join(a.out, "refine.pt"))
    if gate is not None:
        from .upright import save_gate
        save_gate(gate, os.path.join(a.out, "gate.pt"))
        print("wrote", os.path.join(a.out, "gate.pt"))


if __name__ == "__main__":
    main()
