"""Writes layers.onnx and its input: a small network chaining the CUDA
module's layer kinds, run on the CUDA environments against the CPU one."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(54)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def weights(*shape):
    return rng.uniform(-0.5, 0.5, shape).astype(np.float32)


inits = [
    const("conv_w", weights(4, 3, 3, 3)), const("conv_b", weights(4)),
    const("deconv_w", weights(4, 4, 3, 3)), const("deconv_b", weights(4)),
    const("bias_c", weights(1, 4, 1, 1)),
    const("bn_scale", rng.uniform(0.5, 1.5, 8).astype(np.float32)), const("bn_bias", weights(8)),
    const("bn_mean", weights(8)), const("bn_var", rng.uniform(0.5, 2.0, 8).astype(np.float32)),
    const("expand_shape", np.array([2, 8, 8, 8], np.int64)),
    const("gather_idx", np.array([0, 2, 5, 7], np.int64)),
    const("elements_idx", rng.integers(0, 8, (2, 8, 4, 8)).astype(np.int64)),
    const("nd_idx", np.array([[[1, 0], [0, 3], [1, 7], [0, 1], [1, 2], [0, 6], [1, 4], [0, 5]],
                              [[0, 0], [1, 1], [0, 2], [1, 3], [0, 4], [1, 5], [0, 6], [1, 7]]], np.int64)),
]
nodes = [
    helper.make_node("Conv", ["input", "conv_w", "conv_b"], ["conv"], pads=[1, 1, 1, 1]),
    helper.make_node("Relu", ["conv"], ["relu"]),
    helper.make_node("ConvTranspose", ["relu", "deconv_w", "deconv_b"], ["deconv"], pads=[1, 1, 1, 1]),
    helper.make_node("Sum", ["relu", "deconv", "bias_c"], ["sum"]),
    helper.make_node("HardSigmoid", ["sum"], ["hard_sigmoid"], alpha=0.3, beta=0.4),
    helper.make_node("Concat", ["hard_sigmoid", "deconv"], ["concat"], axis=1),
    helper.make_node("BatchNormalization", ["concat", "bn_scale", "bn_bias", "bn_mean", "bn_var"], ["bn"],
                     epsilon=1e-3),
    helper.make_node("LeakyRelu", ["bn"], ["leaky"], alpha=0.1),
    helper.make_node("Cast", ["leaky"], ["cast"], to=TensorProto.FLOAT),
    helper.make_node("Expand", ["cast", "expand_shape"], ["expand"]),
    helper.make_node("Gather", ["expand", "gather_idx"], ["gather"], axis=2),
    helper.make_node("GatherElements", ["gather", "elements_idx"], ["elements"], axis=3),
    helper.make_node("GatherND", ["elements", "nd_idx"], ["nd"]),
    helper.make_node("Softplus", ["nd"], ["output"]),
]
graph = helper.make_graph(nodes, "cuda_layers", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 8, 8])],
                          [helper.make_tensor_value_info("output", TensorProto.FLOAT, [2, 8, 4, 8])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, os.path.join(out, "layers.onnx"))
rng.uniform(-1.0, 1.0, (1, 3, 8, 8)).astype(np.float32).tofile(os.path.join(out, "layers_input.bin"))
