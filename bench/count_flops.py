#!/usr/bin/env -S /usr/bin/python3
"""Counts the floating-point operations of one run of ONNX models from their graphs.

    /usr/bin/python3 bench/count_flops.py NAME=MODEL.onnx [NAME=MODEL.onnx ...] [--json OUT]

Shapes come from the graph's own annotations and ONNX shape inference. Counted are the
multiply-adds of Conv, ConvTranspose, Gemm and MatMul, two operations each (the
convention the published detector figures use); element-wise work, pooling, resizing and
soft-max are left out, so the figure is a slight undercount of the work a run does. A
node whose shapes cannot be inferred is reported as unknown rather than guessed.
"""
import json
import sys

import numpy as np
import onnx
from onnx import numpy_helper, shape_inference


def _shapes(model):
    """Tensor name -> list of dims (ints, or None when symbolic/unknown)."""
    shapes = {}

    def put(vi):
        t = vi.type.tensor_type
        if t.HasField("shape"):
            shapes[vi.name] = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]

    g = model.graph
    for vi in list(g.input) + list(g.value_info) + list(g.output):
        put(vi)
    for init in g.initializer:
        shapes[init.name] = list(init.dims)
    return shapes


def _attr(node, name, default):
    for a in node.attribute:
        if a.name == name:
            return onnx.helper.get_attribute_value(a)
    return default


def _prod(xs):
    p = 1
    for x in xs:
        p *= x
    return p


def _known(*shapes):
    return all(s is not None and all(d is not None for d in s) for s in shapes)


def node_flops(node, shapes):
    """Floating-point operations of one node, 0 for the kinds not counted, or None when
    a counted node's shapes are unknown."""
    op = node.op_type
    get = lambda i: shapes.get(node.input[i]) if i < len(node.input) and node.input[i] else None
    if op == "Conv":
        w, y = get(1), shapes.get(node.output[0])
        if not _known(w, y):
            return None
        # y: [N, Cout, *spatial]; w: [Cout, Cin / group, *kernel]
        return 2 * _prod(y) * _prod(w[1:])
    if op == "ConvTranspose":
        x, w = get(0), get(1)
        if not _known(x, w):
            return None
        # every input element meets Cout / group * kernel weights; w: [Cin, Cout / group, *kernel]
        return 2 * _prod(x) * _prod(w[1:])
    if op == "Gemm":
        a, b = get(0), get(1)
        if not _known(a, b):
            return None
        m = a[1] if _attr(node, "transA", 0) else a[0]
        k = a[0] if _attr(node, "transA", 0) else a[1]
        n = b[0] if _attr(node, "transB", 0) else b[1]
        return 2 * m * n * k
    if op == "MatMul":
        a, b, y = get(0), get(1), shapes.get(node.output[0])
        if not _known(a, b, y) or not a:
            return None
        k = a[-1]
        return 2 * _prod(y) * k
    return 0


# Small integer computations on shapes that exporters leave in graphs (Shape -> Gather ->
# Div -> Slice for a channel split, for instance). ONNX shape inference does not carry
# values through all of them, so they are folded into constants here, after which the
# shapes behind them can be inferred.
def _fold_shape_arithmetic(model):
    g = model.graph
    values = {t.name: numpy_helper.to_array(t) for t in g.initializer}
    shapes = _shapes(model)
    ops = {
        "Add": lambda a, b: a + b, "Sub": lambda a, b: a - b, "Mul": lambda a, b: a * b,
        "Div": lambda a, b: a // b if a.dtype.kind in "iu" and b.dtype.kind in "iu" else a / b,
    }
    folded = {}
    for node in g.node:
        ins = [values.get(i) if i else None for i in node.input]
        op = node.op_type
        out = None
        try:
            if op == "Constant":
                out = numpy_helper.to_array(_attr(node, "value", None)) if _attr(node, "value", None) is not None else None
            elif op == "Shape":
                s = shapes.get(node.input[0])
                if s is not None and all(d is not None for d in s):
                    out = np.array(s[_attr(node, "start", 0):_attr(node, "end", len(s))], np.int64)
            elif all(v is not None for v in ins) and ins:
                if op in ops:
                    out = ops[op](ins[0], ins[1])
                elif op == "Gather":
                    out = np.take(ins[0], ins[1], axis=_attr(node, "axis", 0))
                elif op == "Concat":
                    out = np.concatenate([np.atleast_1d(v) for v in ins], axis=_attr(node, "axis", 0))
                elif op == "Unsqueeze":
                    out = np.expand_dims(ins[0], tuple(int(a) for a in ins[1]))
                elif op == "Squeeze":
                    out = np.squeeze(ins[0], tuple(int(a) for a in ins[1])) if len(ins) > 1 else np.squeeze(ins[0])
                elif op == "Cast":
                    out = ins[0].astype(onnx.helper.tensor_dtype_to_np_dtype(_attr(node, "to", 1)))
        except Exception:
            out = None
        # Only small integer tensors: shapes, indices and sizes, never real data.
        if out is not None and np.asarray(out).dtype.kind in "iu" and np.asarray(out).size <= 16:
            values[node.output[0]] = np.asarray(out)
            if op != "Constant":
                folded[node.output[0]] = np.asarray(out)
    if not folded:
        return False
    keep = [n for n in g.node if not (n.output and n.output[0] in folded)]
    del g.node[:]
    g.node.extend(keep)
    for name, v in folded.items():
        g.initializer.append(numpy_helper.from_array(v, name))
    return True


def count(path):
    model = onnx.load(path)
    for _ in range(200):  # each round resolves the shapes one more split deep
        try:
            model = shape_inference.infer_shapes(model, data_prop=True)
        except Exception as e:  # a graph the inference refuses keeps its own annotations
            print("%s: shape inference failed (%s); using the graph's annotations" % (path, e), file=sys.stderr)
            break
        if not _fold_shape_arithmetic(model):
            break
    shapes = _shapes(model)
    total, unknown, by_op = 0, 0, {}
    for node in model.graph.node:
        f = node_flops(node, shapes)
        if f is None:
            unknown += 1
            continue
        if f:
            total += f
            by_op[node.op_type] = by_op.get(node.op_type, 0) + f
    params = sum(_prod(t.dims) for t in model.graph.initializer)
    return {"flops": total, "by_op": by_op, "unknown_nodes": unknown, "parameters": params}


def main(argv):
    out = None
    items = []
    i = 0
    while i < len(argv):
        if argv[i] == "--json":
            out = argv[i + 1]
            i += 2
            continue
        name, _, path = argv[i].partition("=")
        if not path:
            sys.exit(__doc__)
        items.append((name, path))
        i += 1
    if not items:
        sys.exit(__doc__)
    result = {}
    for name, path in items:
        r = count(path)
        r["path"] = path
        result[name] = r
        print("%-10s %8.3f GFLOP  %7.3f M parameters  %s%s" % (
            name, r["flops"] / 1e9, r["parameters"] / 1e6, path,
            "  (%d counted nodes of unknown shape)" % r["unknown_nodes"] if r["unknown_nodes"] else ""))
    if out:
        with open(out, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1:])
