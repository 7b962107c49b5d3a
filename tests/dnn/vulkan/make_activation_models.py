#!/usr/bin/python3
"""Writes the activation networks of the Vulkan C-interface tests into the
folder given:

chain.onnx           every activation operator the ONNX builder takes, one
                     after the other, on (1,6,9,11), ordered so that each one
                     sees values on both sides of its thresholds
chain_input.bin      its input (raw float32): uniform in [-6, 6] with 0, -0,
                     +-1e-3, +-1 and +-3 among the values
clip_int32.onnx      Cast to int32 -> Clip (int32 bounds -3, 5) -> Cast to
                     float on (1,6,9,11)
relu_sigmoid.prototxt   Caffe ReLU -> Sigmoid on (1,6,9,11), and its weight
relu_sigmoid.caffemodel file, which only lists the layers
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# The hand-written protobuf wire format of the container fixtures.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "util", "crypto"))
from make_container_fixtures import field  # noqa: E402

SHAPE = [1, 6, 9, 11]


def save(graph, path):
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 14)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def chain(out):
    # Value ranges in the comments: what reaches the next operator.
    steps = [
        ("HardSwish", {}),                                # [-0.375, 6], thresholds +-3 crossed
        ("PRelu", {}),                                    # slopes -2 .. 8 per channel: [-3, 6]
        ("Selu", {}),                                     # [-1.76, 6.3]
        ("Celu", {"alpha": 1.3}),
        ("Elu", {"alpha": 0.7}),
        ("LeakyRelu", {"alpha": 3.0}),                    # [-1.4, 6.3]
        ("Clip", {}),                                     # both bounds hit: [-1.2, 4.5]
        ("ThresholdedRelu", {"alpha": -0.8}),             # [-1.2, -0.8] -> 0
        ("Softsign", {}),
        ("Erf", {}),
        ("Tanh", {}),
        ("HardSigmoid", {"alpha": 3.0, "beta": 0.5}),     # both ends clamped: [0, 1]
        ("Sigmoid", {}),
        ("Softplus", {}),
        ("Relu", {}),
    ]
    initializers = [
        numpy_helper.from_array(np.array(-1.2, np.float32), "clip_min"),
        numpy_helper.from_array(np.array(4.5, np.float32), "clip_max"),
        numpy_helper.from_array(np.linspace(-2.0, 8.0, 6, dtype=np.float32).reshape(6, 1, 1), "slope"),
    ]
    nodes = []
    current = "x"
    for i, (op, attributes) in enumerate(steps):
        result = "y" if i == len(steps) - 1 else "t%d" % i
        inputs = [current]
        if op == "Clip":
            inputs += ["clip_min", "clip_max"]
        elif op == "PRelu":
            inputs += ["slope"]
        nodes.append(helper.make_node(op, inputs, [result], **attributes))
        current = result
    graph = helper.make_graph(nodes, "activation_chain",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)], initializers)
    save(graph, os.path.join(out, "chain.onnx"))

    rng = np.random.default_rng(41)
    x = rng.uniform(-6.0, 6.0, size=SHAPE).astype(np.float32).reshape(-1)
    special = [0.0, -0.0, 1e-3, -1e-3, 1.0, -1.0, 3.0, -3.0]
    for channel in range(SHAPE[1]):
        start = channel * SHAPE[2] * SHAPE[3]
        x[start:start + len(special)] = special
    x.astype("<f4").tofile(os.path.join(out, "chain_input.bin"))


def clip_int32(out):
    nodes = [
        helper.make_node("Cast", ["x"], ["xi"], to=TensorProto.INT32),
        helper.make_node("Clip", ["xi", "low", "high"], ["yi"]),
        helper.make_node("Cast", ["yi"], ["y"], to=TensorProto.FLOAT),
    ]
    initializers = [
        numpy_helper.from_array(np.array(-3, np.int32), "low"),
        numpy_helper.from_array(np.array(5, np.int32), "high"),
    ]
    graph = helper.make_graph(nodes, "clip_int32", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)], initializers)
    save(graph, os.path.join(out, "clip_int32.onnx"))


def caffe(out):
    dims = "".join(" dim: %d" % d for d in SHAPE)
    with open(os.path.join(out, "relu_sigmoid.prototxt"), "w") as f:
        f.write('name: "relu_sigmoid"\n'
                'layer { name: "data" type: "Input" top: "data"\n'
                '  input_param { shape {%s } } }\n'
                'layer { name: "relu" type: "ReLU" bottom: "data" top: "r" }\n'
                'layer { name: "sigmoid" type: "Sigmoid" bottom: "r" top: "s" }\n' % dims)
    # Activations carry no blobs: the weight file only lists the layers.
    layers = b"".join(field(100, field(1, name) + field(2, kind))
                      for name, kind in ((b"relu", b"ReLU"), (b"sigmoid", b"Sigmoid")))
    with open(os.path.join(out, "relu_sigmoid.caffemodel"), "wb") as f:
        f.write(field(1, b"relu_sigmoid") + layers)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    chain(out)
    clip_int32(out)
    caffe(out)


main()
