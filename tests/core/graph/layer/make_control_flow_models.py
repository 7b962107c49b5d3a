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


# ----------------------------------------------------------------- Loop
def scalar(v, dtype=np.float32):
    return np.array(v, dtype=dtype)


# Body: a <- a + x (x read from outside), scan value a + i; the condition
# passes through.
acc_body = graph([node("Cast", ["i"], ["fi"], to=F32), node("Add", ["acc", "x"], ["a1"]),
                  node("Add", ["a1", "fi"], ["s"]), node("Identity", ["c"], ["c1"])], "body",
                 [vi("i", I64, []), vi("c", BOOL, []), vi("acc", F32, [2])],
                 [vi("c1", BOOL, []), vi("a1", F32, [2]), vi("s", F32, [2])])


def accumulate(m, a0, x, stop_after=None):
    """The ONNX Loop of acc_body (or cond_body with stop_after) in plain Python."""
    a, rows, i = a0.astype(np.float64), [], 0
    limit = math.inf if m is None else (math.inf if m > 1e15 else int(m))
    cond = True
    while i < limit and cond:
        a = a + x
        rows.append(a + i)
        if stop_after is not None:
            cond = i < stop_after
        i += 1
    return a.astype(np.float32), (np.array(rows, np.float32) if rows else EMPTY)


a0, xa = arr([1, 2]), arr([0.5, -1])
loop_inputs = [vi("M", I64, []), vi("cond", BOOL, []), vi("a0", F32, [2]), vi("x", F32, [2])]
loop_outputs = [vi("a", F32), vi("scan", F32)]
runs = []
for m in (5, 1, 0, -2, 3.7, math.nan):
    want_a, want_s = accumulate(0 if isinstance(m, float) and math.isnan(m) else m, a0, xa)
    runs.append(([scalar(m), scalar(1), a0, xa], [want_a, want_s]))
runs.append(([scalar(4), scalar(0), a0, xa], [a0, EMPTY]))
case("loop_trip_count_accumulates", [node("Loop", ["M", "cond", "a0"], ["a", "scan"], body=acc_body)],
     loop_inputs, loop_outputs, runs)

# The condition output turns false in iteration 2: three iterations run,
# whatever the trip count (2^49 is kept as a count, 2^50 means no limit, an
# absent count none).
cond_body = graph([node("Cast", ["i"], ["fi"], to=F32), node("Add", ["acc", "x"], ["a1"]),
                   node("Add", ["a1", "fi"], ["s"]), node("Less", ["fi", "two"], ["c1"])], "body",
                  [vi("i", I64, []), vi("c", BOOL, []), vi("acc", F32, [2])],
                  [vi("c1", BOOL, []), vi("a1", F32, [2]), vi("s", F32, [2])], [init("two", [2.0])])
runs = []
for m in (2.0 ** 49, 2.0 ** 50, 10, 2):
    want_a, want_s = accumulate(m, a0, xa, stop_after=2)
    runs.append(([scalar(m), scalar(1), a0, xa], [want_a, want_s]))
case("loop_condition_ends", [node("Loop", ["M", "cond", "a0"], ["a", "scan"], body=cond_body)],
     loop_inputs, loop_outputs, runs)
want_a, want_s = accumulate(None, a0, xa, stop_after=2)
case("loop_condition_without_count", [node("Loop", ["", "cond", "a0"], ["a", "scan"], body=cond_body)],
     loop_inputs[1:], loop_outputs, [([scalar(1), a0, xa], [want_a, want_s])])

# An If inside the body: the first two iterations add one, the others double.
if_in_body = graph([node("Cast", ["i"], ["fi"], to=F32), node("Less", ["fi", "two"], ["early"]),
                    node("If", ["early"], ["a1"], then_branch=branch_add("t", "acc", 1.0, "Add", "then"),
                         else_branch=branch_add("e", "acc", 2.0, "Mul", "else")),
                    node("Identity", ["c"], ["c1"])], "body",
                   [vi("i", I64, []), vi("c", BOOL, []), vi("acc", F32, [2])],
                   [vi("c1", BOOL, []), vi("a1", F32, [2])], [init("two", [2.0])])
