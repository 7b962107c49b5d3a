#!/usr/bin/python3
"""Writes the plain model files that the container tests wrap: a small ONNX
convolution model (onnx.helper) and a Caffe weight file (protobuf wire format
written by hand), each a few hundred KiB so that reads cross 64 KiB windows."""
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def onnx_model(path):
    rng = np.random.default_rng(3)
    w = rng.standard_normal((64, 32, 3, 3)).astype(np.float32)
    b = rng.standard_normal((64,)).astype(np.float32)
    fc = rng.standard_normal((256, 96)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1]),
         helper.make_node("Relu", ["y"], ["z"])],
        "container_fixture",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 32, 8, 8])],
        [helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 64, 8, 8])],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b"), numpy_helper.from_array(fc, "fc")])
    onnx.save(helper.make_model(graph, producer_name="tovra-tests"), path)


def varint(v):
    out = bytearray()
    while True:
        byte = v & 0x7F
        v >>= 7
        if v:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def caffe_model(path):
    rng = np.random.default_rng(4)
    layers = b""
    for name, shape in (("conv1", (48, 16, 5, 5)), ("ip1", (300, 200))):
        data = rng.standard_normal(shape).astype("<f4")
        shape_msg = field(1, b"".join(varint(d) for d in shape))
        blob = field(7, shape_msg) + field(5, data.tobytes())
        layer = field(1, name.encode()) + field(2, b"Convolution" if name == "conv1" else b"InnerProduct")
        layers += field(100, layer + field(7, blob))
    with open(path, "wb") as f:
        f.write(field(1, b"container_fixture") + layers)


if __name__ == "__main__":
    onnx_model(sys.argv[1])
    caffe_model(sys.argv[2])
