#!/usr/bin/python3
"""Writes the convolutional network of the Vulkan C-interface tests and its
input into the folder given:

cnn.onnx     x (1,3,32,32) -> 3x3 Conv + Relu -> 3x3 stride-2 Conv -> 1x1 Conv
             -> depthwise 3x3 Conv, Add of the 1x1 and depthwise outputs,
             Concat with the stride-2 output, 5x5 Conv + PRelu (per channel)
input.bin    x, uniform in [-1, 1], float32
conv1d.onnx  x (2,4,60) -> Conv k3 pad 1 + Relu -> Conv k5 stride 2 dilation 2 -> (2,6,26)
conv3d.onnx  x (1,2,6,7,8) -> Conv 3x3x3 pads (1,0,1,1,2,1) + Clip [-0.25, 0.5] -> (1,4,6,7,8)
decoder.onnx x (1,8,8,8) -> ConvTranspose 8 -> 4, 4x4 stride 2 pads 1 output padding 1 (17x17)
             -> Relu -> depthwise ConvTranspose 3x3 pads 1 -> (1,4,17,17)
mobile.onnx  x (2,64,64,64) -> 1x1 Conv 64 -> 128 + Relu -> depthwise 3x3 stride 2 + Relu
             -> 1x1 Conv 128 -> 64 -> GlobalAveragePool -> Flatten -> Gemm 64 -> 10 -> (2,10)
mobile.bin   its x, uniform in [-1, 1], float32
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 3, 32, 32]


def weights(rng, name, shape):
    fan_in = int(np.prod(shape[1:]))
    return numpy_helper.from_array((rng.uniform(-1.0, 1.0, shape) / np.sqrt(fan_in)).astype(np.float32), name)


def cnn(out, rng):
    init = [
        weights(rng, "w1", [8, 3, 3, 3]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 8).astype(np.float32), "b1"),
        weights(rng, "w2", [16, 8, 3, 3]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 16).astype(np.float32), "b2"),
        weights(rng, "w3", [16, 16, 1, 1]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 16).astype(np.float32), "b3"),
        weights(rng, "w4", [16, 1, 3, 3]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 16).astype(np.float32), "b4"),
        weights(rng, "w5", [8, 32, 5, 5]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 8).astype(np.float32), "b5"),
        numpy_helper.from_array(rng.uniform(0.05, 0.5, (8, 1, 1)).astype(np.float32), "slope"),
    ]
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                         strides=[2, 2]),                                              # (1,16,16,16)
        helper.make_node("Conv", ["c2", "w3", "b3"], ["c3"], kernel_shape=[1, 1]),
        helper.make_node("Conv", ["c3", "w4", "b4"], ["c4"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], group=16),
        helper.make_node("Add", ["c3", "c4"], ["a"]),
        helper.make_node("Concat", ["a", "c2"], ["cat"], axis=1),                      # (1,32,16,16)
        helper.make_node("Conv", ["cat", "w5", "b5"], ["c5"], kernel_shape=[5, 5], pads=[2, 2, 2, 2]),
        helper.make_node("PRelu", ["c5", "slope"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "cnn", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 16, 16])], init)
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "cnn.onnx"))


def save(out, name, nodes, shape, out_shape, init, opset=13):
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)], init)
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))


def conv1d(out, rng):
    init = [
        weights(rng, "w1", [6, 4, 3]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 6).astype(np.float32), "b1"),
        weights(rng, "w2", [6, 6, 5]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 6).astype(np.float32), "b2"),
    ]
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[3], pads=[1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["y"], kernel_shape=[5], strides=[2], dilations=[2]),
    ]
    save(out, "conv1d", nodes, [2, 4, 60], [2, 6, 26], init)


def conv3d(out, rng):
    init = [
        weights(rng, "w", [4, 2, 3, 3, 3]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 4).astype(np.float32), "b"),
        numpy_helper.from_array(np.array(-0.25, np.float32), "lo"),
        numpy_helper.from_array(np.array(0.5, np.float32), "hi"),
    ]
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[3, 3, 3], pads=[1, 0, 1, 1, 2, 1]),
        helper.make_node("Clip", ["c", "lo", "hi"], ["y"]),
    ]
    save(out, "conv3d", nodes, [1, 2, 6, 7, 8], [1, 4, 6, 7, 8], init)


def decoder(out, rng):
    init = [
        weights(rng, "w1", [8, 4, 4, 4]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 4).astype(np.float32), "b1"),
        weights(rng, "w2", [4, 1, 3, 3]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 4).astype(np.float32), "b2"),
    ]
    nodes = [
        helper.make_node("ConvTranspose", ["x", "w1", "b1"], ["d1"], kernel_shape=[4, 4], strides=[2, 2],
                         pads=[1, 1, 1, 1], output_padding=[1, 1]),
        helper.make_node("Relu", ["d1"], ["r1"]),
        helper.make_node("ConvTranspose", ["r1", "w2", "b2"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                         group=4),
    ]
    save(out, "decoder", nodes, [1, 8, 8, 8], [1, 4, 17, 17], init)


MOBILE_SHAPE = [2, 64, 64, 64]


def mobile(out, rng):
    init = [
        weights(rng, "w1", [128, 64, 1, 1]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 128).astype(np.float32), "b1"),
        weights(rng, "w2", [128, 1, 3, 3]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 128).astype(np.float32), "b2"),
        weights(rng, "w3", [64, 128, 1, 1]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 64).astype(np.float32), "b3"),
        weights(rng, "w4", [10, 64]),
        numpy_helper.from_array(rng.uniform(-0.2, 0.2, 10).astype(np.float32), "b4"),
    ]
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                         strides=[2, 2], group=128),                                   # (2,128,32,32)
        helper.make_node("Relu", ["c2"], ["r2"]),
        helper.make_node("Conv", ["r2", "w3", "b3"], ["c3"], kernel_shape=[1, 1]),
        helper.make_node("GlobalAveragePool", ["c3"], ["p"]),
        helper.make_node("Flatten", ["p"], ["f"], axis=1),
        helper.make_node("Gemm", ["f", "w4", "b4"], ["y"], transB=1),
    ]
    save(out, "mobile", nodes, MOBILE_SHAPE, [2, 10], init)
    rng.uniform(-1.0, 1.0, MOBILE_SHAPE).astype(np.float32).tofile(os.path.join(out, "mobile.bin"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(49)
    cnn(out, rng)
    conv1d(out, rng)
    conv3d(out, rng)
    decoder(out, rng)
    rng.uniform(-1.0, 1.0, SHAPE).astype(np.float32).tofile(os.path.join(out, "input.bin"))
    mobile(out, np.random.default_rng(52))


if __name__ == "__main__":
    main()