a, rows = a0.astype(np.float64), []
for i in range(5):
    a = a + 1 if i < 2 else a * 2
case("loop_if_in_body", [node("Loop", ["M", "", "a0"], ["a"], body=if_in_body)],
     [vi("M", I64, []), vi("a0", F32, [2])], [vi("a", F32)], [([scalar(5), a0], [a.astype(np.float32)])])

# Two carried values and two scan outputs (N = 2, K = 2).
two_body = graph([node("Add", ["p", "q"], ["p1"]), node("Identity", ["p"], ["q1"]),
                  node("Identity", ["p1"], ["s0"]), node("Mul", ["p1", "q"], ["s1"]), node("Identity", ["c"], ["c1"])],
                 "body", [vi("i", I64, []), vi("c", BOOL, []), vi("p", F32, [1]), vi("q", F32, [1])],
                 [vi("c1", BOOL, []), vi("p1", F32, [1]), vi("q1", F32, [1]), vi("s0", F32, [1]), vi("s1", F32, [1])])
p, q, s0, s1 = 1.0, 0.0, [], []
for i in range(6):
    p1 = p + q
    s0.append([p1])
    s1.append([p1 * q])
    p, q = p1, p
case("loop_two_carried_two_scans",
     [node("Loop", ["M", "", "p0", "q0"], ["p_end", "q_end", "s0_all", "s1_all"], body=two_body)],
     [vi("M", I64, []), vi("p0", F32, [1]), vi("q0", F32, [1])],
     [vi("p_end", F32), vi("q_end", F32), vi("s0_all", F32), vi("s1_all", F32)],
     [([scalar(6), arr([1]), arr([0])], [arr([p]), arr([q]), arr(s0), arr(s1)])])

# A scan value with a zero-sized axis gives an empty [3, 0, 2].
zero_body = graph([node("Identity", ["c"], ["c1"]), node("Identity", ["z"], ["s"])], "body",
                  [vi("i", I64, []), vi("c", BOOL, [])], [vi("c1", BOOL, []), vi("s", F32, [0, 2])],
                  [init("z", np.zeros([0, 2]))])
case("loop_scan_zero_sized", [node("Loop", ["M", ""], ["scan"], body=zero_body), node("Shape", ["scan"], ["shape"])],
     [vi("M", I64, [])], [vi("shape", I64)], [([scalar(3)], [arr([3, 0, 2])])])

# Refusals.
case("loop_one_input", [node("Loop", ["M"], ["a"], body=acc_body)], [vi("M", I64, [])], [vi("a", F32)],
     error=(-10, "Number of input must be 2 or more."))
three_body = graph([node("Identity", ["c"], ["c1"]), node("Identity", ["a_in"], ["a1"]),
                    node("Identity", ["b_in"], ["b1"]), node("Identity", ["d_in"], ["d1"])], "body",
                   [vi("i", I64, []), vi("c", BOOL, []), vi("a_in", F32, [1]), vi("b_in", F32, [1]),
                    vi("d_in", F32, [1])],
                   [vi("c1", BOOL, []), vi("a1", F32, [1]), vi("b1", F32, [1]), vi("d1", F32, [1])])
case("loop_too_few_inputs", [node("Loop", ["M", "cond", "a0", "b0"], ["a", "b", "d"], body=three_body)],
     [vi("M", I64, []), vi("cond", BOOL, []), vi("a0", F32, [1]), vi("b0", F32, [1])],
     [vi("a", F32), vi("b", F32), vi("d", F32)], error=(-10, "Invalid input blob count. Expected 5 or more blobs."))
case("loop_int32_trip_count", [node("Loop", ["M", "cond", "a0"], ["a", "scan"], body=acc_body)],
     [vi("M", I32, []), vi("cond", BOOL, []), vi("a0", F32, [2]), vi("x", F32, [2])], loop_outputs,
     error=(-10, "Unexpected input[0] datatype. Expected is int64 but actual is int32 ."))
