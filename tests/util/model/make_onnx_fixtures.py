"""Writes the ONNX fixtures of the model reader tests into one folder.

Besides the models it writes expected.txt: one line per tensor,
"<model> <tensor> <data_type> <dims,...> <value> <value> ...", values as
onnx's own numpy view of the tensor gives them.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
lines = []


def record(model, tensor):
    values = numpy_helper.to_array(tensor).astype(np.float64).ravel()
    dims = ",".join(str(d) for d in tensor.dims) or "-"
    lines.append(" ".join([model, tensor.name, str(tensor.data_type), dims] + [repr(float(v)) for v in values]))


def save(model, name):
    onnx.save(model, os.path.join(out, name))


rng = np.random.default_rng(3)

# --- tensors.onnx: raw and typed data of every element type ---
inits = []
arrays = {
    "f32_raw": rng.standard_normal((2, 3)).astype(np.float32),
    "f64_raw": rng.standard_normal((3,)).astype(np.float64),
    "f16_raw": rng.standard_normal((4,)).astype(np.float16),
    "i8_raw": np.array([-128, -1, 0, 127], dtype=np.int8),
    "u8_raw": np.array([0, 1, 200, 255], dtype=np.uint8),
    "i16_raw": np.array([-32768, 5, 32767], dtype=np.int16),
    "u16_raw": np.array([0, 65535, 1234], dtype=np.uint16),
    "i32_raw": np.array([-2147483648, 7, 2147483647], dtype=np.int32),
    "u32_raw": np.array([0, 4000000000, 9], dtype=np.uint32),
    "i64_raw": np.array([-5000000000, 3, 16777217], dtype=np.int64),
    "u64_raw": np.array([0, 2 ** 40, 7], dtype=np.uint64),
    "bool_raw": np.array([True, False, True], dtype=np.bool_),
    "scalar_raw": np.array(2.5, dtype=np.float32),
}
for name, a in arrays.items():
    inits.append(numpy_helper.from_array(a, name))
typed = [
    ("f32_typed", TensorProto.FLOAT, [2, 2], [1.5, -2.0, 0.25, 3.0]),
    ("f64_typed", TensorProto.DOUBLE, [2], [1e300, -0.1]),
    ("i8_typed", TensorProto.INT8, [3], [-5, 0, 100]),
    ("u8_typed", TensorProto.UINT8, [2], [0, 255]),
    ("i32_typed", TensorProto.INT32, [2], [-7, 123456]),
    ("i64_typed", TensorProto.INT64, [3], [-1, 5000000000, 0]),
    ("u32_typed", TensorProto.UINT32, [2], [4000000000, 1]),
    ("u64_typed", TensorProto.UINT64, [2], [2 ** 63, 5]),
    ("bool_typed", TensorProto.BOOL, [2], [1, 0]),
]
for name, dtype, dims, vals in typed:
    inits.append(helper.make_tensor(name, dtype, dims, vals, raw=False))
for t in inits:
    record("tensors", t)
graph = helper.make_graph([], "tensors", [], [], initializer=inits)
save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), "tensors.onnx")

# --- attributes.onnx: every attribute kind, constants, subgraphs, types ---
then_const = numpy_helper.from_array(np.array([1.0, 2.0], dtype=np.float32), "then_value")
then_graph = helper.make_graph(
    [helper.make_node("Constant", [], ["then_out"], value=then_const)], "then", [],
    [helper.make_tensor_value_info("then_out", TensorProto.FLOAT, [2])])
else_init = numpy_helper.from_array(np.array([3.0, 4.0], dtype=np.float32), "else_init")
else_graph = helper.make_graph(
    [helper.make_node("Identity", ["else_init"], ["else_out"])], "else", [],
    [helper.make_tensor_value_info("else_out", TensorProto.FLOAT, [2])], initializer=[else_init])
attr_tensor = numpy_helper.from_array(np.array([9.0], dtype=np.float32), "attr_t")
sparse_values = numpy_helper.from_array(np.array([5.0, 6.0], dtype=np.float32), "sparse_c")
sparse_indices = numpy_helper.from_array(np.array([1, 4], dtype=np.int64), "sparse_c_indices")
sparse = helper.make_sparse_tensor(sparse_values, sparse_indices, [6])
const_value = numpy_helper.from_array(np.array([[1, 2], [3, 4]], dtype=np.int64), "c0_value")
cos_value = numpy_helper.from_array(np.array([0.5], dtype=np.float32), "cos_value")
for t in (then_const, else_init, attr_tensor, sparse_values, sparse_indices, const_value, cos_value):
    record("attributes", t)

every = helper.make_node("Custom", ["x", ""], ["y"], name="every", domain="com.example",
                         zf=0.5, zi=5000000000, zs=b"text", zt=attr_tensor, zg=then_graph,
                         zfloats=[1.0, -2.5], zints=[5000000000, -5000000000, 3],
                         zstrings=[b"a", b"bc"], zsparse=sparse)
ordered = helper.make_node("Ordered", ["y"], ["z"], name="ordered")
ordered.attribute.extend([helper.make_attribute("b", 1), helper.make_attribute("a", 2),
                          helper.make_attribute("b", 3)])
nodes = [
    every,
    ordered,
    helper.make_node("Constant", [], ["c0"], name="const", value=const_value),
    helper.make_node("ConstantOfShape", ["shape"], ["cos"], name="cos", value=cos_value),
    helper.make_node("Constant", [], ["sc"], name="sparse_const", sparse_value=sparse),
    helper.make_node("If", ["cond"], ["if_out"], name="if", then_branch=then_graph, else_branch=else_graph),
]
inputs = [
    helper.make_tensor_value_info("x", TensorProto.FLOAT, [3, "N"]),
    helper.make_value_info("seq", helper.make_sequence_type_proto(
        helper.make_tensor_type_proto(TensorProto.INT64, [2]))),
    helper.make_tensor_value_info("scalar_in", TensorProto.FLOAT, []),
]
graph = helper.make_graph(nodes, "attributes", inputs,
                          [helper.make_tensor_value_info("z", TensorProto.FLOAT, None)])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("com.microsoft", 1),
                                                helper.make_opsetid("", 13)])
save(model, "attributes.onnx")

# --- sparse_init.onnx: a sparse initializer ---
sp_values = numpy_helper.from_array(np.array([7.0, 8.0, 9.0], dtype=np.float32), "sp")
sp_indices = numpy_helper.from_array(np.array([0, 2, 5], dtype=np.int32), "sp_indices")
graph = helper.make_graph([], "sparse", [], [], initializer=[
    numpy_helper.from_array(np.array([1.0], dtype=np.float32), "dense")])
graph.sparse_initializer.extend([helper.make_sparse_tensor(sp_values, sp_indices, [2, 3])])
record("sparse_init", sp_values)
record("sparse_init", sp_indices)
save(helper.make_model(graph), "sparse_init.onnx")

# --- external.onnx with weights.bin: offset and length, and no length ---
blob = rng.standard_normal(64).astype(np.float32)
with open(os.path.join(out, "weights.bin"), "wb") as f:
    f.write(blob.tobytes())


def external(name, dims, offset, length, location="weights.bin"):
    t = TensorProto()
    t.name = name
    t.data_type = TensorProto.FLOAT
    t.dims.extend(dims)
    t.data_location = TensorProto.EXTERNAL
    entries = [("location", location), ("offset", str(offset))]
    if length is not None:
        entries.append(("length", str(length)))
    for k, v in entries:
        e = t.external_data.add()
        e.key = k
        e.value = v
    return t


ext_a = external("ext_window", [4], 16, 16)
ext_b = external("ext_to_end", [60], 16, None)
graph = helper.make_graph([], "external", [], [], initializer=[ext_a, ext_b])
save(helper.make_model(graph), "external.onnx")
lines.append("external ext_window 1 4 " + " ".join(repr(float(v)) for v in blob[4:8]))
lines.append("external ext_to_end 1 60 " + " ".join(repr(float(v)) for v in blob[4:]))

graph = helper.make_graph([], "escape", [], [], initializer=[external("ext_escape", [4], 0, 16, "../weights.bin")])
save(helper.make_model(graph), "escape.onnx")

with open(os.path.join(out, "expected.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
