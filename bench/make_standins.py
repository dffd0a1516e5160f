#!/usr/bin/env -S /usr/bin/python3
"""Writes stand-ins for frame.onnx and eyeball.onnx: the networks of training/ with
random weights (so each run costs what a trained one costs), whose outputs are steered
so that a measurement always runs through every step.

    PYTHONPATH=training /usr/bin/python3 bench/make_standins.py OUTDIR

  frame.onnx    LensNet (training/optisal_train/detector/model.py) with its export wrapper, the box
                fusion and the edge refiner, as the shipped file is made; on top of
                its rows sit two fixed lens boxes. The red sample of the input's centre
                pixel (320, 320) picks them: bright -> a pair whose centres lie 16 input
                pixels apart vertically (the engine levels the photo), dark -> a level
                pair. The levelling turns the photo about the pair's midpoint, the
                input's centre, so the second detection sees the same pair again.
  eyeball.onnx  EyeNet (training/optisal_train/pupil/model.py) with its export wrapper; on top of its
                maps sit a heat peak at cell (64, 64) and presence 1, so every lens
                yields an accepted pupil.

The network's own outputs enter at 1e-3 of their bounded (tanh) value: every layer runs,
the runtime cannot drop any of them, and they cannot move the steered answer.
"""
import os
import sys

import numpy as np
import onnx
import torch
import torch.nn as nn

from optisal_train.detector import model as det
from optisal_train.pupil import model as eye

OPSET = 17


def _randomise_bn(net):
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.uniform_(-0.1, 0.1)
            m.running_var.uniform_(0.5, 1.5)
            m.weight.data.uniform_(0.5, 1.5)


def _rows(boxes, count):
    rows = torch.zeros(1, count, 6)
    for i, (x, y, w, h, c) in enumerate(boxes):
        rows[0, i] = torch.tensor([x, y, x + w, y + h, c, 0.0])
    return rows


class SteeredDetector(nn.Module):
    def __init__(self, wrapper, count):
        super().__init__()
        self.wrapper = wrapper
        # Input pixels; a 4:3 photo fills rows 80..560 of the letterboxed input.
        level = [(170, 275, 130, 90, 0.9), (340, 275, 130, 90, 0.85)]
        tilted = [(170, 283, 130, 90, 0.9), (340, 267, 130, 90, 0.85)]
        self.register_buffer("level", _rows(level, count))
        self.register_buffer("tilted", _rows(tilted, count))

    def forward(self, images):
        rows = self.wrapper(images)
        bright = (images[:, 0:1, 320:321, 320:321] > 0.5).float().view(1, 1, 1)
        steer = self.level + bright * (self.tilted - self.level)
        return steer + 1e-3 * torch.tanh(rows)


class SteeredLocator(nn.Module):
    def __init__(self, wrapper):
        super().__init__()
        self.wrapper = wrapper
        yy, xx = torch.meshgrid(torch.arange(128.0), torch.arange(128.0), indexing="ij")
        self.register_buffer("peak", (-0.01 * ((xx - 64) ** 2 + (yy - 64) ** 2)).view(1, 1, 128, 128))

    def forward(self, x):
        h, p = self.wrapper(x)
        return self.peak + 1e-3 * torch.tanh(h), 1.0 + 1e-3 * torch.tanh(p)


def export(module, x, path, inputs, outputs):
    torch.onnx.export(module.eval(), x, path, opset_version=OPSET, input_names=inputs, output_names=outputs,
                      do_constant_folding=True)
    onnx.checker.check_model(onnx.load(path))
    print("wrote %s (%.2f MB)" % (path, os.path.getsize(path) / 1e6))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    torch.set_num_threads(2)
    torch.manual_seed(0)

    net = det.LensNet().eval()
    _randomise_bn(net)
    nn.init.normal_(net.reg.weight, std=0.05)
    ref = det.EdgeRefiner().eval()
    _randomise_bn(ref)
    nn.init.normal_(ref.mlp[2].weight, std=0.05)
    wrapper = det.ExportWrapper(net, fuse=True, refiner=ref).eval()
    x = torch.zeros(1, 3, 640, 640)
    with torch.no_grad():
        count = wrapper(x).shape[1]
    export(SteeredDetector(wrapper, count), x, os.path.join(out, "frame.onnx"), ["images"], ["output0"])

    enet = eye.EyeNet().eval()
    _randomise_bn(enet)
    export(SteeredLocator(eye.ExportWrapper(enet)), torch.zeros(1, 3, 512, 512), os.path.join(out, "eyeball.onnx"),
           ["input"], ["output1", "output2"])


if __name__ == "__main__":
    main()
