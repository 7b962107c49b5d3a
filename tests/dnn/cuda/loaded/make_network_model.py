"""Writes layers.onnx and layers_last.onnx with their inputs: small networks
chaining the CUDA module's layer kinds, run on the CUDA environments against
the CPU one."""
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
rng2 = np.random.default_rng(55)


def weights2(*shape):
    return rng2.uniform(-0.5, 0.5, shape).astype(np.float32)


scatter_idx = rng2.integers(0, 8, (1, 2, 8, 2)).astype(np.int64)
scatter_idx[0, 0, 0, 0] = -1
inits2 = [
    const("in_scale", rng2.uniform(0.5, 1.5, 4).astype(np.float32)), const("in_bias", weights2(4)),
    const("mm_w", weights2(8, 8)), const("mm_c", weights2(8)),
    const("ln_scale", rng2.uniform(0.5, 1.5, 8).astype(np.float32)), const("ln_bias", weights2(8)),
    const("split", np.array([2, 2], np.int64)),
    const("pads", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)), const("pad_value", np.array(0.25, np.float32)),
    const("roi", np.array([], np.float32)), const("scales", np.array([1, 1, 2, 2], np.float32)),
    const("slice_starts", np.array([1, 9], np.int64)), const("slice_ends", np.array([9, 1], np.int64)),
    const("slice_axes", np.array([2, 3], np.int64)), const("slice_steps", np.array([1, -1], np.int64)),
    const("condition", rng2.integers(0, 2, (1, 1, 8, 8)).astype(bool)),
    const("scatter_idx", scatter_idx), const("scatter_upd", weights2(1, 2, 8, 2)),
    const("sum_axes", np.array([3], np.int64)),
]
nodes2 = [
    helper.make_node("InstanceNormalization", ["input", "in_scale", "in_bias"], ["instance"], epsilon=1e-5),
    helper.make_node("MatMul", ["instance", "mm_w"], ["matmul"]),
    helper.make_node("Add", ["matmul", "mm_c"], ["addend"]),
    helper.make_node("LayerNormalization", ["addend", "ln_scale", "ln_bias"], ["layer"], axis=-1, epsilon=1e-5),
    helper.make_node("MeanVarianceNormalization", ["layer"], ["mvn"], axes=[0, 2, 3]),
    helper.make_node("Split", ["mvn", "split"], ["half_a", "half_b"], axis=1),
    helper.make_node("Pad", ["half_a", "pads", "pad_value"], ["padded"], mode="constant"),
    helper.make_node("MaxPool", ["padded"], ["pooled"], kernel_shape=[2, 2], strides=[2, 2]),
    helper.make_node("Resize", ["pooled", "roi", "scales"], ["resized"], mode="linear"),
    helper.make_node("Slice", ["resized", "slice_starts", "slice_ends", "slice_axes", "slice_steps"], ["sliced"]),
    helper.make_node("Where", ["condition", "sliced", "half_b"], ["chosen"]),
    helper.make_node("ScatterElements", ["chosen", "scatter_idx", "scatter_upd"], ["scattered"], axis=3),
    helper.make_node("Softmax", ["scattered"], ["softmax"], axis=-1),
    helper.make_node("Concat", ["softmax", "half_b"], ["joined"], axis=1),
    helper.make_node("DepthToSpace", ["joined"], ["space"], blocksize=2, mode="CRD"),
    helper.make_node("Transpose", ["space"], ["transposed"], perm=[0, 1, 3, 2]),
    helper.make_node("ReduceSum", ["transposed", "sum_axes"], ["row_sums"], keepdims=1),
    helper.make_node("ArgMax", ["transposed"], ["arg"], axis=2, keepdims=1),
    helper.make_node("Cast", ["arg"], ["arg_float"], to=TensorProto.FLOAT),
    helper.make_node("Add", ["row_sums", "arg_float"], ["output"]),
]
graph2 = helper.make_graph(nodes2, "cuda_layers_last",
                           [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 4, 8, 8])],
                           [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, 16, 16])], inits2)
model2 = helper.make_model(graph2, opset_imports=[helper.make_opsetid("", 17)])
model2.ir_version = 8
onnx.checker.check_model(model2)
onnx.save(model2, os.path.join(out, "layers_last.onnx"))
rng2.uniform(-1.0, 1.0, (1, 4, 8, 8)).astype(np.float32).tofile(os.path.join(out, "layers_last_input.bin"))
