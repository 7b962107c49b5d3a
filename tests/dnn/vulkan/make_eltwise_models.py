#!/usr/bin/python3
"""Writes the element-wise and data-movement networks of the Vulkan
C-interface tests into the folder given; every network takes x (1,4,5,6),
uniform in [-1.5, 1.5], so that every value stays in half range:

chain.onnx          Relu -> Add (per-channel bias) -> Mul -> Concat -> Pad
                    (reflect) -> Slice (negative step) -> Where (constant
                    condition) -> Expand -> Exp -> Sqrt
residual.onnx       Relu -> Sigmoid -> Tanh and a Sum of the three
sum32.onnx          32 Adds of the Relu output and a Sum of all 32
scale.prototxt      Caffe ReLU -> Scale (per channel) -> Scale with bias,
scale.caffemodel    and their factors and offsets
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "util", "crypto"))
from make_container_fixtures import field, varint  # noqa: E402

SHAPE = [1, 4, 5, 6]


def save(nodes, name, initializers, out, output_shape=None):
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, output_shape)], initializers)
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))


def chain(out):
    init = [
        numpy_helper.from_array(np.array([0.5, -0.25, 0.125, 0.0], np.float32).reshape(4, 1, 1), "bias"),
        numpy_helper.from_array(np.array([0, 0, 1, 2, 0, 0, 1, 2], np.int64), "pads"),
        numpy_helper.from_array(np.array([-1, 0], np.int64), "starts"),
        numpy_helper.from_array(np.array([-1000, 7], np.int64), "ends"),
        numpy_helper.from_array(np.array([3, 2], np.int64), "axes"),
        numpy_helper.from_array(np.array([-2, 1], np.int64), "steps"),
        numpy_helper.from_array(np.array([True, False, True, True, False], bool), "cond"),
        numpy_helper.from_array(np.array(0.25, np.float32), "other"),
        numpy_helper.from_array(np.array([2, 8, 7, 5], np.int64), "shape"),
    ]
    nodes = [
        helper.make_node("Relu", ["x"], ["r"]),
        helper.make_node("Add", ["r", "bias"], ["a"]),
        helper.make_node("Mul", ["a", "r"], ["m"]),
        helper.make_node("Concat", ["m", "a"], ["c"], axis=1),            # (1,8,5,6)
        helper.make_node("Pad", ["c", "pads"], ["p"], mode="reflect"),   # (1,8,7,10)
        helper.make_node("Slice", ["p", "starts", "ends", "axes", "steps"], ["s"]),  # (1,8,7,5)
        helper.make_node("Where", ["cond", "s", "other"], ["w"]),
        helper.make_node("Expand", ["w", "shape"], ["e"]),               # (2,8,7,5)
        helper.make_node("Exp", ["e"], ["q"]),
        helper.make_node("Sqrt", ["q"], ["y"]),
    ]
    save(nodes, "chain", init, out, [2, 8, 7, 5])


def residual(out):
    nodes = [
        helper.make_node("Relu", ["x"], ["a"]),
        helper.make_node("Sigmoid", ["a"], ["b"]),
        helper.make_node("Tanh", ["b"], ["c"]),
        helper.make_node("Sum", ["a", "b", "c"], ["y"]),
    ]
    save(nodes, "residual", [], out, SHAPE)


def sum32(out):
    nodes = [helper.make_node("Relu", ["x"], ["r"])]
    init = []
    for i in range(32):
        init.append(numpy_helper.from_array(np.array(i / 32.0, np.float32), "k%d" % i))
        nodes.append(helper.make_node("Add", ["r", "k%d" % i], ["t%d" % i]))
    nodes.append(helper.make_node("Sum", ["t%d" % i for i in range(32)], ["y"], name="sum32"))
    save(nodes, "sum32", init, out, SHAPE)


def caffe(out):
    dims = "".join(" dim: %d" % d for d in SHAPE)
    with open(os.path.join(out, "scale.prototxt"), "w") as f:
        f.write('name: "scale"\n'
                'layer { name: "data" type: "Input" top: "data"\n'
                '  input_param { shape {%s } } }\n'
                'layer { name: "relu" type: "ReLU" bottom: "data" top: "r" }\n'
                'layer { name: "scale" type: "Scale" bottom: "r" top: "s" }\n'
                'layer { name: "scale_bias" type: "Scale" bottom: "s" top: "t" scale_param { bias_term: true } }\n'
                % dims)

    def blob(values):
        data = np.array(values, "<f4")
        return field(7, field(7, field(1, varint(data.size))) + field(5, data.tobytes()))

    layers = field(100, field(1, b"relu") + field(2, b"ReLU"))
    layers += field(100, field(1, b"scale") + field(2, b"Scale") + blob([0.5, -1.25, 2.0, 0.75]))
    layers += field(100, field(1, b"scale_bias") + field(2, b"Scale") + blob([1.5, 0.25, -0.5, 1.0])
                    + blob([0.25, 1.0, -0.5, 0.0]))
    with open(os.path.join(out, "scale.caffemodel"), "wb") as f:
        f.write(field(1, b"scale") + layers)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    chain(out)
    residual(out)
    sum32(out)
    caffe(out)
    rng = np.random.default_rng(47)
    rng.uniform(-1.5, 1.5, size=SHAPE).astype("<f4").tofile(os.path.join(out, "input.bin"))


main()
