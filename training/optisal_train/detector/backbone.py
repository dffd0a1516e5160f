"""The lens detector on an ImageNet-pretrained backbone: timm's feature
extractor (strides 4, 8, 16 and 32) under the neck and head of LensNet, so the
head's outputs, the loss, the export wrapper and the edge refiner are those of
model.py. The input stays RGB in 0..1 (what LensDetector feeds); the backbone's
ImageNet normalisation is the first step of the graph.

A detector's architecture travels with its weights: checkpoints carry "arch"
(absent or "lensnet": LensNet; else a timm model name), and make_net() builds
the network a checkpoint was written from. The pretrained weights come from
the model hub through timm (downloaded once into HF_HUB_CACHE, which
training/env.sh points into CACHE); the exported file holds them, so the
library never downloads anything."""
import torch
import torch.nn as nn
import torch.nn.functional as F

from .model import REG_MAX, ConvBN, DownDW, DWRes, LensNet

# the backbones tried, by timm name -> hub id of the ImageNet weights
HUB_IDS = {
    "mobilenetv3_large_100": "timm/mobilenetv3_large_100.ra_in1k",
    "mobilenetv4_conv_small": "timm/mobilenetv4_conv_small.e2400_r224_in1k",
    "mobilenetv3_small_100": "timm/mobilenetv3_small_100.lamb_in1k",
    "efficientnet_b0": "timm/efficientnet_b0.ra_in1k",
}
IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)


class BackboneLensNet(nn.Module):
    """features() -> head features [B, neck, H/8, W/8]; reg, cls, reg_max as LensNet's."""

    def __init__(self, arch, neck=64, reg_max=REG_MAX, pretrained=False):
        super().__init__()
        import timm  # training only: the library's tests and export checks of LensNet need no timm

        if arch not in HUB_IDS:
            raise ValueError("unknown backbone %r (known: %s)" % (arch, ", ".join(sorted(HUB_IDS))))
        self.arch = arch
        self.reg_max = reg_max
        name = "hf-hub:" + HUB_IDS[arch] if pretrained else arch
        self.body = timm.create_model(name, features_only=True, out_indices=(1, 2, 3, 4), pretrained=pretrained)
        c4, c8, c16, c32 = self.body.feature_info.channels()
        self.register_buffer("mean", torch.tensor(IMAGENET_MEAN).view(1, 3, 1, 1))
        self.register_buffer("inv_std", 1.0 / torch.tensor(IMAGENET_STD).view(1, 3, 1, 1))
        self.lat32 = ConvBN(c32, neck, 1)
        self.lat16 = ConvBN(c16, neck, 1)
        self.td16 = DWRes(neck, 2)
        self.lat8 = ConvBN(c8, neck, 1)
        self.td8 = DWRes(neck, 2)
        self.s4in = DownDW(c4, neck)  # fine detail straight from stride 4 for the box edges
        self.head = nn.Sequential(ConvBN(neck, neck, 3, groups=neck), ConvBN(neck, neck, 1))
        self.reg = nn.Conv2d(neck, 4 * (reg_max + 1), 1)
        self.cls = nn.Conv2d(neck, 1, 1)
        nn.init.constant_(self.cls.bias, -4.6)
        nn.init.zeros_(self.reg.weight)
        nn.init.zeros_(self.reg.bias)

    def features(self, x):
        x4, x8, x16, x32 = self.body((x - self.mean) * self.inv_std)
        p16 = self.td16(self.lat16(x16) + F.interpolate(self.lat32(x32), scale_factor=2.0, mode="nearest"))
        p8 = self.lat8(x8) + F.interpolate(p16, scale_factor=2.0, mode="nearest") + self.s4in(x4)
        return self.head(self.td8(p8))

    forward = LensNet.forward
    outputs = LensNet.outputs


def make_net(arch=None, pretrained=False):
    """The detector network of architecture arch (None or "lensnet": LensNet)."""
    if arch in (None, "lensnet"):
        return LensNet()
    return BackboneLensNet(arch, pretrained=pretrained)


def net_of(ck, pretrained=False):
    """The network of a checkpoint dict, with its weights loaded."""
    net = make_net(ck.get("arch"), pretrained=pretrained)
    net.load_state_dict(ck["model"])
    return net


def arch_of(net):
    return getattr(net, "arch", "lensnet")