case("loop_float_condition", [node("Loop", ["M", "cond", "a0"], ["a", "scan"], body=acc_body)],
     [vi("M", I64, []), vi("cond", F32, []), vi("a0", F32, [2]), vi("x", F32, [2])], loop_outputs,
     error=(-10, "Unexpected input[1] datatype. Expected is bool, but actual is float32 ."))
case("loop_opset_20", [node("Loop", ["M", "cond", "a0"], ["a", "scan"], body=acc_body)], loop_inputs, loop_outputs,
     opset=20, error=(-10, "Supported opset is 1-19"))
case("loop_missing_body", [node("Loop", ["M", "cond", "a0"], ["a", "scan"])], loop_inputs, loop_outputs,
     error=(-10, "Graph attribute 'body' is missing."))
case("loop_carried_unnamed", [node("Loop", ["M", "cond", ""], ["a", "scan"], body=acc_body)],
     [vi("M", I64, []), vi("cond", BOOL, []), vi("x", F32, [2])], loop_outputs,
     error=(-10, "Loop-carried input[2] is missing."))
bare_body = graph([node("Identity", ["c"], ["c1"])], "body", [vi("c", BOOL, [])], [vi("c1", BOOL, [])])
case("loop_body_one_input", [node("Loop", ["M", "cond"], ["a"], body=bare_body)],
     [vi("M", I64, []), vi("cond", BOOL, [])], [vi("a", F32)], error=(-10, "Invalid loop graph input count."))
wide_body = graph([node("Identity", ["c"], ["c1"])], "body",
                  [vi("i", I64, []), vi("c", BOOL, []), vi("a_in", F32, [1]), vi("b_in", F32, [1])],
                  [vi("c1", BOOL, [])])
case("loop_body_too_few_outputs", [node("Loop", ["M", "cond", "a0", "b0"], ["a"], body=wide_body)],
     [vi("M", I64, []), vi("cond", BOOL, []), vi("a0", F32, [1]), vi("b0", F32, [1])], [vi("a", F32)],
     error=(-10, "Invalid loop graph output count."))
# The carried value gains an axis in the body.
rank_body = graph([node("Unsqueeze", ["a_in", "ax"], ["a1"]), node("Identity", ["c"], ["c1"])], "body",
                  [vi("i", I64, []), vi("c", BOOL, []), vi("a_in", F32, [2])],
                  [vi("c1", BOOL, []), vi("a1", F32, [1, 2])], [init("ax", [0], np.int64)])
case("loop_carried_rank_changes", [node("Loop", ["M", "", "a0"], ["a"], body=rank_body)],
     [vi("M", I64, []), vi("a0", F32, [2])], [vi("a", F32)], [([scalar(2), arr([1, 2])], [])],
     error=(-10, "Mismatch input and output dimension of loop graph."))
# The scan value grows by one element per iteration: refused, nothing written.
grow_body = graph([node("Add", ["i", "one"], ["end"]), node("Slice", ["x", "zero", "end"], ["s"]),
                   node("Identity", ["c"], ["c1"])], "body", [vi("i", I64, []), vi("c", BOOL, [])],
                  [vi("c1", BOOL, []), vi("s", F32)], [init("one", [1], np.int64), init("zero", [0], np.int64)])
case("loop_scan_shape_changes", [node("Loop", ["M", ""], ["scan"], body=grow_body)],
     [vi("M", I64, []), vi("x", F32, [4])], [vi("scan", F32)], [([scalar(3), arr([1, 2, 3, 4])], [])],
     error=(-10, "Shape of scan output scan changed between iterations."))


# ------------------------------------------------------------ sequences
def onnx_insert(lst, t, p=None):
    n = len(lst)
    p = n if p is None else int(p)  # int() truncates toward zero
    p = p + n if p < 0 else p
    return lst[:p] + [t] + lst[p:]


