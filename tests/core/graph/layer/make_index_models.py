#!/usr/bin/python3
"""Writes one-node ONNX models of the gather and scatter layers with the inputs
to feed and numpy's outputs (take, take_along_axis, and the reference
functions of onnx's backend test cases for GatherND, ScatterND and
ScatterElements) into <folder>/cases.txt, and the robustness table, cases
that must be refused with a negative status, into <folder>/robust/cases.txt.
The format is that of make_pooling_models.py; a case checked "refused" wants
any negative status."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from onnx.backend.test.case.node.gathernd import gather_nd_impl
from onnx.backend.test.case.node.scatterelements import scatter_elements
from onnx.backend.test.case.node.scatternd import scatter_nd_impl

F32, I64, I32 = TensorProto.FLOAT, TensorProto.INT64, TensorProto.INT32
NP = {F32: np.float32, I64: np.int64, I32: np.int32}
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

    def case(self, name, op, inputs, expects, attrs=None, opset=16, threads=1, check="values"):
        """inputs: (name, type, value, constant); a fed value may hold
        non-integer floats for an integer input, as the CPU copy can."""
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
        node = helper.make_node(op, [i[0] for i in inputs], ["y"], name="n", **(attrs or {}))
        graph = helper.make_graph([node], name, graph_inputs, [helper.make_tensor_value_info("y", F32, None)],
                                  initializer=inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        model.ir_version = 8
        onnx.save(model, os.path.join(self.path, name + ".onnx"))
        lines = ["case %s %d %s 0" % (name, threads, check), "run"]
        lines += [tensor_line("in", i, v) for i, v in enumerate(fed)]
        lines += [tensor_line("exact", i, v) for i, v in enumerate(expects)]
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
    robust.case(name, op, inputs, [], attrs, opset=16 if op != "ScatterND" else 16, check="refused")

out.finish()
robust.finish()
