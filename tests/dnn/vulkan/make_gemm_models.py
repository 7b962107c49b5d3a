#!/usr/bin/python3
"""Writes the matrix-product networks of the Vulkan C-interface tests into the
folder given, each with its input <name>_input.bin (float32, uniform in
[-1, 1]):

gemm_matmul.onnx      x (1,64) -> Gemm with a (48) addend broadcast over the
                      one output row, alpha 0.5, beta 2 -> MatMul by a
                      constant (48,20)
batched.onnx          x (2,3,8,16) -> MatMul by a constant (2,3,16,12)
innerproduct.*        Caffe InnerProduct of x (2,3,4,4) -> 10, with bias
innerproduct_rank3.*  Caffe InnerProduct of x (16,4,512) -> 10, with bias: 16 rows
                      of K = 2048 on the split-K path, whose first axis alone
                      is 512
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "util", "crypto"))
from make_container_fixtures import field, varint  # noqa: E402

rng = np.random.default_rng(50)


def uniform(*shape, scale=1.0):
    return (rng.uniform(-1.0, 1.0, shape) * scale).astype(np.float32)


def save_onnx(out, name, nodes, x_shape, y_shape, inits):
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_shape)],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))
    uniform(*x_shape).astype("<f4").tofile(os.path.join(out, name + "_input.bin"))


def blob(array):
    shape = field(1, b"".join(varint(d) for d in array.shape))
    return field(7, field(7, shape) + field(5, array.astype("<f4").tobytes()))


def inner_product(out, name, x_shape, outputs):
    dims = " ".join("dim: %d" % d for d in x_shape)
    with open(os.path.join(out, name + ".prototxt"), "w") as f:
        f.write('name: "%s"\n' % name +
                'layer { name: "x" type: "Input" top: "x"\n'
                '  input_param { shape { %s } } }\n' % dims +
                'layer { name: "ip" type: "InnerProduct" bottom: "x" top: "y"\n'
                '  inner_product_param { num_output: %d } }\n' % outputs)
    k = int(np.prod(x_shape[1:]))
    layer = field(1, b"ip") + field(2, b"InnerProduct") + blob(uniform(outputs, k, scale=0.25)) + blob(uniform(outputs))
    with open(os.path.join(out, name + ".caffemodel"), "wb") as f:
        f.write(field(1, name.encode()) + field(100, layer))
    uniform(*x_shape).astype("<f4").tofile(os.path.join(out, name + "_input.bin"))


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save_onnx(out, "gemm_matmul",
              [helper.make_node("Gemm", ["x", "w1", "c"], ["g"], alpha=0.5, beta=2.0),
               helper.make_node("MatMul", ["g", "w2"], ["y"])],
              [1, 64], [1, 20], {"w1": uniform(64, 48, scale=0.25), "c": uniform(48), "w2": uniform(48, 20, scale=0.25)})
    save_onnx(out, "batched", [helper.make_node("MatMul", ["x", "w"], ["y"])], [2, 3, 8, 16], [2, 3, 8, 12],
              {"w": uniform(2, 3, 16, 12, scale=0.25)})
    inner_product(out, "innerproduct", (2, 3, 4, 4), 10)
    inner_product(out, "innerproduct_rank3", (16, 4, 512), 10)