def onnx_erase(lst, p=None):
    n = len(lst)
    p = n - 1 if p is None else int(p)
    p = p + n if p < 0 else p
    return lst[:p] + lst[p + 1:]


def onnx_at(lst, p):
    p = int(p)
    return lst[p + len(lst) if p < 0 else p]


def I(name, value):
    return init(name, value, np.int64)


A, B, C = arr([1, 2]), arr([3, 4, 5]), arr([[6, 7]])
lst = onnx_insert([], A, 0)
lst = onnx_insert(lst, B, -1)
lst = onnx_insert(lst, C, 2)
after_erase = onnx_erase(lst, 0)
case("sequence_insert_erase_chain",
     [node("SequenceEmpty", [], ["e"]), node("SequenceInsert", ["e", "A", "p0"], ["s1"]),
      node("SequenceInsert", ["s1", "B", "pm1"], ["s2"]), node("SequenceInsert", ["s2", "C", "p2"], ["s3"]),
      node("SequenceAt", ["s3", "p0"], ["first"]), node("SequenceErase", ["s3", "p0"], ["s4"]),
      node("SequenceAt", ["s4", "pm1"], ["last"]), node("SequenceLength", ["s4"], ["n"]),
      node("SequenceErase", ["s4"], ["s5"]), node("SequenceLength", ["s5"], ["n5"]),
      node("SequenceInsert", ["s5", "B"], ["s6"]), node("SequenceAt", ["s6", "pm1"], ["appended"])],
     [vi("A", F32, [2]), vi("B", F32, [3]), vi("C", F32, [1, 2])],
     [vi("first", F32), vi("last", F32), vi("n", I64), vi("n5", I64), vi("appended", F32)],
     [([A, B, C], [onnx_at(lst, 0), onnx_at(after_erase, -1), np.int64(len(after_erase)),
                   np.int64(len(after_erase) - 1), B])],
     inits=[I("p0", 0), I("pm1", -1), I("p2", 2)])

# SequenceConstruct of [2, 3], [4] and a scalar; positions fed per run.
S0, S1, S2 = arr([[1, 2, 3], [4, 5, 6]]), arr([7, 8, 9, 10]), scalar(11)
elements = [S0, S1, S2]
runs = [([S0, S1, S2, scalar(p)], [onnx_at(elements, p), np.int64(3)])
        for p in (0, 1, 2, -1, -3, 1.9, -0.5, -1.5)]
construct_nodes = [node("SequenceConstruct", ["a", "b", "c"], ["s"]), node("SequenceAt", ["s", "p"], ["y"]),
                   node("SequenceLength", ["s"], ["n"])]
construct_inputs = [vi("a", F32, [2, 3]), vi("b", F32, [4]), vi("c", F32, []), vi("p", I64, [])]
case("sequence_construct_at", construct_nodes, construct_inputs, [vi("y", F32), vi("n", I64)], runs)
for tag, p, text in (("past_end", 3, "position 3 is not in range(-3..2)."),
                     ("before_start", -4, "position -4 is not in range(-3..2).")):
    case("sequence_at_" + tag, construct_nodes, construct_inputs, [vi("y", F32), vi("n", I64)],
         [([S0, S1, S2, scalar(p)], [])], error=(-10, text))
case("sequence_insert_past_end", [node("SequenceConstruct", ["a", "b"], ["s"]),
                                  node("SequenceInsert", ["s", "b", "p"], ["t"]), node("SequenceLength", ["t"], ["n"])],
     [vi("a", F32, [2]), vi("b", F32, [2])], [vi("n", I64)], [([A[:2], A[:2]], [])], inits=[I("p", 3)],
     error=(-10, "position 3 is not in range(-2..2)."))
case("sequence_erase_of_empty", [node("SequenceEmpty", [], ["e"]), node("SequenceErase", ["e"], ["s"]),
                                 node("SequenceLength", ["s"], ["n"])], [], [vi("n", I64)],
     error=(-10, "position -1 is not in range(0..-1)."))
