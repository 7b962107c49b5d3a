"""Writes the ONNX models of the graph builder tests into one folder.

opset_cases.txt lists one one-node model per line:
"<file> <op> <opset> <lo> <hi>", the model valid when lo <= opset <= hi.
chain.txt holds the input and the numpy result of chain.onnx, one line
each; weights.txt the values the weight models must give back.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def model(nodes, inputs, outputs, inits=(), opsets=(("", 13),), sparse=()):
    graph = helper.make_graph(list(nodes), "g", list(inputs), list(outputs), initializer=list(inits),
                              sparse_initializer=list(sparse))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets])
    m.ir_version = 8
    return m


def save(m, name):
    onnx.save(m, os.path.join(out, name))


def vi(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


X = vi("x", [2, 3])
Y = vi("y", [2, 3])

# --- operator ranges: just inside and just outside each one ---
ranges = {
    "Relu": (6, 19), "LeakyRelu": (6, 19), "Elu": (6, 19), "Tanh": (6, 19), "Sigmoid": (6, 19),
    "Selu": (6, 19), "Celu": (12, 19), "Erf": (9, 19), "HardSigmoid": (1, 19), "HardSwish": (14, 19),
    "Softplus": (1, 19), "Softsign": (1, 19), "ThresholdedRelu": (10, 19), "Clip": (6, 19), "PRelu": (6, 19),
}
# Operators that read a second blob besides x.
second_input = {"PRelu": "slope"}
cases = []
for op, (lo, hi) in ranges.items():
    for opset in sorted({lo - 1, lo, hi, hi + 1}):
        if opset < 1:
            continue
        name = "op_%s_%d.onnx" % (op, opset)
        inputs = ["x"] + ([second_input[op]] if op in second_input else [])
        graph_inputs = [X] + [vi(n, [3]) for n in inputs[1:]]
        save(model([helper.make_node(op, inputs, ["y"], name="n_" + op)], graph_inputs, [Y], opsets=(("", opset),)),
             name)
        cases.append("%s %s %d %d %d" % (name, op, opset, lo, hi))
with open(os.path.join(out, "opset_cases.txt"), "w") as f:
    f.write("\n".join(cases) + "\n")

# --- dispatch failures ---
save(model([helper.make_node("FooBar", ["x"], ["y"], name="n1")], [X], [Y]), "unknown_op.onnx")
save(model([helper.make_node("Relu", ["x"], ["y"], name="n2", domain="com.example")], [X], [Y]),
     "unknown_domain.onnx")
save(model([helper.make_node("Relu", ["x"], ["y"], name="n3")], [X], [Y], opsets=(("com.example", 1),)),
     "no_default_opset.onnx")
# The last default-domain entry wins; other domains are skipped.
save(model([], [vi("a", [1]), vi("b", [1])], [vi("y", [1]), vi("z", [1])],
           opsets=(("", 7), ("ai.onnx", 11), ("com.example", 3))), "queries.onnx")
sp_values = numpy_helper.from_array(np.array([1.0, 2.0], dtype=np.float32), "sp")
sp_indices = numpy_helper.from_array(np.array([0, 3], dtype=np.int64), "sp_i")
save(model([helper.make_node("Relu", ["x"], ["y"])], [X], [Y],
           sparse=[helper.make_sparse_tensor(sp_values, sp_indices, [4])]), "sparse_graph.onnx")

# --- a chain of activations against numpy ---
rng = np.random.default_rng(7)
x = (rng.standard_normal((2, 3, 4)) * 3).astype(np.float32)
chain = [
    helper.make_node("LeakyRelu", ["x"], ["t1"], alpha=0.1),
    helper.make_node("Sigmoid", ["t1"], ["t2"]),
    helper.make_node("Elu", ["t2"], ["t3"], alpha=0.5),
    helper.make_node("Tanh", ["t3"], ["y"]),
]
save(model(chain, [vi("x", [2, 3, 4])], [vi("y", [2, 3, 4])]), "chain.onnx")
d = x.astype(np.float64)
d = np.where(d >= 0, d, 0.1 * d)
d = 1 / (1 + np.exp(-d))
d = np.where(d >= 0, d, 0.5 * (np.exp(d) - 1))
d = np.tanh(d)
with open(os.path.join(out, "chain.txt"), "w") as f:
    f.write(" ".join(repr(float(v)) for v in x.ravel()) + "\n")
    f.write(" ".join(repr(float(v)) for v in d.ravel()) + "\n")

# --- weights: an initializer handed straight to a graph output ---
w = np.arange(1, 11, dtype=np.float32) * 0.5
relu = helper.make_node("Relu", ["x"], ["y"])
save(model([relu], [X], [Y, vi("w", [10])], inits=[numpy_helper.from_array(w, "w")]), "weight.onnx")
ext = model([relu], [X], [Y, vi("w", [10])], inits=[numpy_helper.from_array(w, "w")])
onnx.save_model(ext, os.path.join(out, "external.onnx"), save_as_external_data=True, all_tensors_to_one_file=True,
                location="external.bin", size_threshold=0)
short = numpy_helper.from_array(w[:3], "w")
del short.dims[:]
short.dims.extend([10])
save(model([relu], [X], [Y, vi("w", [10])], inits=[short]), "short_initializer.onnx")
dense = helper.make_node("Constant", [], ["s"],
                         sparse_value=helper.make_sparse_tensor(
                             numpy_helper.from_array(np.array([1.5, -2.0, 4.0], dtype=np.float32), "s_v"),
                             numpy_helper.from_array(np.array([1, 4, 5], dtype=np.int64), "s_i"), [2, 3]))
save(model([relu, dense], [X], [Y, vi("s", [2, 3])]), "sparse_constant.onnx")
bad = helper.make_node("Constant", [], ["s"],
                       sparse_value=helper.make_sparse_tensor(
                           numpy_helper.from_array(np.array([1.5, -2.0, 4.0], dtype=np.float32), "s_v"),
                           numpy_helper.from_array(np.array([1, 4], dtype=np.int64), "s_i"), [2, 3]))
save(model([relu, bad], [X], [Y, vi("s", [2, 3])]), "sparse_mismatch.onnx")
with open(os.path.join(out, "weights.txt"), "w") as f:
    f.write(" ".join(repr(float(v)) for v in w) + "\n")
    f.write(" ".join(repr(float(v)) for v in [0, 1.5, 0, 0, -2.0, 4.0]) + "\n")

# --- graphs the build refuses ---
save(model([], [X], [vi("ghost", [2, 3])]), "ghost_output.onnx")
save(model([], [X], []), "no_output.onnx")
save(model([], [], [vi("w", [10])], inits=[numpy_helper.from_array(w, "w")]), "no_input.onnx")

# --- weights of sub-graphs: each branch has its own initializer ---
def branch(name, value):
    t = numpy_helper.from_array(np.array([value], dtype=np.float32), name)
    return helper.make_graph([], name + "_g", [], [vi(name, [1])], initializer=[t])


cond = helper.make_tensor_value_info("c", TensorProto.BOOL, [])
if_node = helper.make_node("If", ["c"], ["r"], name="if1", then_branch=branch("tw", 1.0),
                           else_branch=branch("ew", 2.0))
save(model([if_node], [cond], [vi("r", [1])], inits=[numpy_helper.from_array(w, "ow")]), "if_weights.onnx")

# --- a layer reading an external initializer, against numpy ---
slope = np.array([0.5, -1.0, 2.0], dtype=np.float32)
prelu = model([helper.make_node("PRelu", ["x", "slope"], ["y"])], [X], [Y],
              inits=[numpy_helper.from_array(slope, "slope")])
onnx.save_model(prelu, os.path.join(out, "prelu_external.onnx"), save_as_external_data=True,
                all_tensors_to_one_file=True, location="prelu_external.bin", size_threshold=0)
px = np.array([[-2.0, -1.0, 3.0], [4.0, -0.5, -3.0]], dtype=np.float32)
with open(os.path.join(out, "prelu.txt"), "w") as f:
    f.write(" ".join(repr(float(v)) for v in px.ravel()) + "\n")
    f.write(" ".join(repr(float(v)) for v in np.where(px >= 0, px, px * slope).astype(np.float64).ravel()) + "\n")

# --- a body graph that reads a blob of its enclosing graph ---
save(model([helper.make_node("Relu", ["ox"], ["y"])], [], [Y]), "body.onnx")

# --- a body of three layers over a blob of its enclosing graph, against numpy ---
body_chain = [helper.make_node("Relu", ["ox"], ["t"]), helper.make_node("Sigmoid", ["t"], ["u"]),
              helper.make_node("Tanh", ["u"], ["y"])]
save(model(body_chain, [], [Y]), "body_chain.onnx")
bx = np.array([[-1.0, 2.0, -3.0], [4.0, 0.0, -0.5]], dtype=np.float64)
with open(os.path.join(out, "body_chain.txt"), "w") as f:
    f.write(" ".join(repr(float(v)) for v in bx.ravel()) + "\n")
    f.write(" ".join(repr(float(v)) for v in np.tanh(1.0 / (1.0 + np.exp(-np.maximum(bx, 0.0)))).ravel()) + "\n")
