#!/usr/bin/python3
"""Two small CNNs of convolutions and Relu, and a perceptron of matrix
products, for timing the plain CPU and the BLAS environments through
tovra_run.

cnn_3x3.onnx     three 3x3 convolutions (3 -> 32 -> 64 -> 64, the second with
                 stride 2) on a (1,3,112,112) image
cnn_1x1.onnx     a 3x3 stem (3 -> 64) then 1x1 convolutions 64 -> 128 -> 64 ->
                 256 on (1,3,56,56)
mlp.onnx         MatMul 2048 -> 1024, Relu, Gemm 1024 -> 1000 on a batch of 64
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(5)


def conv_net(path, size, layers):
    nodes, inits = [], []
    blob, channels, side = "x", 3, size
    for i, (out_ch, kernel, stride) in enumerate(layers):
        w = (rng.standard_normal((out_ch, channels, kernel, kernel)) / np.sqrt(channels * kernel * kernel))
        inits += [numpy_helper.from_array(w.astype(np.float32), "w%d" % i),
                  numpy_helper.from_array(np.zeros(out_ch, np.float32), "b%d" % i)]
        pad = kernel // 2
        nodes.append(helper.make_node("Conv", [blob, "w%d" % i, "b%d" % i], ["c%d" % i], kernel_shape=[kernel] * 2,
                                      strides=[stride] * 2, pads=[pad] * 4))
        nodes.append(helper.make_node("Relu", ["c%d" % i], ["r%d" % i]))
        blob, channels, side = "r%d" % i, out_ch, (side + 2 * pad - kernel) // stride + 1
    graph = helper.make_graph(nodes, os.path.basename(path),
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, size, size])],
                              [helper.make_tensor_value_info(blob, TensorProto.FLOAT, [1, channels, side, side])],
                              inits)
    model = helper.make_model(graph, producer_name="tovra-bench", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, path)


def mlp(path):
    w0 = (rng.standard_normal((2048, 1024)) / np.sqrt(2048)).astype(np.float32)
    w1 = (rng.standard_normal((1000, 1024)) / np.sqrt(1024)).astype(np.float32)
    nodes = [helper.make_node("MatMul", ["x", "w0"], ["h"]), helper.make_node("Relu", ["h"], ["r"]),
             helper.make_node("Gemm", ["r", "w1", "b1"], ["y"], transB=1)]
    inits = [numpy_helper.from_array(w0, "w0"), numpy_helper.from_array(w1, "w1"),
             numpy_helper.from_array(np.zeros(1000, np.float32), "b1")]
    graph = helper.make_graph(nodes, "mlp", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [64, 2048])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [64, 1000])], inits)
    model = helper.make_model(graph, producer_name="tovra-bench", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, path)


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    conv_net(os.path.join(out, "cnn_3x3.onnx"), 112, [(32, 3, 1), (64, 3, 2), (64, 3, 1)])
    conv_net(os.path.join(out, "cnn_1x1.onnx"), 56, [(64, 3, 1), (128, 1, 1), (64, 1, 1), (256, 1, 1)])
    mlp(os.path.join(out, "mlp.onnx"))