case("sequence_erase_empty_position", [node("SequenceConstruct", ["a"], ["s"]), node("SequenceErase", ["s", "p"], ["t"]),
                                       node("SequenceLength", ["t"], ["n"])],
     [vi("a", F32, [2]), vi("p", I64, [0])], [vi("n", I64)], [([A, np.zeros([0], np.float32)], [])],
     error=(-10, "position tensor p holds no element."))
case("sequence_mixed_types", [node("SequenceConstruct", ["a", "k"], ["s"]), node("SequenceLength", ["s"], ["n"])],
     [vi("a", F32, [2])], [vi("n", I64)], [([A], [])], inits=[I("k", [1, 2])],
     error=(-128, "Blob(s): Blobs in sequence must have same datatype."))
case("sequence_empty_int64", [node("SequenceEmpty", [], ["e"], dtype=I64), node("SequenceInsert", ["e", "k"], ["s"]),
                              node("SequenceAt", ["s", "p"], ["y"])], [vi("k", I64, [2])], [vi("y", I64)],
     [([arr([5, 6])], [arr([5, 6])])], inits=[I("p", 0)])
case("sequence_empty_default_float", [node("SequenceEmpty", [], ["e"]), node("SequenceInsert", ["e", "k"], ["s"]),
                                      node("SequenceAt", ["s", "p"], ["y"])], [vi("k", I64, [2])], [vi("y", I64)],
     [([arr([5, 6])], [])], inits=[I("p", 0)], error=(-128, "Blob(s): Blobs in sequence must have same datatype."))
case("sequence_empty_unknown_attribute", [node("SequenceEmpty", [], ["e"], shape=[2]),
                                          node("SequenceLength", ["e"], ["n"])], [], [vi("n", I64)],
     error=(-10, "Unknown attribute 'shape' is found."))
case("sequence_construct_no_inputs", [node("SequenceConstruct", [], ["s"]), node("SequenceLength", ["s"], ["n"])],
     [], [vi("n", I64)], error=(-10, "Expected 1 output blob, but 1 blobs specified."))
case("sequence_construct_unnamed_input", [node("SequenceConstruct", ["a", ""], ["s"]),
                                          node("SequenceLength", ["s"], ["n"])],
     [vi("a", F32, [2])], [vi("n", I64)], error=(-10, "Expected 1 output blob, but 1 blobs specified."))
case("sequence_length_unnamed_input", [node("SequenceLength", [""], ["n"])], [], [vi("n", I64)], [([], [])],
     error=(-10, "Expected 1 input and 1 output blobs, but 0 input and 1 output blobs specified."))
case("sequence_length_two_inputs", [node("SequenceEmpty", [], ["e"]), node("SequenceLength", ["e", "e"], ["n"])],
     [], [vi("n", I64)], error=(-10, "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs specified."))
case("sequence_length_of_tensor", [node("SequenceLength", ["a"], ["n"])], [vi("a", F32, [2])], [vi("n", I64)],
     [([A], [])], error=(-10, "input blob type shoud be sequence"))
case("sequence_at_one_input", [node("SequenceConstruct", ["a"], ["s"]), node("SequenceAt", ["s"], ["y"])],
     [vi("a", F32, [2])], [vi("y", F32)],
     error=(-10, "Expected 2 input and 1output blobs, but 1 input and 1 output blobs specified."))
case("sequence_at_unnamed_position", [node("SequenceConstruct", ["a"], ["s"]), node("SequenceAt", ["s", ""], ["y"])],
     [vi("a", F32, [2])], [vi("y", F32)],
     error=(-10, "Expected 2 input and 1output blobs, but 1 input and 1 output blobs specified."))
for opset in (10, 20):
    case("sequence_empty_opset_%d" % opset, [node("SequenceEmpty", [], ["e"]), node("SequenceLength", ["e"], ["n"])],
         [], [vi("n", I64)], opset=opset, error=(-10, "Supported opset is 11-19"))
