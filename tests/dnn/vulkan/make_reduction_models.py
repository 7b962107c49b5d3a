#!/usr/bin/python3
"""Writes the networks of the Vulkan pooling, reduction and softmax C-interface
tests and their input into the folder given:

refused.onnx  x (1,4,8,8) -> 3x3 Conv + Relu -> LogSoftmax -> Cos -> Add with
              the Relu output -> cubic Resize x2 -> 2x2 MaxPool; ArgMax of x
              over the channels -> Cast to float -> Mul with the pooled map ->
              Softmax over the channels. LogSoftmax, Cos, Resize, ArgMax and
              Cast are the layers the module refuses, between GPU layers.
input.bin     x, uniform in [-1, 1], float32
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 8, 8]


def node(op, inputs, output, **attrs):
    # Named after its output, as the layer log names it.
    return helper.make_node(op, inputs, [output], name=output, **attrs)


def refused(out, rng):
    init = [
        numpy_helper.from_array((rng.uniform(-1.0, 1.0, [8, 4, 3, 3]) / 6.0).astype(np.float32), "w1"),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 8).astype(np.float32), "b1"),
        numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales"),
    ]
    nodes = [
        node("Conv", ["x", "w1", "b1"], "c1", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        node("Relu", ["c1"], "r1"),
        node("LogSoftmax", ["r1"], "ls", axis=1),
        node("Cos", ["ls"], "co"),
        node("Add", ["co", "r1"], "a1"),
        node("Resize", ["a1", "", "scales"], "rs", mode="cubic"),                      # (1,8,16,16)
        node("MaxPool", ["rs"], "mp", kernel_shape=[2, 2], strides=[2, 2]),          # (1,8,8,8)
        node("ArgMax", ["x"], "am", axis=1, keepdims=1),                               # (1,1,8,8) int64
        node("Cast", ["am"], "cf", to=TensorProto.FLOAT),
        node("Mul", ["mp", "cf"], "m"),
        node("Softmax", ["m"], "y", axis=1),
    ]
    graph = helper.make_graph(nodes, "refused", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 8, 8])], init)
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "refused.onnx"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(51)
    refused(out, rng)
    rng.uniform(-1.0, 1.0, SHAPE).astype(np.float32).tofile(os.path.join(out, "input.bin"))


if __name__ == "__main__":
    main()
