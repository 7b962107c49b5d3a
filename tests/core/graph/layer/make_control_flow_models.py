"""Writes small ONNX models of the control-flow and sequence operators (If,
Loop and the sequence layers, with the element-wise and shape layers inside
their bodies), the inputs to feed and the outputs that plain Python loops
give, or the status and detail text the model must be refused with.

Into the folder given as the only argument: <case>.onnx per case and
cases.txt in the block format of make_shape_models.py:
  case <name> <threads> <check>    check: values or error
  error <status> <detail>
  run
  in <index> <rank> <dims...> <count> <values...>
  out <index> <rank> <dims...> <count> <values...>
  end
plus graph.<name>.onnx models that the graph-level tests open by name.
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
blocks = []
NAMES = set()

F32 = TensorProto.FLOAT
I64 = TensorProto.INT64
I32 = TensorProto.INT32
BOOL = TensorProto.BOOL
EMPTY = "empty"  # the empty shape: rank 0 without an element


def arr(values, dtype=np.float32):
    return np.array(values, dtype=dtype)


def tensor_line(kind, index, a):
    if isinstance(a, str) and a == EMPTY:
        return "%s %d 0 0" % (kind, index)
    a = np.asarray(a)
    dims = " ".join(str(d) for d in a.shape)
    flat = a.astype(np.float32).reshape(-1)
    vals = " ".join("%.9g" % v for v in flat)
    return "%s %d %d %s %d %s" % (kind, index, a.ndim, dims, flat.size, vals)


def vi(name, elem_type, shape=None):
    return helper.make_tensor_value_info(name, elem_type, shape)


def init(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype=dtype), name)


def graph(nodes, name, inputs, outputs, inits=()):
    return helper.make_graph(nodes, name, inputs, outputs, initializer=list(inits))


def save(name, g, opset):
    imports = [] if opset is None else [helper.make_opsetid("", opset)]
    model = helper.make_model(g, opset_imports=imports)
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))


def case(name, nodes, inputs, outputs, runs=(), inits=(), opset=17, error=None, threads=1):
    """inputs: value infos of the fed graph inputs; outputs: value infos of
    the graph outputs; runs: list of (feeds in input order, expected outputs
    in output order). A refusal (status, detail) may come at load or at any
    run."""
    assert name not in NAMES, name
    NAMES.add(name)
    save(name, graph(nodes, name, inputs, outputs, inits), opset)
    lines = ["case %s %d %s" % (name, threads, "error" if error else "values")]
    if error:
        lines.append("error %d %s" % error)
    for feeds, expects in runs:
        lines.append("run")
        for i, v in enumerate(feeds):
            lines.append(tensor_line("in", i, v))
        for i, v in enumerate(expects):
            lines.append(tensor_line("out", i, v))
    lines.append("end")
    blocks.append("\n".join(lines))


def node(op, ins, outs, **attrs):
    return helper.make_node(op, ins, outs, **attrs)


# ------------------------------------------------------------------- If
# then: x + 1 (the 1 an initializer of the branch); else: x - 1.
def branch_add(out_name, operand, value, op="Add", name="b"):
    k = name + "_k"
    return graph([node(op, [operand, k], [out_name])], name, [], [vi(out_name, F32)], [init(k, [value])])


x3 = arr([1.0, -2.0, 4.5])
if_then = branch_add("t", "x", 1.0, "Add", "then")
if_else = branch_add("e", "x", 1.0, "Sub", "else")
conditions = [[0.0], [-0.0], [1.0], [-3.5], [math.nan], [math.inf], [0.0, 1.0], [1.0, 0.0]]
runs = []
for c in conditions:
    chosen = x3 + 1 if not (c[0] == 0.0) else x3 - 1
    runs.append(([arr(c), x3], [chosen]))
case("if_condition_toggles", [node("If", ["c"], ["y"], then_branch=if_then, else_branch=if_else)],
     [vi("c", BOOL, ["n"]), vi("x", F32, [3])], [vi("y", F32)], runs)

# Branches of different output shapes: then a [2, 3] value of the outer
# input, else a constant [4].
m23 = arr([[1, 2, 3], [4, 5, 6]])
then_shape = graph([node("Add", ["m", "m"], ["t"])], "then", [], [vi("t", F32)])
else_shape = graph([node("Identity", ["k4"], ["e"])], "else", [], [vi("e", F32)], [init("k4", [9, 8, 7, 6])])
case("if_branch_shapes", [node("If", ["c"], ["y"], then_branch=then_shape, else_branch=else_shape)],
     [vi("c", BOOL, [1]), vi("m", F32, [2, 3])], [vi("y", F32)],
     [([arr([1]), m23], [m23 * 2]), ([arr([0]), m23], [arr([9, 8, 7, 6])]), ([arr([1]), m23], [m23 * 2])])

# Two outputs per branch, and a second If reading the first one's output.
then2 = graph([node("Add", ["x", "x"], ["t0"]), node("Mul", ["x", "x"], ["t1"])], "then", [],
              [vi("t0", F32), vi("t1", F32)])
else2 = graph([node("Neg", ["x"], ["e0"]), node("Identity", ["x"], ["e1"])], "else", [],
              [vi("e0", F32), vi("e1", F32)])
inner_then = branch_add("u", "y0", 10.0, "Add", "inner_then")
inner_else = branch_add("v", "y1", 10.0, "Sub", "inner_else")
case("if_two_outputs_chained",
     [node("If", ["c"], ["y0", "y1"], then_branch=then2, else_branch=else2),
      node("If", ["d"], ["z"], then_branch=inner_then, else_branch=inner_else)],
     [vi("c", BOOL, [1]), vi("d", BOOL, [1]), vi("x", F32, [3])], [vi("y0", F32), vi("y1", F32), vi("z", F32)],
     [([arr([1]), arr([1]), x3], [x3 * 2, x3 * x3, x3 * 2 + 10]),
      ([arr([0]), arr([0]), x3], [-x3, x3, x3 - 10]),
      ([arr([1]), arr([0]), x3], [x3 * 2, x3 * x3, x3 * x3 - 10])])

# A branch that reads an outer value of data-dependent shape.
then_unique = graph([node("Unique", ["x"], ["t"], sorted=1)], "then", [], [vi("t", F32)])
else_ident = graph([node("Identity", ["x"], ["e"])], "else", [], [vi("e", F32)])
xu = arr([3, 1, 3, 2, 1])
case("if_unique_branch", [node("If", ["c"], ["y"], then_branch=then_unique, else_branch=else_ident)],
     [vi("c", BOOL, [1]), vi("x", F32, [5])], [vi("y", F32)],
     [([arr([1]), xu], [arr([1, 2, 3])]), ([arr([0]), xu], [xu])], opset=11)

# Refusals.
case("if_float_condition", [node("If", ["c"], ["y"], then_branch=if_then, else_branch=if_else)],
     [vi("c", F32, [1]), vi("x", F32, [3])], [vi("y", F32)], [([arr([1]), x3], [])],
     error=(-10, "Unexpected input[0] datatype. Expected is bool, but actual is float32 ."))
then_two = graph([node("Identity", ["x"], ["t0"]), node("Identity", ["x"], ["t1"])], "then", [],
                 [vi("t0", F32), vi("t1", F32)])
else_three = graph([node("Identity", ["x"], ["e0"]), node("Identity", ["x"], ["e1"]), node("Identity", ["x"], ["e2"])],
                   "else", [], [vi("e0", F32), vi("e1", F32), vi("e2", F32)])
case("if_output_count_differs", [node("If", ["c"], ["y0", "y1"], then_branch=then_two, else_branch=else_three)],
     [vi("c", BOOL, [1]), vi("x", F32, [3])], [vi("y0", F32), vi("y1", F32)], [([arr([1]), x3], [])],
     error=(-10, "Unexpected subgraph output count. then:2 else:3"))
case("if_extra_input", [node("If", ["c", "x"], ["y"], then_branch=if_then, else_branch=if_else)],
     [vi("c", BOOL, [1]), vi("x", F32, [3])], [vi("y", F32)], [([arr([1]), x3], [])],
     error=(-10, "Invalid input blob count."))
for opset in (None, 20):
    case("if_opset_%s" % opset, [node("If", ["c"], ["y"], then_branch=if_then, else_branch=if_else)],
         [vi("c", BOOL, [1]), vi("x", F32, [3])], [vi("y", F32)], opset=opset,
         error=(-10, "Supported opset is 1-19"))
case("if_missing_else", [node("If", ["c"], ["y"], then_branch=if_then)],
     [vi("c", BOOL, [1]), vi("x", F32, [3])], [vi("y", F32)], error=(-10, "Graph attribute 'else_branch' is missing."))
case("if_missing_then", [node("If", ["c"], ["y"], else_branch=if_else)],
     [vi("c", BOOL, [1]), vi("x", F32, [3])], [vi("y", F32)], error=(-10, "Graph attribute 'then_branch' is missing."))
case("if_condition_unnamed", [node("If", [""], ["y"], then_branch=if_then, else_branch=if_else)],
     [vi("x", F32, [3])], [vi("y", F32)], error=(-10, "The condition input of If is missing."))
case("if_no_inputs", [node("If", [], ["y"], then_branch=if_then, else_branch=if_else)],
     [vi("x", F32, [3])], [vi("y", F32)], error=(-10, "The condition input of If is missing."))


def graph_model(name, nodes, inputs, outputs, inits=(), opset=17):
    assert name not in NAMES, name
    NAMES.add(name)
    save("graph." + name, graph(nodes, name, inputs, outputs, inits), opset)


# Folding: a constant condition whose then branch reads a constant outer
# value, and the same when the chosen branch reads a graph input.
fold_then = branch_add("t", "k", 1.0, "Add", "then")
fold_else = branch_add("e", "x", 1.0, "Sub", "else")
fold_else_constant = branch_add("e", "k", 1.0, "Sub", "else")
graph_model("if_folded", [node("If", ["c"], ["y"], then_branch=fold_then, else_branch=fold_else_constant),
                          node("Add", ["y", "x"], ["z"])],
            [vi("x", F32, [3])], [vi("z", F32)], [init("c", [True], np.bool_), init("k", [5, 6, 7])])
graph_model("if_not_folded", [node("If", ["c"], ["y"], then_branch=fold_then, else_branch=fold_else)],
            [vi("x", F32, [3])], [vi("y", F32)], [init("c", [False], np.bool_), init("k", [5, 6, 7])])
# Both branches read x: it stands twice among the layer's inputs.
graph_model("if_reads_twice", [node("If", ["c"], ["y"], then_branch=if_then, else_branch=if_else)],
            [vi("c", BOOL, [1]), vi("x", F32, [3])], [vi("y", F32)])

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(blocks) + "\n")