# Insert T into A, B and erase from A, B, C at positions fed per run; each
# result read back whole by ConcatFromSequence.
PA, PB, PC, PT = arr([1]), arr([2]), arr([3]), arr([9])
runs = [([PA, PB, PT, scalar(p)], [np.concatenate(onnx_insert([PA, PB], PT, p))]) for p in (0, -1, 2, -2, 1)]
case("sequence_insert_positions", [node("SequenceConstruct", ["a", "b"], ["s"]),
                                   node("SequenceInsert", ["s", "t", "p"], ["u"]),
                                   node("ConcatFromSequence", ["u"], ["y"], axis=0)],
     [vi("a", F32, [1]), vi("b", F32, [1]), vi("t", F32, [1]), vi("p", I64, [])], [vi("y", F32)], runs)
runs = [([PA, PB, PC, scalar(p)], [np.concatenate(onnx_erase([PA, PB, PC], p))]) for p in (0, 1, -1, -3, 2)]
case("sequence_erase_positions", [node("SequenceConstruct", ["a", "b", "c"], ["s"]),
                                  node("SequenceErase", ["s", "p"], ["u"]),
                                  node("ConcatFromSequence", ["u"], ["y"], axis=0)],
     [vi("a", F32, [1]), vi("b", F32, [1]), vi("c", F32, [1]), vi("p", I64, [])], [vi("y", F32)], runs)
# A first input that is an empty tensor stands for an empty sequence.
case("sequence_insert_into_none", [node("SequenceInsert", ["none", "t"], ["u"]), node("SequenceLength", ["u"], ["n"]),
                                   node("SequenceAt", ["u", "p"], ["y"])],
     [vi("t", F32, [2])], [vi("n", I64), vi("y", F32)], [([A], [np.int64(1), A])],
     inits=[init("none", np.zeros([0])), I("p", 0)])
case("split_to_sequence_scalar_input", [node("SplitToSequence", ["x"], ["Y"]), node("SequenceLength", ["Y"], ["n"])],
     [vi("x", F32, [])], [vi("n", I64)], error=(-10, "axis 0 is not in range(0..-1)."))
# An If whose branches give sequences.
then_seq = graph([node("SequenceConstruct", ["x", "x"], ["t"])], "then", [], [helper.make_tensor_sequence_value_info(
    "t", F32, None)])
else_seq = graph([node("SequenceEmpty", [], ["e"])], "else", [], [helper.make_tensor_sequence_value_info("e", F32, None)])
case("if_sequence_branches", [node("If", ["c"], ["s"], then_branch=then_seq, else_branch=else_seq),
                              node("SequenceLength", ["s"], ["n"])],
     [vi("c", BOOL, [1]), vi("x", F32, [3])], [vi("n", I64)],
     [([arr([1]), x3], [np.int64(2)]), ([arr([0]), x3], [np.int64(0)])])

# SplitToSequence of a (2, 6) input, read back by SequenceAt, SequenceLength
# and ConcatFromSequence.
X26 = np.arange(12, dtype=np.float32).reshape(2, 6) + 1


def split_case(name, pieces, split=None, split_fed=False, **attrs):
    ins = ["x"] if split is None else ["x", "split"]
    nodes = [node("SplitToSequence", ins, ["Y"], **attrs), node("SequenceLength", ["Y"], ["n"])]
    outs = [vi("n", I64)]
    want = [np.int64(len(pieces))]
    for k in range(len(pieces)):
        nodes.append(node("SequenceAt", ["Y", "k%d" % k], ["y%d" % k]))
        outs.append(vi("y%d" % k, F32))
        want.append(pieces[k])
    inits = [I("k%d" % k, k) for k in range(len(pieces))]
    inputs = [vi("x", F32, [2, 6])]
    feeds = [X26]
    if split is not None:
        if split_fed:
            inputs.append(vi("split", I64, list(np.asarray(split).shape)))
            feeds.append(np.asarray(split, np.float32))
        else:
            inits.append(I("split", split))
    case(name, nodes, inputs, outs, [(feeds, want)], inits=inits)


