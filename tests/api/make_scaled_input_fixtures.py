#!/usr/bin/python3
"""Models of a product of an input and a scale, then a 1x1 convolution, for
the scaled-input tests: x -> GlobalAveragePool -> Sigmoid -> s, y = x * s
(or s * x), z = Conv 1x1 (y). Written to FOLDER as scaled_NAME.onnx, with
the input as scaled_NAME_input.bin.

  walk          48 -> 64 on 55x57: 64-, 16- and a last 15-position step
  scale_first   y = s * x, 72 -> 24 on 55x57
  blocks        288 -> 320 on 10x10: two blocks of input channels
  batch2        two images, a scale each, 48 -> 64 on 9x15
  second_reader y is also read by a Relu, whose output is a graph output
  per_position  the scale is the mean over channels, one value a position
  narrow28      144 -> 40 on 28x28, which the panels take without a scale
                on one thread
  tile_rows     96 -> 128 on 14x14: on one thread each register tile over
                the plane's picked source, then a 4-position step
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(94)


def save(folder, name, shape, out_channels, scale_first=False, second_reader=False, per_position=False):
    n, c = shape[0], shape[1]
    w = (rng.standard_normal((out_channels, c, 1, 1)) / np.sqrt(c)).astype(np.float32)
    b = rng.standard_normal(out_channels).astype(np.float32)
    if per_position:
        nodes = [helper.make_node("ReduceMean", ["x"], ["m"], axes=[1], keepdims=1)]
    else:
        nodes = [helper.make_node("GlobalAveragePool", ["x"], ["m"])]
    nodes.append(helper.make_node("Sigmoid", ["m"], ["s"]))
    nodes.append(helper.make_node("Mul", ["s", "x"] if scale_first else ["x", "s"], ["y"]))
    nodes.append(helper.make_node("Conv", ["y", "w", "b"], ["z"], kernel_shape=[1, 1]))
    outputs = [helper.make_tensor_value_info("z", TensorProto.FLOAT, [n, out_channels] + list(shape[2:]))]
    if second_reader:
        nodes.append(helper.make_node("Relu", ["y"], ["r"]))
        outputs.append(helper.make_tensor_value_info("r", TensorProto.FLOAT, list(shape)))
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(shape))],
                              outputs, [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "scaled_%s.onnx" % name))
    # Values spread over many binades, some zeros and negative zeros.
    x = (rng.standard_normal(shape) * np.exp2(rng.integers(-6, 6, shape))).astype(np.float32)
    x.flat[::97] = 0.0
    x.flat[1::97] = -0.0
    x.tofile(os.path.join(folder, "scaled_%s_input.bin" % name))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    save(folder, "walk", (1, 48, 55, 57), 64)
    save(folder, "scale_first", (1, 72, 55, 57), 24, scale_first=True)
    save(folder, "blocks", (1, 288, 10, 10), 320)
    save(folder, "batch2", (2, 48, 9, 15), 64)
    save(folder, "second_reader", (1, 48, 55, 57), 64, second_reader=True)
    save(folder, "per_position", (1, 48, 55, 57), 64, per_position=True)
    save(folder, "narrow28", (1, 144, 28, 28), 40)
    save(folder, "tile_rows", (1, 96, 14, 14), 128)
    open(os.path.join(folder, "scaled_cases.txt"), "w").write("written\n")


if __name__ == "__main__":
    main(sys.argv[1])
