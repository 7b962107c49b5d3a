#!/usr/bin/python3
"""Small networks whose layers run on the BLAS module's matrix product, for
comparing the BLAS environment with the plain CPU one. Each network has one input "x" and
one output; its input values go to <name>_input.bin (raw little-endian
float32).

matmul.onnx          MatMul of (2,3,16,24) by a (24,20) constant
gemm.onnx            Gemm (8,64) x (32,64)^T, alpha 0.5, bias of 32 with beta 2
innerproduct.*       Caffe InnerProduct (2,64) -> 32 with bias
large_matmul.onnx    MatMul of (512,1024) by a (1024,1024) constant, for
                     watching the threads of a long product
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(23)


def randn(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def save_onnx(out, name, nodes, x_shape, y_shape, inits, opset=13):
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_shape)],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", opset)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))
    randn(*x_shape).astype("<f4").tofile(os.path.join(out, name + "_input.bin"))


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


def blob(array):
    shape = field(1, b"".join(varint(d) for d in array.shape))
    return field(7, field(7, shape) + field(5, array.astype("<f4").tobytes()))


def inner_product(out):
    with open(os.path.join(out, "innerproduct.prototxt"), "w") as f:
        f.write('name: "innerproduct"\n'
                'layer { name: "x" type: "Input" top: "x" input_param { shape { dim: 2 dim: 64 } } }\n'
                'layer { name: "ip" type: "InnerProduct" bottom: "x" top: "y"\n'
                '  inner_product_param { num_output: 32 } }\n')
    layer = field(1, b"ip") + field(2, b"InnerProduct") + blob(randn(32, 64)) + blob(randn(32))
    with open(os.path.join(out, "innerproduct.caffemodel"), "wb") as f:
        f.write(field(1, b"innerproduct") + field(100, layer))
    randn(2, 64).astype("<f4").tofile(os.path.join(out, "innerproduct_input.bin"))


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save_onnx(out, "matmul", [helper.make_node("MatMul", ["x", "w"], ["y"])], [2, 3, 16, 24], [2, 3, 16, 20],
              {"w": randn(24, 20)})
    save_onnx(out, "gemm", [helper.make_node("Gemm", ["x", "w", "c"], ["y"], alpha=0.5, beta=2.0, transB=1)],
              [8, 64], [8, 32], {"w": randn(32, 64), "c": randn(32)})
    inner_product(out)
    save_onnx(out, "large_matmul", [helper.make_node("MatMul", ["x", "w"], ["y"])], [512, 1024], [512, 1024],
              {"w": randn(1024, 1024)})
