#!/usr/bin/python3
"""Writes one-node ONNX models of the indexing, selection and generator layers
with the inputs to feed and the reference outputs (numpy's take,
take_along_axis, where, nonzero, tril/triu, unique and arange, the reference
functions of onnx's backend test cases for GatherND, ScatterND and
ScatterElements, and a minimal-standard and polar-method stream written out
in float32 for the random layers) into <folder>/cases.txt, and the robustness
table into <folder>/robust/cases.txt: cases that must be refused with a
negative status, and cases whose every output must be written exactly
(run with the unit tests under the sanitizers). The format is that of
make_pooling_models.py; a case checked "refused" wants any negative status,
one checked "in_place" is built with buffer reuse and in-place computing on
(the graph then lets a layer write into its input's storage), one checked
"copy" without."""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from onnx.backend.test.case.node.gathernd import gather_nd_impl
from onnx.backend.test.case.node.scatterelements import scatter_elements
from onnx.backend.test.case.node.scatternd import scatter_nd_impl

F32, I64, I32, BOOL = TensorProto.FLOAT, TensorProto.INT64, TensorProto.INT32, TensorProto.BOOL
NP = {F32: np.float32, I64: np.int64, I32: np.int32, BOOL: np.bool_}
rng = np.random.default_rng(32)


def tensor_line(kind, index, a):
    a = np.asarray(a)
    dims = " ".join(str(d) for d in a.shape)
    flat = a.astype(np.float64).reshape(-1)
    return "%s %d %d %s %d %s" % (kind, index, a.ndim, dims, flat.size, " ".join("%.9g" % v for v in flat))


