#!/usr/bin/python3
"""Writes the networks of the Vulkan pooling, reduction and softmax C-interface
tests and their input into the folder given:

refused.onnx  x (1,4,8,8) -> 3x3 Conv + Relu -> LogSoftmax -> Cos -> Add with
              the Relu output -> cubic Resize x2 -> 2x2 MaxPool; ArgMax of x
              over the channels -> Cast to float -> Mul with the pooled map ->
              Softmax over the channels. LogSoftmax, Cos, Resize, ArgMax and
              Cast are the layers the module refuses, between GPU layers.
cnn.onnx      x (1,3,16,16) -> 3x3 Conv + Relu -> 2x2 MaxPool -> 3x3 Conv, residual
              Add with the pooled map -> BatchNormalization (after the Add, where
              it cannot be folded into the convolution) -> Concat with the pooled
              map -> GlobalAveragePool -> Reshape (1,16) -> Gemm -> Softmax
attention.onnx  x (1,8,16) -> MatMul -> Add -> LayerNormalization (with Mean and
              InvStdDev, which the block adds back as their product) ->
              Transpose -> Reshape (1,4,4,8) -> Softmax -> Slice -> Gather -> Where
input.bin     x of refused.onnx, uniform in [-1, 1], float32
cnn_input.bin, attention_input.bin   the same for the other two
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


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.array(values, dtype), name)


def save(out, name, nodes, shape, out_shape, init):
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)], init)
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))


def cnn(out, rng):
    init = [
        const("w1", rng.uniform(-1.0, 1.0, [8, 3, 3, 3]) / 5.0),
        const("b1", rng.uniform(-0.2, 0.2, 8)),
        const("w2", rng.uniform(-1.0, 1.0, [8, 8, 3, 3]) / 8.5),
        const("b2", rng.uniform(-0.2, 0.2, 8)),
        const("scale", rng.uniform(0.5, 1.5, 8)),
        const("bias", rng.uniform(-0.2, 0.2, 8)),
        const("mean", rng.uniform(-0.2, 0.2, 8)),
        const("var", rng.uniform(0.5, 1.5, 8)),
        const("flat", [1, 16], np.int64),
        const("wg", rng.uniform(-1.0, 1.0, [10, 16]) / 4.0),
        const("bg", rng.uniform(-0.2, 0.2, 10)),
    ]
    nodes = [
        node("Conv", ["x", "w1", "b1"], "c1", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        node("Relu", ["c1"], "r1"),
        node("MaxPool", ["r1"], "p1", kernel_shape=[2, 2], strides=[2, 2]),          # (1,8,8,8)
        node("Conv", ["p1", "w2", "b2"], "c2", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        node("Add", ["c2", "p1"], "a"),
        node("BatchNormalization", ["a", "scale", "bias", "mean", "var"], "bn", epsilon=1e-5),
        node("Concat", ["bn", "p1"], "cat", axis=1),                                  # (1,16,8,8)
        node("GlobalAveragePool", ["cat"], "g"),
        node("Reshape", ["g", "flat"], "f"),
        node("Gemm", ["f", "wg", "bg"], "gm", transB=1),
        node("Softmax", ["gm"], "y", axis=1),
    ]
    save(out, "cnn", nodes, [1, 3, 16, 16], [1, 10], init)


def attention(out, rng):
    cond = np.array([True, False, True, True, False, True]).reshape(1, 1, 1, 6)
    init = [
        const("wq", rng.uniform(-1.0, 1.0, [16, 16]) / 4.0),
        const("bq", rng.uniform(-0.2, 0.2, 16)),
        const("gamma", rng.uniform(0.5, 1.5, 16)),
        const("beta", rng.uniform(-0.2, 0.2, 16)),
        const("heads", [1, 4, 4, 8], np.int64),
        const("starts", [1], np.int64),
        const("ends", [7], np.int64),
        const("axes", [3], np.int64),
        const("rows", [2, 0, 3], np.int64),
        numpy_helper.from_array(cond, "cond"),
        const("other", np.full([1, 4, 3, 6], 0.5)),
    ]
    nodes = [
        node("MatMul", ["x", "wq"], "q"),
        node("Add", ["q", "bq"], "qa"),
        helper.make_node("LayerNormalization", ["qa", "gamma", "beta"], ["ln", "mu", "inv"], name="ln", axis=-1,
                         epsilon=1e-5),
        node("Mul", ["mu", "inv"], "mi"),
        node("Add", ["ln", "mi"], "lnm"),                                             # (1,8,16)
        node("Transpose", ["lnm"], "tr", perm=[0, 2, 1]),                              # (1,16,8)
        node("Reshape", ["tr", "heads"], "rh"),                                        # (1,4,4,8)
        node("Softmax", ["rh"], "sm", axis=-1),
        node("Slice", ["sm", "starts", "ends", "axes"], "sl"),                         # (1,4,4,6)
        node("Gather", ["sl", "rows"], "ga", axis=2),                                  # (1,4,3,6)
        node("Where", ["cond", "ga", "other"], "y"),
    ]
    save(out, "attention", nodes, [1, 8, 16], [1, 4, 3, 6], init)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(51)
    refused(out, rng)
    rng.uniform(-1.0, 1.0, SHAPE).astype(np.float32).tofile(os.path.join(out, "input.bin"))
    cnn(out, rng)
    rng.uniform(-1.0, 1.0, [1, 3, 16, 16]).astype(np.float32).tofile(os.path.join(out, "cnn_input.bin"))
    attention(out, rng)
    rng.uniform(-1.0, 1.0, [1, 8, 16]).astype(np.float32).tofile(os.path.join(out, "attention_input.bin"))


if __name__ == "__main__":
    main()
