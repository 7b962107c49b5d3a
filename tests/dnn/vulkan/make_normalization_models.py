#!/usr/bin/python3
"""Writes the normalisation network of the Vulkan C-interface tests and its
input into the folder given:

norms.onnx   x (1,4,8,8) -> InstanceNormalization -> Relu
             -> MeanVarianceNormalization (axes 0, 2, 3)
             -> LpNormalization (p 2, channels) -> LpNormalization (p 1, last axis)
             -> AveragePool 3x3 stride 2 with ceil_mode, whose last windows
             reach past the input
input.bin    x, uniform in [-1, 1], float32
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 8, 8]


def norms(out, rng):
    init = [
        numpy_helper.from_array(rng.uniform(0.5, 1.5, 4).astype(np.float32), "scale"),
        numpy_helper.from_array(rng.uniform(-0.5, 0.5, 4).astype(np.float32), "bias"),
    ]
    nodes = [
        helper.make_node("InstanceNormalization", ["x", "scale", "bias"], ["n1"], epsilon=1e-5),
        helper.make_node("Relu", ["n1"], ["r"]),
        helper.make_node("MeanVarianceNormalization", ["r"], ["n2"]),
        helper.make_node("LpNormalization", ["n2"], ["n3"], axis=1, p=2),
        helper.make_node("LpNormalization", ["n3"], ["n4"], axis=-1, p=1),
        helper.make_node("AveragePool", ["n4"], ["y"], kernel_shape=[3, 3], strides=[2, 2], ceil_mode=1),
    ]
    graph = helper.make_graph(nodes, "norms", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 4, 4])], init)
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "norms.onnx"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(51)
    norms(out, rng)
    rng.uniform(-1.0, 1.0, SHAPE).astype(np.float32).tofile(os.path.join(out, "input.bin"))


if __name__ == "__main__":
    main()
