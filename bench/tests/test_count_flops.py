#!/usr/bin/env -S /usr/bin/python3
"""The FLOP counter on small graphs whose operation counts follow from their shapes."""
import os
import sys
import tempfile
import unittest

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import count_flops  # noqa: E402

RNG = np.random.default_rng(5)


def weight(name, shape):
    return numpy_helper.from_array(RNG.standard_normal(shape).astype(np.float32), name)


def ints(name, values):
    return numpy_helper.from_array(np.array(values, np.int64), name)


def save(nodes, inputs, outputs, inits, directory, name):
    graph = helper.make_graph(nodes, name, inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    path = os.path.join(directory, name + ".onnx")
    onnx.save(model, path)
    return path


def vi(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


class CountFlops(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def test_each_counted_operator(self):
        # (name, nodes, inputs, outputs, initialisers, expected FLOPs)
        cases = [
            # grouped, strided, padded: out [1, 16, 9, 9], each output meets 8 / 2 * 3 * 3 weights
            ("conv_grouped", [helper.make_node("Conv", ["x", "w"], ["y"], group=2, strides=[2, 2], pads=[1, 1, 1, 1])],
             [vi("x", [1, 8, 17, 17])], [vi("y", None)], [weight("w", [16, 4, 3, 3])], 2 * 16 * 81 * 4 * 9),
            ("gemm_transposed", [helper.make_node("Gemm", ["a", "b"], ["y"], transB=1)],
             [vi("a", [3, 5])], [vi("y", None)], [weight("b", [7, 5])], 2 * 3 * 7 * 5),
            ("matmul_batched", [helper.make_node("MatMul", ["a", "b"], ["y"])],
             [vi("a", [2, 3, 4])], [vi("y", None)], [weight("b", [4, 6])], 2 * 2 * 3 * 6 * 4),
            # every input element meets Cout * 2 * 2 weights
            ("conv_transpose", [helper.make_node("ConvTranspose", ["x", "w"], ["y"], strides=[2, 2])],
             [vi("x", [1, 4, 5, 5])], [vi("y", None)], [weight("w", [4, 2, 2, 2])], 2 * 100 * 2 * 4),
            # element-wise work is not counted
            ("relu_only", [helper.make_node("Relu", ["x"], ["y"])], [vi("x", [1, 3, 8, 8])], [vi("y", None)], [], 0),
        ]
        for name, nodes, inputs, outputs, inits, expected in cases:
            with self.subTest(name):
                r = count_flops.count(save(nodes, inputs, outputs, inits, self.dir, name))
                self.assertEqual(r["flops"], expected)
                self.assertEqual(r["unknown_nodes"], 0)

    def test_channel_split_computed_from_the_shape(self):
        # As exporters write a split in halves: Shape -> Gather -> Div -> Slice, then a
        # convolution on the second half. Only after folding that arithmetic is its input
        # shape known.
        nodes = [
            helper.make_node("Shape", ["x"], ["s"]),
            helper.make_node("Gather", ["s", "one"], ["c"], axis=0),
            helper.make_node("Div", ["c", "two"], ["half"]),
            helper.make_node("Slice", ["x", "half", "c", "one"], ["upper"]),
            helper.make_node("Conv", ["upper", "w"], ["y"]),
        ]
        inits = [ints("one", [1]), ints("two", [2]), weight("w", [4, 4, 1, 1])]
        r = count_flops.count(save(nodes, [vi("x", [1, 8, 10, 10])], [vi("y", None)], inits, self.dir, "split"))
        self.assertEqual(r["flops"], 2 * 4 * 100 * 4)
        self.assertEqual(r["unknown_nodes"], 0)

    def test_unknown_shapes_are_reported_not_guessed(self):
        nodes = [helper.make_node("Conv", ["x", "w"], ["y"])]
        x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "h", "w"])
        r = count_flops.count(save(nodes, [x], [vi("y", None)], [weight("w", [8, 3, 3, 3])], self.dir, "symbolic"))
        self.assertEqual(r["flops"], 0)
        self.assertEqual(r["unknown_nodes"], 1)

    def test_peak_model_of_the_peer_script(self):
        sys.path.insert(0, os.path.dirname(HERE))
        import make_peer
        path = os.path.join(self.dir, "mm.onnx")
        make_peer.write_matmul(path, n=64)
        self.assertEqual(count_flops.count(path)["flops"], 2 * 64 ** 3)


if __name__ == "__main__":
    unittest.main()