class Folder:
    def __init__(self, path):
        self.path, self.blocks, self.names = path, [], set()
        os.makedirs(path, exist_ok=True)

    def case(self, name, op, inputs, expects, attrs=None, opset=16, threads=1, check="values", outputs=("y",),
             tolerance=0.0, runs=None, error=None, before=None):
        """inputs: (name, type, value, constant); a fed value may hold
        non-integer floats for an integer input, as the CPU copy can.
        outputs: the node's output names, empty for a left-out optional
        output; the named ones are the graph's outputs in order. runs: a
        list of (fed values, expected outputs), one per inference, in place
        of the single run of inputs and expects. before: a Relu from input 0
        to blob "a", which the node then reads in its place."""
        assert name not in self.names, name
        self.names.add(name)
        graph_inputs, inits, fed = [], [], []
        for iname, itype, value, constant in inputs:
            if constant:
                inits.append(numpy_helper.from_array(np.asarray(value, dtype=NP[itype]), iname))
            else:
                value = np.asarray(value, dtype=np.float64)
                graph_inputs.append(helper.make_tensor_value_info(iname, itype, list(value.shape)))
                fed.append(value)
        # A graph needs an input: nodes without fed inputs get one they ignore.
        unused = not graph_inputs
        if unused:
            graph_inputs.append(helper.make_tensor_value_info("unused", F32, [1]))
        names = [i[0] for i in inputs]
        nodes = []
        if before:
            nodes.append(helper.make_node("Relu", [names[0]], ["a"], name="r"))
            names[0] = "a"
        nodes.append(helper.make_node(op, names, list(outputs), name="n", **(attrs or {})))
        graph = helper.make_graph(nodes, name, graph_inputs,
                                  [helper.make_tensor_value_info(o, F32, None) for o in outputs if o],
                                  initializer=inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        model.ir_version = 8
        onnx.save(model, os.path.join(self.path, name + ".onnx"))
        if error is not None:
            check = "error"
        lines = ["case %s %d %s %g" % (name, threads, check, tolerance)]
        if error is not None:
            lines.append("error %d %s" % error)
        kind = "out" if tolerance > 0 else "exact"
        for values, wants in runs if runs is not None else [(fed, expects)]:
            lines.append("run")
            lines += [tensor_line("in", i, v) for i, v in enumerate([np.zeros([1])] if unused else values)]
            lines += [tensor_line(kind, i, v) for i, v in enumerate(wants)]
        lines.append("end")
        self.blocks.append("\n".join(lines))

    def finish(self):
        with open(os.path.join(self.path, "cases.txt"), "w") as f:
            f.write("\n".join(self.blocks) + "\n")


def data(shape, dtype=np.float32):
    if dtype == np.float32:
        return rng.standard_normal(shape).astype(np.float32)
    return rng.integers(-2 ** 23, 2 ** 23, size=shape).astype(dtype)


def take(x, idx, axis):
    """Gather's rule: truncate, then (t + d) mod d, so d and d + 1 wrap."""
    d = x.shape[axis]
    t = np.trunc(np.asarray(idx, dtype=np.float64)).astype(np.int64)
    return np.take(x, (t + d) % d, axis=axis)


out = Folder(sys.argv[1])
robust = Folder(os.path.join(sys.argv[1], "robust"))

# --- Gather, against numpy's take ---
x = data([3, 4])
for tag, idx, axis in (("rows", [0, 2], 0), ("negative", [-1, -3, 1], 0), ("wrap_d", [4, 5], 1),
                       ("last_axis", [[3, 0], [1, -4]], -1), ("2d_indices", [[0, 1], [2, 0]], 0)):
    out.case("gather_" + tag, "Gather", [("x", F32, x, False), ("i", I64, idx, True)], [take(x, idx, axis)],
             {"axis": axis})
# Float values in the index copy: 1.9 and -0.5 select 1 and 0.
out.case("gather_float_indices", "Gather", [("x", F32, x, False), ("i", I64, [1.9, -0.5], False)],
         [take(x, [1, 0], 0)], {"axis": 0})
out.case("gather_scalar_index", "Gather", [("x", F32, x, False), ("i", I64, np.array(1), True)],
         [take(x, np.array(1), 1)], {"axis": -1})
out.case("gather_empty_indices", "Gather", [("x", F32, x, False), ("i", I64, np.zeros([0], np.int64), True)],
         [np.zeros([0, 4], np.float32)], {"axis": 0})
for dtype, onnx_type in ((np.int64, I64), (np.int32, I32)):
    xi = data([4, 3], dtype)
    out.case("gather_%s_data" % np.dtype(dtype).name, "Gather", [("x", onnx_type, xi, False),
                                                               ("i", I32, [3, 0, 3], True)],
             [take(xi, [3, 0, 3], 0)], {"axis": 0})
big = data([40, 300])
bi = rng.integers(-40, 40, size=[37])
for threads in (1, 8):
    out.case("gather_split_t%d" % threads, "Gather", [("x", F32, big, False), ("i", I64, bi, True)],
             [take(big, bi, 0)], {"axis": 0}, threads=threads)

# --- GatherElements, against take_along_axis ---
x3 = data([2, 3, 4])
for tag, shape, axis in (("axis0", [2, 3, 4], 0), ("axis1_narrow", [2, 2, 4], 1), ("axis_last", [1, 3, 2], -1)):
    d = x3.shape[axis]
    idx = rng.integers(-d, d, size=shape)
    out.case("gather_elements_" + tag, "GatherElements", [("x", F32, x3, False), ("i", I64, idx, True)],
             [np.take_along_axis(x3[tuple(slice(0, s) if a != (axis % 3) else slice(None)
                                          for a, s in enumerate(shape))], idx % d, axis)], {"axis": axis})

# --- GatherND, against onnx's reference ---
x4 = data([2, 3, 4, 2])
for tag, idx, b in (("elements", [[0, 2, 3, 1], [1, -1, 0, 0]], 0), ("slices", [[1, 2], [0, -3]], 0),
                    ("rows", [[[1]], [[0]]], 0), ("batch1", [[2, 1], [0, 3]], 1), ("batch2", [[[3], [0], [1]],
                                                                                        [[2], [2], [0]]], 2)):
    idx = np.array(idx, np.int64)
    want = gather_nd_impl(x4, np.where(idx < 0, idx + np.array(x4.shape[b:b + idx.shape[-1]]), idx), b)
    out.case("gather_nd_" + tag, "GatherND", [("x", F32, x4, False), ("i", I64, idx, True)], [want],
             {"batch_dims": b})

# --- ScatterElements and ScatterND, duplicates applied in ascending order ---
xs = data([3, 4])
dup = np.array([[1, 1, 0, 1], [1, 2, 2, 0]], np.int64)
upd = data([2, 4])
for reduction in ("none", "add", "mul"):
    attrs = {"axis": 0} if reduction == "none" else {"axis": 0, "reduction": reduction}
    for threads in (1, 8):
        out.case("scatter_elements_%s_t%d" % (reduction, threads), "ScatterElements",
                 [("x", F32, xs, False), ("i", I64, dup, True), ("u", F32, upd, True)],
                 [scatter_elements(xs, dup, upd, 0, reduction)], attrs, threads=threads)
nd_idx = np.array([[2], [0], [2]], np.int64)
nd_upd = data([3, 4])
for reduction in ("none", "add", "mul"):
    attrs = {} if reduction == "none" else {"reduction": reduction}
    out.case("scatter_nd_rows_" + reduction, "ScatterND",
             [("x", F32, xs, False), ("i", I64, nd_idx, True), ("u", F32, nd_upd, True)],
             [scatter_nd_impl(xs, nd_idx, nd_upd, reduction)], attrs)
el_idx = np.array([[0, 3], [2, 1], [0, 3]], np.int64)
el_upd = data([3])
want = xs.copy()
for t, u in zip(el_idx, el_upd):
    want[tuple(t)] += u
out.case("scatter_nd_elements_add", "ScatterND",
         [("x", F32, xs, False), ("i", I64, el_idx, True), ("u", F32, el_upd, True)], [want], {"reduction": "add"})

# --- the robustness table: each refused, nothing read or written outside ---
x = data([3, 4])
refusals = [
    ("gather_below_minus_d", "Gather", [("x", F32, x, False), ("i", I64, [-4], True)], {"axis": 0}),
    ("gather_index_3e9", "Gather", [("x", F32, x, False), ("i", I64, [3e9], False)], {"axis": 0}),
    ("gather_index_nan", "Gather", [("x", F32, x, False), ("i", I64, [float("nan")], False)], {"axis": 0}),
    ("gather_elements_wider", "GatherElements", [("x", F32, x, False), ("i", I64, np.zeros([3, 5], np.int64), True)],
     {"axis": 0}),
    ("gather_elements_axis2_rank2", "GatherElements", [("x", F32, x, False), ("i", I64, np.zeros([3, 4], np.int64),
                                                                              True)], {"axis": 2}),
    ("gather_nd_past_rank", "GatherND", [("x", F32, x, False), ("i", I64, [[0, 1, 2]], True)], {}),
    ("gather_nd_index_nan", "GatherND", [("x", F32, x, False), ("i", I64, [[float("nan"), 0]], False)], {}),
    ("scatter_elements_10_on_3", "ScatterElements",
     [("x", F32, x, False), ("i", I64, [[10, 0, 0, 0]], True), ("u", F32, np.ones([1, 4], np.float32), True)],
     {"axis": 0}),
    ("scatter_elements_index_3e9", "ScatterElements",
     [("x", F32, x, False), ("i", I64, [[3e9, 0, 0, 0]], False), ("u", F32, np.ones([1, 4], np.float32), True)],
     {"axis": 0}),
    ("scatter_nd_tuple_5_on_4", "ScatterND",
     [("x", F32, np.zeros([4], np.float32), False), ("i", I64, [[5]], True), ("u", F32, [1.0], True)], {}),
    ("onehot_depth_minus_1", "OneHot",
     [("i", I64, [0, 1], True), ("depth", I64, [-1], True), ("v", F32, [0.0, 1.0], True)], {}),
]
for name, op, inputs, attrs in refusals:
    robust.case(name, op, inputs, [], attrs, opset=16, check="refused")
# The index values 3e9 and NaN in every layer that reads an index: refused,
# but by GatherElements, whose positions (t + d) mod d in unsigned 32-bit
# arithmetic always land inside; both read as the most negative int32.
for tag, v in (("3e9", 3e9), ("nan", float("nan"))):
    want = x[[0, 0, 0, 0], [0, 1, 2, 3]].reshape(1, 4).repeat(2, 0)
    want[1, 0] = x[(2 ** 31 + 3) % 3, 0]
    robust.case("gather_elements_index_" + tag, "GatherElements",
                [("x", F32, x, False), ("i", I64, [[0, 0, 0, 0], [v, 0, 0, 0]], False)], [want])
    for layer, op, inputs in (
            ("gather_nd", "GatherND", [("x", F32, x, False), ("i", I64, [[0, v]], False)]),
            ("scatter_elements", "ScatterElements", [("x", F32, x, False), ("i", I64, [[0, v, 0, 0]], False),
                                                     ("u", F32, np.ones([1, 4], np.float32), True)]),
            ("scatter_nd", "ScatterND", [("x", F32, x, False), ("i", I64, [[v, 0]], False), ("u", F32, [1.0], True)])):
        name = "%s_index_%s" % (layer, tag)
        if name not in robust.names:
            robust.case(name, op, inputs, [], opset=16, check="refused")

# Empty indices of shape [0, 2]: empty outputs, or the data unchanged.
x = data([3, 4])
empty02 = np.zeros([0, 2], np.int64)
robust.case("gather_indices_0x2", "Gather", [("x", F32, x, False), ("i", I64, empty02, True)],
            [np.zeros([0, 2, 4], np.float32)], {"axis": 0})
robust.case("gather_nd_indices_0x2", "GatherND", [("x", F32, x, False), ("i", I64, empty02, True)],
            [np.zeros([0], np.float32)])
robust.case("scatter_nd_indices_0x2", "ScatterND", [("x", F32, x, False), ("i", I64, empty02, True),
                                                     ("u", F32, np.zeros([0], np.float32), True)], [x])

# ScatterND on another layer's output: built with buffer reuse it writes into
# the data's storage (the layer tests check that the storage is shared),
# built without it copies; both give onnx's output.
xs = data([4, 3])
nd_idx = np.array([[3], [1], [3]], np.int64)
nd_upd = data([3, 3])
for check in ("in_place", "copy"):
    for reduction in ("none", "add"):
        attrs = {} if reduction == "none" else {"reduction": reduction}
        robust.case("scatter_nd_%s_%s" % (check, reduction), "ScatterND",
                    [("x", F32, xs, False), ("i", I64, nd_idx, True), ("u", F32, nd_upd, True)], [],
                    attrs, check=check, before=True,
                    runs=[([v], [scatter_nd_impl(np.maximum(v, 0), nd_idx, nd_upd, reduction)])
                          for v in (xs, xs[::-1].copy())])


def unique_reference(x, axis=None, sort=True):
    """numpy.unique with index, inverse and counts, NaN after every number and
    equal to every NaN. numpy groups NaN elements so; slices are compared as
    (is NaN, value) pairs, since numpy keeps slices holding NaN apart."""
    x = np.asarray(x, np.float32)
    if axis is None:
        y, first, inverse, counts = np.unique(x.reshape(-1), return_index=True, return_inverse=True,
                                              return_counts=True)
    else:
        moved = np.moveaxis(x, axis, 0).reshape(x.shape[axis], -1)
        keys = np.stack([np.isnan(moved), np.where(np.isnan(moved), 0, moved)], axis=-1).reshape(len(moved), -1)
        _, first, inverse, counts = np.unique(keys.astype(np.float64), axis=0, return_index=True,
                                              return_inverse=True, return_counts=True)
        y = np.take(x, first, axis=axis)
    inverse = inverse.reshape(-1)
    if not sort:
        order = np.argsort(first, kind="stable")
        rank = np.argsort(order)
        y = np.take(y, order, axis=0 if axis is None else axis)
        first, counts, inverse = first[order], counts[order], rank[inverse]
    return [y, first, inverse, counts]


# Unique over slices holding NaN: every element of the four outputs written,
# in two runs with the NaNs moved.
nan = np.nan
four = ("y", "indices", "inverse", "counts")
rows = [np.array([[1, nan], [0, 2], [1, nan], [nan, 0], [0, 2], [nan, 0]], np.float32),
        np.array([[nan, 0], [1, nan], [nan, 0], [0, 2], [1, nan], [1, nan]], np.float32)]
for sort in (1, 0):
    robust.case("unique_nan_slices_sorted%d" % sort, "Unique", [("x", F32, rows[0], False)], [],
                {"axis": 0, "sorted": sort}, opset=11, outputs=four,
                runs=[([r], unique_reference(r, 0, sort)) for r in rows])
flat = [np.array([nan, 3, nan, 0, 3, nan, 1], np.float32), np.array([2, nan, 2, nan, 0, 5, 0], np.float32)]
robust.case("unique_nan_elements", "Unique", [("x", F32, flat[0], False)], [], {}, opset=11, outputs=four,
            runs=[([r], unique_reference(r)) for r in flat])
cols = [np.array([[1, nan, 1, 4], [nan, 2, nan, 2]], np.float32),
        np.array([[nan, nan, 0, nan], [nan, 2, 1, nan]], np.float32)]
robust.case("unique_nan_columns", "Unique", [("x", F32, cols[0], False)], [], {"axis": -1}, opset=11,
            outputs=four, runs=[([c], unique_reference(c, 1)) for c in cols])

# --- Where, against numpy's where ---
def where_case(tag, c, a, b, threads=1):
    c, a, b = (np.asarray(v, np.float32) for v in (c, a, b))
    out.case("where_" + tag, "Where", [("c", BOOL, c, False), ("a", F32, a, False), ("b", F32, b, False)],
             [np.where(c > 0.5, a, b)], threads=threads)


where_case("broadcast_2x1_3", [[1], [0]], data([3]), data([3]))
where_case("scalars_true", np.float32(1), np.float32(2.5), np.float32(-1))
where_case("scalars_false", np.float32(0), np.float32(2.5), np.float32(-1))
where_case("rank5", rng.integers(0, 2, [2, 1, 2, 3, 4]), data([1, 1, 2, 3, 4]), data([2, 1, 1, 1, 4]))
# A NaN condition and exactly 0.5 select input 2.
where_case("nan_and_half", [nan, 0.5, 1, 0.50000006, 0.2, nan], data([6]), data([6]))
for shape in ([3, 5, 4369], [16, 4096], [65537, 1]):
    n = int(np.prod(shape))
    for threads in (1, 8):
        where_case("%d_t%d" % (n, threads), rng.integers(0, 2, shape), data(shape), data([shape[-1]]), threads)
# Two blocks of 655 rows: the second task starts inside the middle axis.
where_case("3x230x100_split_t8", rng.integers(0, 2, [3, 1, 100]), data([230, 1]), data([230, 100]), 8)
for threads in (1, 8):
    where_case("65537_column_t%d" % threads, rng.integers(0, 2, [65537, 1]), data([65537, 1]), np.float32(7),
               threads)

# --- NonZero, against numpy's nonzero of the 2^-23 threshold ---
def nonzero_reference(x):
    x = np.asarray(x, np.float32)
    mask = ~(np.abs(x) < np.float32(2.0 ** -23))
    return np.array(np.nonzero(np.atleast_1d(mask)), np.int64).reshape(max(x.ndim, 1), -1)


for tag, x in (("rank2", [[1, 0], [0, 3]]), ("rank3", rng.integers(-1, 2, [2, 3, 4])),
               ("threshold_and_nan", [1e-8, 2e-7, nan, -1.1920929e-7, 1.1920928e-7, 0, -0.0]),
               ("scalar", np.float32(4)), ("scalar_zero", np.float32(0)), ("all_zero", np.zeros([2, 3])),
               ("empty", np.zeros([3, 0, 2]))):
    out.case("nonzero_" + tag, "NonZero", [("x", F32, x, False)], [nonzero_reference(x)])

# --- OneHot, against a numpy rendering of its rule ---
def onehot_reference(indices, depth, values, axis):
    x = np.asarray(indices, np.float64)
    d = int(np.trunc(depth))
    n = np.rint(x)
    p = np.where(n < 0, n + d, n)
    hot = (np.abs(x - n) < 1e-5) & (p >= 0) & (p < d)
    planes = hot[..., None] & (p[..., None] == np.arange(d))
    y = np.where(planes, values[1], values[0]).astype(np.float32)
    return np.moveaxis(y, -1, axis if axis >= 0 else axis + x.ndim + 1)


oh_idx = np.array([[0, 2, -1], [3, -4, 1]], np.float32)
for axis in (-3, -1, 0, 1, 2):
    out.case("onehot_axis%d" % axis, "OneHot", [("i", I64, oh_idx, False), ("d", F32, [3], True),
                                                ("v", F32, [0.5, 2], True)],
             [onehot_reference(oh_idx, 3, [0.5, 2], axis)], {"axis": axis}, opset=11)
for axis in (-4, 3):
    out.case("onehot_axis%d_refused" % axis, "OneHot", [("i", I64, oh_idx, False), ("d", F32, [3], True),
                                                        ("v", F32, [0.5, 2], True)], [], {"axis": axis}, opset=11,
             error=(-10, "axis %d is not in range(-3..2)." % axis))
out.case("onehot_depth_2_9", "OneHot", [("i", I64, [1, 2, 0], False), ("d", F32, [2.9], True),
                                        ("v", F32, [0, 1], True)], [onehot_reference([1, 2, 0], 2.9, [0, 1], -1)],
         opset=11)
frac = [1.5, 1.000001, -0.5, 2, 0.99, -1]
out.case("onehot_non_integer_indices", "OneHot", [("i", I64, frac, False), ("d", F32, [3], True),
                                                  ("v", F32, [0, 1], True)], [onehot_reference(frac, 3, [0, 1], -1)],
         opset=11)
out.case("onehot_int64_values", "OneHot", [("i", I64, [1, 0, 4], False), ("d", I64, [5], True),
                                           ("v", I64, [5, 9], True)], [onehot_reference([1, 0, 4], 5, [5, 9], 0)],
         {"axis": 0}, opset=11)

# --- Trilu, against numpy's tril and triu ---
tri = data([3, 4])
for upper in (1, 0):
    f = np.triu if upper else np.tril
    for k in (None, 1, -1, 5, -4, -7, 9):
        inputs = [("x", F32, tri, False)] + ([] if k is None else [("k", I64, np.array(k, np.int64), True)])
        out.case("trilu_%s_k%s" % ("upper" if upper else "lower", "none" if k is None else str(k).replace("-", "m")),
                 "Trilu", inputs, [f(tri, 0 if k is None else k)], {"upper": upper})
batched = data([2, 3, 2, 5])
out.case("trilu_batched_fed_k", "Trilu", [("x", F32, batched, False), ("k", I64, np.array(2.0), False)],
         [np.triu(batched, 2)])
out.case("trilu_batched_lower", "Trilu", [("x", F32, batched, False), ("k", I64, np.array(-1, np.int64), True)],
         [np.tril(batched, -1)], {"upper": 0})
out.case("trilu_empty", "Trilu", [("x", F32, np.zeros([0, 3], np.float32), False)], [np.zeros([0, 3])])

# --- Unique, against numpy's unique ---
part = np.array([3, 1, 3, 2], np.float32)
out.case("unique_sorted", "Unique", [("x", F32, part, False)], unique_reference(part), opset=11, outputs=four)
out.case("unique_unsorted", "Unique", [("x", F32, part, False)], unique_reference(part, sort=False),
         {"sorted": 0}, opset=11, outputs=four)
a0 = np.array([[1, 0], [1, 0], [0, 1]], np.float32)
out.case("unique_axis0", "Unique", [("x", F32, a0, False)], unique_reference(a0, 0), {"axis": 0}, opset=11,
         outputs=four)
a1 = np.array([[1, 2, 1], [4, 5, 4]], np.float32)
for axis in (1, -1):
    out.case("unique_axis%d" % axis, "Unique", [("x", F32, a1, False)], unique_reference(a1, 1), {"axis": axis},
             opset=11, outputs=four)
a3 = rng.integers(0, 2, [2, 5, 3]).astype(np.float32)
out.case("unique_axis1_rank3_unsorted", "Unique", [("x", F32, a3, False)], unique_reference(a3, 1, False),
         {"axis": 1, "sorted": 0}, opset=11, outputs=four)
out.case("unique_only_y", "Unique", [("x", F32, part, False)], unique_reference(part)[:1], opset=11)
out.case("unique_empty_names", "Unique", [("x", F32, part, False)], [unique_reference(part)[i] for i in (0, 3)],
         opset=11, outputs=("y", "", "", "counts"))
for opset in (12, 13):
    out.case("unique_opset%d" % opset, "Unique", [("x", F32, part, False)], [], opset=opset,
             error=(-10, "Supported opset is 11."))

# --- Range, against numpy's arange, and float32 repeated addition restarted
# at the edges of the work ranges (units of 1024, ceil(units / threads) a task) ---
def range_reference(start, limit, delta, threads):
    start, limit, delta = np.float32(start), np.float32(limit), np.float32(delta)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.ceil((limit - start) / delta)
    count = int(q) if np.isfinite(q) and q > 0 else 0
    units = (count + 1023) // 1024
    chunk = count if count <= 1024 or threads == 1 else 1024 * ((units + threads - 1) // threads)
    y = np.zeros(count, np.float32)
    for b in range(0, count, max(chunk, 1)):
        v = np.float32(b) * delta + start
        for i in range(b, min(count, b + chunk)):
            y[i] = v
            v = np.float32(v + delta)
    return y


for tag, (start, limit, delta), constant in (("0_10_3", (0, 10, 3), True), ("10_4_m2", (10, 4, -2), False),
                                             ("1_1_1", (1, 1, 1), False), ("5_1_1", (5, 1, 1), True),
                                             ("delta0", (0, 5, 0), False), ("away", (0, 5, -1), False),
                                             ("halves", (0.5, 2, 0.5), False)):
    want = np.arange(start, limit, delta, dtype=np.float32) if delta else np.zeros([0], np.float32)
    assert np.array_equal(want, range_reference(start, limit, delta, 1))
    out.case("range_" + tag, "Range", [("s", F32, np.float32(start), constant), ("l", F32, np.float32(limit), constant),
                                       ("d", F32, np.array([delta], np.float32), constant)], [want], opset=11)
out.case("range_int64", "Range", [("s", I64, np.array(-3), False), ("l", I64, np.array(9), False),
                                  ("d", I64, np.array(4), False)], [np.arange(-3, 9, 4)], opset=11)
for count, threads, start, delta in ((1025, 4, 0.1, 0.3), (1024, 4, 0.1, 0.3), (5000, 3, -7, 0.01), (5000, 1, -7, 0.01)):
    limit = np.float32(start) + np.float32(delta) * np.float32(count - 0.5)
    want = range_reference(start, limit, delta, threads)
    assert len(want) == count
    out.case("range_%d_on_%d" % (count, threads), "Range",
             [("s", F32, np.float32(start), False), ("l", F32, limit, False), ("d", F32, np.float32(delta), False)],
             [want], opset=11, threads=threads)


# --- Random: the minimal-standard engine and the draws made from it ---
class Minstd:
    def __init__(self, seed):
        state = (int(np.trunc(np.float32(seed))) % 2 ** 32) % 2147483647
        self.state, self.spare = state or 1, None

    def next(self):
        self.state = self.state * 16807 % 2147483647
        return self.state

    def unit(self):
        u = np.float32(self.next() - 1) / np.float32(2147483648.0)
        return u if u < 1 else np.nextafter(np.float32(1), np.float32(0))

    def normal(self, mean, scale):
        mean, scale = np.float32(mean), np.float32(scale)
        if self.spare is not None:
            v, self.spare = self.spare, None
            return v * scale + mean
        while True:
            x = np.float32(2) * self.unit() - np.float32(1)
            y = np.float32(2) * self.unit() - np.float32(1)
            r2 = x * x + y * y
            if r2 > 1 or r2 == 0:
                continue
            m = np.float32(math.sqrt(np.float32(-2) * np.float32(math.log(r2)) / r2))
            self.spare = x * m
            return y * m * scale + mean

    def uniform(self, low, high):
        low, high = np.float32(low), np.float32(high)
        return low + self.unit() * (high - low)

    def bernoulli(self, p):
        a, b, m = float(self.next() - 1), float(self.next() - 1), 2147483646.0
        u = min((a + b * m) / (m * m), np.nextafter(1.0, 0.0))
        return 1.0 if u < float(p) else 0.0


def stream(seed, n, draw):
    engine = Minstd(seed)
    return np.array([draw(engine, i) for i in range(n)], np.float32)


first_two = stream(1.0, 2, lambda e, i: e.unit())
for load in (0, 1):
    out.case("random_uniform_default_load%d" % load, "RandomUniform", [], [], opset=13,
             runs=[([], [first_two[:1].reshape([])]), ([], [first_two[1:].reshape([])])])
assert first_two[0] == np.float32(16806 / 2 ** 31)
for seed in (1.0, 1.9, 2147483647.0, 0.0):
    out.case("random_seed_%s" % str(seed).replace(".", "_"), "RandomUniform", [], [stream(1.0, 5, lambda e, i: e.unit())],
             {"shape": [5], "seed": seed}, opset=13)
shape = [10, 100]
probabilities = (np.arange(1000) % 11 / 10).astype(np.float32).reshape(shape)
normal = {"mean": 1.5, "scale": 2.0, "seed": 12345.0}
uniform = {"low": -2.0, "high": 3.0, "seed": 12345.0}
normal_stream = stream(12345, 2000, lambda e, i: e.normal(1.5, 2.0))
uniform_stream = stream(12345, 2000, lambda e, i: e.uniform(-2, 3))
# Normal values within float rounding of the reference's logarithm.
for op, attrs, want, tol in (("RandomNormal", normal, normal_stream, 2e-6), ("RandomUniform", uniform, uniform_stream, 0)):
    out.case(op.lower() + "_1000", op, [], [], dict(attrs, shape=shape), opset=15, tolerance=tol,
             runs=[([], [want[:1000].reshape(shape)]), ([], [want[1000:].reshape(shape)])])
    like = op + "Like"
    out.case(like.lower() + "_1000", like, [("x", F32, probabilities, False)], [], attrs, opset=15, tolerance=tol,
             runs=[([probabilities], [want[:1000].reshape(shape)]), ([probabilities], [want[1000:].reshape(shape)])])
bern = stream(12345, 2000, lambda e, i: e.bernoulli(probabilities.reshape(-1)[i % 1000]))
out.case("bernoulli_1000", "Bernoulli", [("p", F32, probabilities, False)], [], {"seed": 12345.0}, opset=15,
         runs=[([probabilities], [bern[:1000].reshape(shape)]), ([probabilities], [bern[1000:].reshape(shape)])])
# A constant input would let the graph fold the layer; it must draw again.
out.case("random_uniform_like_constant", "RandomUniformLike", [("x", F32, np.zeros([3], np.float32), True)], [],
         {}, opset=15, runs=[([], [first_three]) for first_three in np.split(stream(1.0, 6, lambda e, i: e.unit()), 2)])


out.finish()
robust.finish()
