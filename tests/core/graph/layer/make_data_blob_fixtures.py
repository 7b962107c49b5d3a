"""Writes the ONNX models of the graph-input and constant builder tests.

data_blobs.onnx is not meant to run: it gathers, under telling names, the graph
inputs, initializers and Constant nodes whose descriptions the tests check.
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

F, I64, I32 = TensorProto.FLOAT, TensorProto.INT64, TensorProto.INT32

inputs = [
    helper.make_tensor_value_info("x_mixed", F, [1, "N", 224]),
    helper.make_tensor_value_info("x_zero_negative", F, [0, -1, 5]),
    helper.make_tensor_value_info("x_low_bits", F, [4294967297]),
    helper.make_tensor_value_info("x_above_int32", F, [2, 2147483648]),
    helper.make_tensor_value_info("x_largest", F, [2147483647]),
    helper.make_tensor_value_info("x_scalar", F, []),
    helper.make_tensor_value_info("x_int64", I64, [2, 3]),
    helper.make_tensor_value_info("x_string", TensorProto.STRING, [2]),
    helper.make_tensor_value_info("x_undefined", TensorProto.UNDEFINED, [1]),
    helper.make_tensor_value_info("x_no_shape", F, None),
    helper.make_tensor_sequence_value_info("x_sequence", F, [2, 2]),
    helper.make_value_info("x_map", onnx.TypeProto(map_type=onnx.TypeProto.Map(key_type=I64))),
    helper.make_sparse_tensor_value_info("x_sparse", F, [3]),
]

initializers = [
    helper.make_tensor("w_matrix", F, [2, 3], [1, 2, 3, 4, 5, 6]),
    helper.make_tensor("w_scalar", F, [], [7]),
    helper.make_tensor("w_unsettled", F, [2, 0], []),
    helper.make_tensor("w_int64", I64, [3], [1, 2, 3]),
    helper.make_tensor("w_double", TensorProto.DOUBLE, [2], [0.5, 1.5]),
]
huge = TensorProto(name="w_huge_dim", data_type=F, dims=[4294967296])
initializers.append(huge)
# Data in a file of its own: described like any initializer.
external = helper.make_tensor("w_external", F, [4], [0, 0, 0, 0])
external.ClearField("float_data")
external.data_location = TensorProto.EXTERNAL
for k, v in (("location", "w_external.bin"), ("offset", "0"), ("length", "16")):
    entry = external.external_data.add()
    entry.key, entry.value = k, v
initializers.append(external)


def constant(name, **attrs):
    return helper.make_node("Constant", [], [name], name=name + "_node", **attrs)


def sparse(indices_dims, indices, values_type, values, dims):
    n = len(values)
    return helper.make_sparse_tensor(
        helper.make_tensor("v", values_type, [n], values),
        helper.make_tensor("i", I64, indices_dims, indices), dims)


nodes = [
    constant("c_value", value=helper.make_tensor("t", F, [2, 3], [0, 1, 2, 3, 4, 5])),
    constant("c_value_int32", value=helper.make_tensor("t", I32, [4], [1, 2, 3, 4])),
    constant("c_value_scalar", value=helper.make_tensor("t", F, [], [1.25])),
    constant("c_float", value_float=2.5),
    constant("c_int", value_int=3),
    constant("c_int_beyond_float", value_int=16777217),
    constant("c_int_negative", value_int=-40),
    constant("c_floats", value_floats=[1.0, 2.0]),
    constant("c_ints", value_ints=[1, 2]),
    constant("c_string", value_string="text"),
    constant("c_sparse_coordinates", sparse_value=sparse([5, 2], list(range(10)), I32, [1, 2, 3, 4, 5], [3, 4])),
    constant("c_sparse_linear", sparse_value=sparse([3], [0, 4, 7], F, [1.0, 2.0, 3.0], [2, 4])),
    constant("c_sparse_rank3", sparse_value=sparse([5, 2, 1], list(range(10)), F, [1, 2, 3, 4, 5], [3, 4])),
    helper.make_node("Constant", [], ["c_no_attribute"], name="c_no_attribute_node"),
]

graph = helper.make_graph(nodes, "data_blobs", inputs, [], initializer=initializers)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
onnx.save(model, os.path.join(out, "data_blobs.onnx"))

# --- data_blob_graph.onnx: inputs and constants wired into a running graph.
# x has a symbolic size; s is an initializer that is also an input (a
# default the application may replace); c is a Constant node's scalar.
slope_default = helper.make_tensor("s", F, [1], [0.5])
nodes = [
    helper.make_node("Constant", [], ["c"], name="c_node", value_float=0.25),
    helper.make_node("PRelu", ["x", "c"], ["y_constant"], name="prelu_constant"),
    helper.make_node("PRelu", ["x", "s"], ["y_default"], name="prelu_default"),
    helper.make_node("PRelu", ["x", "w"], ["y_initializer"], name="prelu_initializer"),
]
graph = helper.make_graph(
    nodes, "data_blob_graph",
    [helper.make_tensor_value_info("x", F, [1, "N"]), helper.make_tensor_value_info("s", F, [1])],
    [helper.make_tensor_value_info(n, F, [1, "N"]) for n in ("y_constant", "y_default", "y_initializer")],
    initializer=[slope_default, helper.make_tensor("w", F, [1], [2.0])])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.save(model, os.path.join(out, "data_blob_graph.onnx"))
