"""Weights of an exported ONNX file read back into the PyTorch modules they
were exported from (training/optisal_train/detector/from_onnx.py, training/optisal_train/pupil/from_onnx.py).
Convolutions are matched to their modules by the node names the exporter
writes; a batch norm the exporter folded into the convolution before it comes
back as an identity shifted by the folded bias."""
import torch
from onnx import numpy_helper


def node_module(node_name):
    """The module a node came from, as (owner, dotted path in owner):
    '/refiner/r4/r4.1/body/body.1/body.1.0/Conv' -> ('refiner', 'r4.1.body.1.0'),
    '/stem.0/stem.0.0/Conv' -> ('net', 'stem.0.0'). Each scope of the name is
    either a child of the one before it ('body') or the one before it with an
    index appended ('body.1'). The detector's features are traced through a
    method call, so its scopes carry no 'net' level."""
    parts = [p for p in node_name.split("/") if p][:-1]
    if not parts:
        return None
    owner = "net"
    if parts[0] in ("refiner", "gate"):
        owner, parts = parts[0], parts[1:]
    path, prev = [], None
    for p in parts:
        if prev is not None and p.startswith(prev + "."):
            path.append(p[len(prev) + 1:])
        else:
            path.append(p)
        prev = p
    return (owner, ".".join(path)) if path else None


def train_keeping_folded(module, folded):
    """module.train(), but with its batch norms left in eval mode when folded:
    the weights were read back out of an exported file, their statistics are
    folded into the convolutions, and batch statistics would change the
    function the weights compute."""
    module.train()
    if folded:
        for m in module.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.eval()


def norms_after_convs(module, *example):
    """{convolution name: name of the batch norm that runs right after it} of module, found
    by running it once on example inputs: for networks (timm's) whose norms are not the
    next item of a ConvBN sequence."""
    order = []
    names = {id(v): k for k, v in module.named_modules()}
    hooks = [v.register_forward_pre_hook(lambda mod, _inp: order.append(mod))
             for v in module.modules() if isinstance(v, (torch.nn.Conv2d, torch.nn.BatchNorm2d))]
    try:
        with torch.no_grad():
            module.eval()(*example)
    finally:
        for h in hooks:
            h.remove()
    return {names[id(a)]: names[id(b)] for a, b in zip(order, order[1:])
            if isinstance(a, torch.nn.Conv2d) and isinstance(b, torch.nn.BatchNorm2d) and a.bias is None}


def load_convs(m, owners, path, inits=None, norms=None):
    """Copies the weights of every Conv node of the ONNX model m into the
    module it was exported from: owners maps the first scope of the node names
    ('net' unless another owner's name starts them) to the module holding that
    scope, or to None to pass its nodes over. A batch norm right after a
    convolution without a bias becomes the identity shifted by the folded
    bias. Raises ValueError on a weight of another shape than the module's, a
    bias the module cannot hold, or a module convolution with no weights in
    the file (named after path). inits: m's initializers as arrays by name,
    when the caller has them already. norms: {owner: {convolution: its batch norm}}
    (norms_after_convs) for owners whose norms do not follow the ConvBN naming."""
    if inits is None:
        inits = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    modules = {k: dict(v.named_modules()) for k, v in owners.items() if v is not None}
    done = set()
    for n in m.graph.node:
        if n.op_type != "Conv":
            continue
        where = node_module(n.name)
        if where is None or where[0] not in modules:
            continue
        mods = modules[where[0]]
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
        bn_name = seq + "." + str(int(idx) + 1) if idx.isdigit() else None
        if norms and where[1] in norms.get(where[0], {}):
            bn_name = norms[where[0]][where[1]]
        bn = mods.get(bn_name) if bn_name else None
        with torch.no_grad():
            conv.weight.copy_(w)
            if isinstance(bn, torch.nn.BatchNorm2d) and conv.bias is None:
                bn.weight.fill_(1.0)
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0 - bn.eps)
                bn.bias.copy_(b if b is not None else torch.zeros_like(bn.bias))
                done.add((where[0], bn_name))
            elif conv.bias is not None:
                conv.bias.copy_(b)
            elif b is not None:
                raise ValueError("%s: a bias in the file for a convolution without one" % n.name)
        done.add(where)
    for owner_name, mods in modules.items():
        for name, mod in mods.items():
            if isinstance(mod, (torch.nn.Conv1d, torch.nn.Conv2d)) and (owner_name, name) not in done:
                raise ValueError("no weights in %s for %s.%s" % (path, owner_name, name))
