"""Multiply-accumulates of a network's convolutions in one forward pass: the cost
figure the model cards and the detector's budget test quote."""
import math

import torch
import torch.nn as nn


def count_macs(net, *inputs):
    """Multiply-accumulates of the Conv1d and Conv2d layers of net(*inputs), per
    item of the batch; net runs in eval mode and comes back in the mode it had."""
    macs = [0]

    def hook(m, inp, out):
        k = math.prod(m.kernel_size) * (m.in_channels // m.groups)
        macs[0] += out.numel() // out.shape[0] * k

    hs = [m.register_forward_hook(hook) for m in net.modules() if isinstance(m, (nn.Conv1d, nn.Conv2d))]
    was = net.training
    net.eval()
    try:
        with torch.no_grad():
            net(*inputs)
    finally:
        net.train(was)
        for h in hs:
            h.remove()
    return macs[0]