split_case("split_to_sequence_default", [X26[:, k:k + 1] for k in range(6)], axis=1)
split_case("split_to_sequence_keepdims_0", [X26[:, k] for k in range(6)], axis=1, keepdims=0)
split_case("split_to_sequence_axis_m1", [X26[:, k:k + 1] for k in range(6)], axis=-1)
split_case("split_to_sequence_scalar_4", [X26[:, :4], X26[:, 4:]], split=4, axis=1)
split_case("split_to_sequence_one_element_4", [X26[:, :4], X26[:, 4:]], split=[4], axis=1)
split_case("split_to_sequence_1_2_3", [X26[:, :1], X26[:, 1:3], X26[:, 3:]], split=[1, 2, 3], axis=1)
split_case("split_to_sequence_1_2", [X26[:, :1], X26[:, 1:3]], split=[1, 2], axis=1)
split_case("split_to_sequence_truncated_lengths", [X26[:, :2], X26[:, 2:5]], split=[2.9, 3.0], split_fed=True,
           axis=1)
split_case("split_to_sequence_rows", [X26[:1], X26[1:]], axis=0)
case("split_to_sequence_round_trip",
     [node("SplitToSequence", ["x", "split"], ["Y"], axis=1), node("ConcatFromSequence", ["Y"], ["z"], axis=1)],
     [vi("x", F32, [2, 6])], [vi("z", F32)], [([X26], [X26])], inits=[I("split", [2, 1, 3])])
case("split_to_sequence_zero_length_axis",
     [node("SplitToSequence", ["x"], ["Y"], axis=1), node("SequenceLength", ["Y"], ["n"])],
     [vi("x", F32, [2, 0])], [vi("n", I64)], [([np.zeros([2, 0], np.float32)], [np.int64(0)])])
for tag, split, text in (("split_0", 0, "Split length 0 is less than 1."),
                         ("split_negative", [3, -1], "Split length -1 is negative."),
                         ("split_beyond_axis", [4, 3], "Split lengths add up to more than the axis length 6.")):
    case("split_to_sequence_" + tag,
         [node("SplitToSequence", ["x", "split"], ["Y"], axis=1), node("SequenceLength", ["Y"], ["n"])],
         [vi("x", F32, [2, 6])], [vi("n", I64)], inits=[I("split", split)], error=(-10, text))
case("split_to_sequence_axis_2", [node("SplitToSequence", ["x"], ["Y"], axis=2), node("SequenceLength", ["Y"], ["n"])],
     [vi("x", F32, [2, 6])], [vi("n", I64)], error=(-10, "axis 2 is not in range(-2..1)."))
case("split_to_sequence_unnamed_input", [node("SplitToSequence", [""], ["Y"]), node("SequenceLength", ["Y"], ["n"])],
     [], [vi("n", I64)], error=(-10, "Expected 1-2 input blobs, but 0 blobs specified."))
case("split_to_sequence_opset_10", [node("SplitToSequence", ["x"], ["Y"]), node("SequenceLength", ["Y"], ["n"])],
     [vi("x", F32, [2, 6])], [vi("n", I64)], opset=10, error=(-10, "Supported opset is 11-19"))

# A loop-carried sequence made outside, grown by SequenceInsert in the body.
seq_vi = helper.make_tensor_sequence_value_info
grow_seq_body = graph([node("Cast", ["i"], ["fi"], to=F32), node("Add", ["fi", "x"], ["t"]),
                       node("SequenceInsert", ["seq_in", "t"], ["seq_out"]), node("Identity", ["c"], ["c1"])],
                      "body", [vi("i", I64, []), vi("c", BOOL, []), seq_vi("seq_in", F32, None)],
                      [vi("c1", BOOL, []), seq_vi("seq_out", F32, None)])
runs = []
for m in (4, 1, 0):
    items = [arr([-1, -1])] + [xa + i for i in range(m)]
    runs.append(([scalar(m), xa], [np.int64(len(items)), items[-1], items[0]]))
