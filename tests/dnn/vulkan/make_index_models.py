#!/usr/bin/python3
"""Writes the data-movement and indexing networks of the Vulkan C-interface
tests into the folder given:

graph.onnx          x (1,4,6,8) -> Relu -> Transpose -> Split -> Concat ->
                    Gather (constant indices) -> Resize (linear) ->
                    DepthToSpace -> SpaceToDepth
scatter.onnx        x (1,4,6,8) -> Relu -> ScatterND (add, constant indices
                    and updates)
gather_2048.onnx    x (1,2048,2) -> Relu -> Gather along axis 1
gather_2049.onnx    the same over 2049 rows
window.onnx         the attention of one window as swin_t has it: x (16,48)
                    -> Relu -> Reshape (16,3,2,8) -> Transpose -> Gather of
                    q, k and v -> q * 0.25 (Mul), k transposed -> MatMul ->
                    Softmax -> MatMul by v
windows.onnx        the same over four windows, x (4,16,48): rank 5 from the
                    Reshape to the Gathers
input.bin           x of graph.onnx, uniform in [-1.5, 1.5]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 6, 8]


def save(nodes, name, initializers, out, input_shape, output_shape, opset=13):
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, input_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, output_shape)], initializers)
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))


def graph(out):
    init = [
        numpy_helper.from_array(np.array([1, 3], np.int64), "split"),
        numpy_helper.from_array(np.array([7, 0, 3, -1], np.int64), "rows"),
        numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales"),
    ]
    nodes = [
        helper.make_node("Relu", ["x"], ["r"]),
        helper.make_node("Transpose", ["r"], ["t"], perm=[0, 1, 3, 2]),          # (1,4,8,6)
        helper.make_node("Split", ["t", "split"], ["s0", "s1"], axis=1),         # (1,1,8,6) (1,3,8,6)
        helper.make_node("Concat", ["s1", "s0"], ["c"], axis=1),                 # (1,4,8,6)
        helper.make_node("Gather", ["c", "rows"], ["g"], axis=2),                # (1,4,4,6)
        helper.make_node("Resize", ["g", "", "scales"], ["z"], mode="linear"),   # (1,4,8,12)
        helper.make_node("DepthToSpace", ["z"], ["d"], blocksize=2, mode="CRD"),  # (1,1,16,24)
        helper.make_node("SpaceToDepth", ["d"], ["y"], blocksize=2),             # (1,4,8,12)
    ]
    save(nodes, "graph", init, out, SHAPE, [1, 4, 8, 12])


def scatter(out):
    init = [
        numpy_helper.from_array(np.array([[0, 1], [0, 3], [0, 1]], np.int64), "indices"),
        numpy_helper.from_array(np.linspace(-1, 1, 3 * 6 * 8, dtype=np.float32).reshape(3, 6, 8), "updates"),
    ]
    nodes = [
        helper.make_node("Relu", ["x"], ["r"]),
        helper.make_node("ScatterND", ["r", "indices", "updates"], ["y"], reduction="add"),
    ]
    save(nodes, "scatter", init, out, SHAPE, SHAPE, opset=16)


def gather_long(out, rows):
    init = [numpy_helper.from_array(np.array([rows - 1, 5, -1, 2047], np.int64), "rows")]
    nodes = [
        helper.make_node("Relu", ["x"], ["r"]),
        helper.make_node("Gather", ["r", "rows"], ["y"], axis=1),
    ]
    save(nodes, "gather_%d" % rows, init, out, [1, rows, 2], [1, 4, 2])


def attention(out, name, windows):
    lead = [windows] if windows > 1 else []
    rank = len(lead) + 4
    perm = [2, 0, 3, 1, 4] if windows > 1 else [1, 2, 0, 3]
    init = [numpy_helper.from_array(np.array(lead + [16, 3, 2, 8], np.int64), "shape"),
            numpy_helper.from_array(np.array(0.25, np.float32), "scale")]
    init += [numpy_helper.from_array(np.array(i, np.int64), "i%d" % i) for i in range(3)]
    k_perm = list(range(rank - 3)) + [rank - 2, rank - 3]
    nodes = [
        helper.make_node("Relu", ["x"], ["r"]),
        helper.make_node("Reshape", ["r", "shape"], ["qkv"]),
        helper.make_node("Transpose", ["qkv"], ["t"], perm=perm),
        helper.make_node("Gather", ["t", "i0"], ["g0"], axis=0),
        helper.make_node("Gather", ["t", "i1"], ["g1"], axis=0),
        helper.make_node("Gather", ["t", "i2"], ["g2"], axis=0),
        helper.make_node("Mul", ["g0", "scale"], ["q"]),
        helper.make_node("Transpose", ["g1"], ["kt"], perm=k_perm),
        helper.make_node("MatMul", ["q", "kt"], ["a"]),
        helper.make_node("Softmax", ["a"], ["s"], axis=-1),
        helper.make_node("MatMul", ["s", "g2"], ["y"]),
    ]
    save(nodes, name, init, out, lead + [16, 48], lead + [2, 16, 8])
    rng = np.random.default_rng(49 + windows)
    rng.uniform(-1.0, 1.0, size=lead + [16, 48]).astype("<f4").tofile(os.path.join(out, name + "_input.bin"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    graph(out)
    scatter(out)
    gather_long(out, 2048)
    gather_long(out, 2049)
    attention(out, "window", 1)
    attention(out, "windows", 4)
    rng = np.random.default_rng(48)
    rng.uniform(-1.5, 1.5, size=SHAPE).astype("<f4").tofile(os.path.join(out, "input.bin"))


main()