case("loop_carried_sequence",
     [node("SequenceConstruct", ["start"], ["s0"]), node("Loop", ["M", "", "s0"], ["s"], body=grow_seq_body),
      node("SequenceLength", ["s"], ["n"]), node("SequenceAt", ["s", "last"], ["y"]),
      node("SequenceAt", ["s", "first"], ["y0"])],
     [vi("M", I64, []), vi("x", F32, [2])], [vi("n", I64), vi("y", F32), vi("y0", F32)], runs,
     inits=[init("start", [-1, -1]), I("last", -1), I("first", 0)])
scan_seq_body = graph([node("SequenceEmpty", [], ["e"]), node("Identity", ["c"], ["c1"])], "body",
                      [vi("i", I64, []), vi("c", BOOL, [])], [vi("c1", BOOL, []), seq_vi("e", F32, None)])
case("loop_scan_sequence", [node("Loop", ["M", ""], ["scan"], body=scan_seq_body),
                            node("ConcatFromSequence", ["scan"], ["y"], axis=0)],
     [vi("M", I64, [])], [vi("y", F32)], [([scalar(2)], [])], error=(-7, "Scan output is sequence."))
tensor_out_body = graph([node("Identity", ["x"], ["t"]), node("Identity", ["c"], ["c1"])], "body",
                        [vi("i", I64, []), vi("c", BOOL, []), seq_vi("seq_in", F32, None)],
                        [vi("c1", BOOL, []), vi("t", F32, [2])])
case("loop_sequence_becomes_tensor",
     [node("SequenceEmpty", [], ["s0"]), node("Loop", ["M", "", "s0"], ["s"], body=tensor_out_body)],
     [vi("M", I64, []), vi("x", F32, [2])], [vi("s", F32)], error=(-10, "Unexpected sequence or non-sequence blob."))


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
# Partial folding: a constant count and constant initial values, and an
# outer graph input read only by the scan value.
fold_body = graph([node("Add", ["acc", "one"], ["a1"]), node("Add", ["a1", "x"], ["s"]),
                   node("Identity", ["c"], ["c1"])], "body",
                  [vi("i", I64, []), vi("c", BOOL, []), vi("acc", F32, [2, 3])],
                  [vi("c1", BOOL, []), vi("a1", F32, [2, 3]), vi("s", F32, [2, 3])], [init("one", [1.0])])
for m in (5, 0):
    graph_model("loop_partial_fold_%d" % m, [node("Loop", ["M", "", "a0"], ["a", "scan"], body=fold_body)],
                [vi("x", F32, [2, 3])], [vi("a", F32), vi("scan", F32)],
                [init("M", [m], np.int64), init("a0", np.zeros([2, 3]))])

# A carried sequence of one element, grown once per iteration.
graph_model("loop_sequence_names",
            [node("SequenceConstruct", ["start"], ["s0"]), node("Loop", ["M", "", "s0"], ["s"], body=grow_seq_body),
             node("SequenceLength", ["s"], ["n"])],
            [vi("M", I64, []), vi("x", F32, [2])], [vi("n", I64)], [init("start", [-1, -1])])
# The scan value is the int64 iteration number.
count_body = graph([node("Identity", ["i"], ["s"]), node("Identity", ["c"], ["c1"])], "body",
                   [vi("i", I64, []), vi("c", BOOL, [])], [vi("c1", BOOL, []), vi("s", I64, [])])
graph_model("loop_count_scan", [node("Loop", ["M", ""], ["scan"], body=count_body)], [vi("M", I64, [])],
            [vi("scan", I64)])
graph_model("split_to_sequence_names", [node("SplitToSequence", ["x"], ["Y"], axis=1),
                                        node("SequenceLength", ["Y"], ["n"])],
            [vi("x", F32, [2, 3])], [vi("n", I64)])

# Both branches read x: it stands twice among the layer's inputs.
graph_model("if_reads_twice", [node("If", ["c"], ["y"], then_branch=if_then, else_branch=if_else)],
            [vi("c", BOOL, [1]), vi("x", F32, [3])], [vi("y", F32)])

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(blocks) + "\n")
