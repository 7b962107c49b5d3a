"""Writes one-node ONNX models of GroupNormalization, LpNormalization,
MeanVarianceNormalization and LRN with the inputs to feed and the outputs
torch or a double-precision loop give, or the status and detail text the
model must be refused with.

Into the folder given as the only argument: <case>.onnx per case and
cases.txt, a list of blocks:
  case <name> <threads> <check> <tolerance>   check: values or error;
                                   values within tolerance x (1 + |expected|)
  error <status> <detail>          (error cases; the detail runs to the end
                                   of the line)
  run                              starts one inference
  in <index> <rank> <dims...> <count> <values...>
  out <index> <rank> <dims...> <count> <values...>
  exact <index> <rank> <dims...> <count> <values...>   (compared bit for bit)
  end
"""
import os
import sys

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261219)
blocks = []
NAMES = set()
F32 = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
I32 = TensorProto.INT32
I64 = TensorProto.INT64
E = -10
NP = {F32: np.float32, F16: np.float16, I32: np.int32, I64: np.int64}


def tensor_line(kind, index, a):
    a = np.asarray(a)
    dims = " ".join(str(d) for d in a.shape)
    flat = a.astype(np.float64).reshape(-1)
    vals = " ".join("%.9g" % v for v in flat)
    return "%s %d %d %s %d %s" % (kind, index, a.ndim, dims, flat.size, vals)


def case(name, op, opset, inputs, outputs, attrs=None, threads=1, tol=2e-5, error=None, exact=()):
    """inputs: (name, onnx type, array, constant?) or None for an input
    listed under an empty name; constants become initializers, the others
    graph inputs fed in order."""
    assert name not in NAMES, name
    NAMES.add(name)
    graph_inputs, inits, node_inputs, fed = [], [], [], []
    for entry in inputs:
        if entry is None:
            node_inputs.append("")
            continue
        iname, itype, value, constant = entry
        node_inputs.append(iname)
        value = np.asarray(value).astype(NP[itype])
        if constant:
            inits.append(numpy_helper.from_array(value, iname))
        else:
            graph_inputs.append(helper.make_tensor_value_info(iname, itype, list(value.shape)))
            fed.append(value)
    node = helper.make_node(op, node_inputs, ["y"], name="n", **(attrs or {}))
    graph_outputs = [helper.make_tensor_value_info("y", F32, None)]
    graph = helper.make_graph([node], name, graph_inputs, graph_outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))
    lines = ["case %s %d %s %g" % (name, threads, "error" if error else "values", tol)]
    if error is not None:
        lines.append("error %d %s" % error)
    lines.append("run")
    for i, v in enumerate(fed):
        lines.append(tensor_line("in", i, v))
    for i, v in enumerate(outputs):
        lines.append(tensor_line("exact" if i in exact else "out", i, v))
    lines.append("end")
    blocks.append("\n".join(lines))


def rand(shape, scale=1.0, offset=0.0):
    return (rng.standard_normal(shape) * scale + offset).astype(np.float32)


def X(a, t=F32):
    return ("x", t, a, False)


def W(name, a, t=F32):
    return (name, t, a, True)


# ---- GroupNormalization against torch's group_norm in double, the per-group
# scale and bias spread over their channels.
def torch_group_norm(x, groups, scale, bias, eps):
    C = x.shape[1]
    w = torch.from_numpy(np.repeat(scale.astype(np.float64), C // groups))
    b = torch.from_numpy(np.repeat(bias.astype(np.float64), C // groups))
    return torch.nn.functional.group_norm(torch.from_numpy(x.astype(np.float64)), groups, w, b, eps).numpy()


for shape, groups, eps in [([2, 6, 3, 4], 1, 1e-5), ([2, 6, 3, 4], 3, 1e-5), ([2, 6, 3, 4], 6, 1e-3),
                           ([3, 4], 2, 1e-5), ([1, 4, 2, 3, 2], 2, 1e-5), ([2, 8, 5], 4, 0.0)]:
    x, s, b = rand(shape, 2.0, 0.5), rand([groups]), rand([groups])
    attrs = {"num_groups": groups}
    if eps != 1e-5:
        attrs["epsilon"] = eps
    tag = "x".join(str(d) for d in shape)
    for opset in (18, 19):
        case("groupnorm_%s_g%d_opset%d" % (tag, groups, opset), "GroupNormalization", opset,
             [X(x), W("s", s), W("b", b)], [torch_group_norm(x, groups, s, b, np.float32(eps))], attrs=attrs)
# Large values with a small spread: the variance stays accurate. (A spread
# far below 1 at 5000 is beyond the float output's own rounding.)
x = np.concatenate([rand([1, 2, 64], 1.0, 1000.0), rand([1, 2, 64], 1.0, 5000.0)], axis=1)
case("groupnorm_large_values_small_spread", "GroupNormalization", 18, [X(x), W("s", [1, 1]), W("b", [0, 0])],
     [torch_group_norm(x, 2, np.ones(2), np.zeros(2), np.float32(1e-5))], attrs={"num_groups": 2}, tol=1e-3)
x6 = rand([2, 6, 2])
one = np.ones(3, np.float32)
zero = np.zeros(3, np.float32)
for tag, opset, inputs, attrs, err in [
        ("opset17", 17, [X(x6), W("s", one), W("b", zero)], {"num_groups": 3}, (E, "Supported opset is 18-19")),
        ("opset20", 20, [X(x6), W("s", one), W("b", zero)], {"num_groups": 3}, (E, "Supported opset is 18-19")),
        ("no_num_groups", 18, [X(x6), W("s", one), W("b", zero)], {}, (E, "num_groups must require")),
        ("num_groups_minus1", 18, [X(x6), W("s", one), W("b", zero)], {"num_groups": -1},
         (E, "num_groups must require")),
        ("unknown_attribute", 18, [X(x6), W("s", one), W("b", zero)], {"num_groups": 3, "axis": 1},
         (E, "Unknown attribute 'axis' is found.")),
        ("scale_per_channel", 18, [X(x6), W("s", np.ones(6)), W("b", zero)], {"num_groups": 3},
         (E, "Invalidate weight(scale) shape.")),
        ("bias_count", 18, [X(x6), W("s", one), W("b", np.zeros(2))], {"num_groups": 3},
         (E, "Invalidate weight(bias) shape.")),
        ("num_groups_minus2", 18, [X(x6), W("s", one), W("b", zero)], {"num_groups": -2},
         (E, "Invalidate weight(scale) shape.")),
        ("all_int32", 18, [X(x6, I32), W("s", one, I32), W("b", zero, I32)], {"num_groups": 3},
         (E, "Unexpected input[1] datatype. Expected is float32|float64|float16|bfloat16, but actual is int32 .")),
        ("scale_float16", 18, [X(x6), W("s", one, F16), W("b", zero)], {"num_groups": 3},
         (E, "Unexpected input[1] datatype. Expected is float32 but actual is float16 .")),
        ("two_inputs", 18, [X(x6), W("s", one)], {"num_groups": 3},
         (E, "Expected 3 input blobs, but 2 blobs specified.")),
        ("rank1", 18, [X(rand([6])), W("s", one), W("b", zero)], {"num_groups": 3}, (-128, "Axis is out of range.")),
        # Scale and bias of num_groups 0 are empty, which the framework refuses first.
        ("num_groups_0", 18, [X(x6), W("s", np.zeros(0)), W("b", np.zeros(0))], {"num_groups": 0},
         (-7, "This layer is not support inference with empty blobs.")),
        ("channels_not_multiple", 18, [X(rand([2, 7, 2])), W("s", one), W("b", zero)], {"num_groups": 3},
         (E, "Channel count 7 is not a multiple of num_groups 3.")),
]:
    case("groupnorm_refuse_" + tag, "GroupNormalization", opset, inputs, [], attrs=attrs, error=err)


# ---- LpNormalization and MeanVarianceNormalization in double precision.
def lp(x, p, axis):
    x = x.astype(np.float64)
    n = np.abs(x).sum(axis=axis, keepdims=True) if p == 1 else np.sqrt((x * x).sum(axis=axis, keepdims=True))
    return np.where(n > 0, x / np.where(n > 0, n, 1), 0.0)


def mvn(x, axes):
    x = x.astype(np.float64)
    if not axes:
        return np.zeros_like(x)
    axes = tuple(sorted(set(a % x.ndim for a in axes)))
    m = x.mean(axis=axes, keepdims=True)
    v = ((x - m) ** 2).mean(axis=axes, keepdims=True)
    return np.where(v > 0, (x - m) / np.sqrt(np.where(v > 0, v, 1)), 0.0)


for shape in ([2, 3], [2, 3, 4], [3, 5, 2, 4]):
    x = rand(shape)
    tag = "x".join(str(d) for d in shape)
    for p in (1, 2):
        for axis in (0, -1, 1):
            case(("lpnorm_%s_p%d_axis%d" % (tag, p, axis)).replace("-", "m"), "LpNormalization", 11, [X(x)],
                 [lp(x, p, axis)], attrs={"p": p, "axis": axis})
x = rand([4, 5])
case("lpnorm_defaults_opset1", "LpNormalization", 1, [X(x)], [lp(x, 2, -1)])
case("lpnorm_defaults_opset19", "LpNormalization", 19, [X(x)], [lp(x, 2, -1)])
# A group of zeros gives zeros, and -0.0 in a non-zero group gives +0.0.
z = np.array([[0.0, 0.0, 0.0], [-0.0, 3.0, -4.0], [-0.0, -0.0, -0.0]], np.float32)
for p in (1, 2):
    case("lpnorm_zeros_p%d" % p, "LpNormalization", 11, [X(z)], [lp(z, p, -1).astype(np.float32) + 0.0],
         attrs={"p": p}, exact=(0,) if p == 2 else ())
# Many groups, large enough to be split over the pool.
x = rand([512, 33])
case("lpnorm_split_threads4", "LpNormalization", 11, [X(x)], [lp(x, 2, 0)], attrs={"axis": 0}, threads=4)
case("lpnorm_split_rows_threads4", "LpNormalization", 11, [X(x)], [lp(x, 1, 1)], attrs={"p": 1}, threads=4)
x23 = rand([2, 3])
for tag, opset, inputs, attrs, err in [
        ("p3", 11, [X(x23)], {"p": 3}, (E, "Unsupported attriute value `p`=3")),
        ("p0", 11, [X(x23)], {"p": 0}, (E, "Unsupported attriute value `p`=0")),
        ("opset20", 20, [X(x23)], {}, (E, "Supported opset is 1-19")),
        ("axes_attribute", 11, [X(x23)], {"axes": [0]}, (E, "Unknown attribute 'axes' is found.")),
        ("axis2_rank2", 11, [X(x23)], {"axis": 2}, (E, "axis 2 is not in range(-2..1).")),
        ("int64", 11, [X(x23, I64)], {}, (E, "Unexpected input[0] datatype. Expected is float32|float64|float16|"
                                          "bfloat16, but actual is int64 .")),
]:
    case("lpnorm_refuse_" + tag, "LpNormalization", opset, inputs, [], attrs=attrs, error=err)

for tag, shape, axes in [("default", [2, 3, 4, 5], None), ("axes_1_m3", [3, 4, 5], [1, -3]),
                         ("axes_1_1", [3, 4, 5], [1, 1]), ("axes_last", [2, 3, 8], [-1]),
                         ("axes_0_2", [4, 3, 5], [0, 2]), ("empty_axes", [2, 3], []),
                         ("all_axes", [2, 3, 4], [0, 1, 2])]:
    x = rand(shape, 1.5, 0.3)
    attrs = {} if axes is None else {"axes": axes}
    case("mvn_" + tag, "MeanVarianceNormalization", 13, [X(x)], [mvn(x, [0, 2, 3] if axes is None else axes)],
         attrs=attrs, tol=5e-5)
# A constant group gives zeros; the variance of large values with a small spread stays accurate.
x = np.full([2, 3, 1, 4], 2.0, np.float32)
case("mvn_constant_group", "MeanVarianceNormalization", 9, [X(x)], [np.zeros_like(x)], exact=(0,))
x = np.array([2049.0, 2049.25], np.float32).reshape([1, 1, 1, 2])
case("mvn_large_values_two", "MeanVarianceNormalization", 19, [X(x)], [mvn(x, [0, 2, 3])], tol=1e-3)
x = np.concatenate([rand([2, 1, 8, 8], 1.0, 1000.0), rand([2, 1, 8, 8], 1.0, 5000.0)], axis=1)
case("mvn_large_values_small_spread", "MeanVarianceNormalization", 13, [X(x)], [mvn(x, [0, 2, 3])], tol=1e-3)
x = rand([4, 64, 33])
case("mvn_split_threads4", "MeanVarianceNormalization", 13, [X(x)], [mvn(x, [0, 2])], attrs={"axes": [0, 2]},
     threads=4, tol=5e-5)
case("mvn_empty_input", "MeanVarianceNormalization", 13, [X(np.zeros([0, 3], np.float32))],
     [np.zeros([0, 3], np.float32)], attrs={"axes": [2]})
for tag, opset, attrs, err in [
        ("opset8", 8, {}, (E, "Supported opset is 9-19")),
        ("opset20", 20, {}, (E, "Supported opset is 9-19")),
        ("axis_attribute", 13, {"axis": 1}, (E, "Unknown attribute 'axis' is found.")),
        ("axes_4_rank4", 13, {"axes": [0, 4]}, (E, "axis 4 is not in range(-4..3).")),
]:
    case("mvn_refuse_" + tag, "MeanVarianceNormalization", opset, [X(rand([2, 3, 2, 2]))], [], attrs=attrs,
         error=err)


# ---- LRN against a double loop of its formula: the window of size channels
# around c cut at the edges, alpha divided by size everywhere.
def lrn(x, size, alpha, beta, bias):
    x = x.astype(np.float64)
    C = x.shape[1]
    y = np.zeros_like(x)
    lo_off, hi_off = (size - 1) // 2, size - 1 - (size - 1) // 2
    for c in range(C):
        lo, hi = max(0, c - lo_off), min(C - 1, c + hi_off)
        s = (x[:, lo:hi + 1] ** 2).sum(axis=1)
        y[:, c] = x[:, c] * (bias + alpha / size * s) ** -beta
    return y


for C in (3, 10):
    for size in (1, 3, 4, 5):
        x = rand([2, C, 3, 2], 2.0)
        attrs = {"size": size, "alpha": 0.3, "beta": 0.6, "bias": 1.5}
        case("lrn_c%d_size%d" % (C, size), "LRN", 13, [X(x)], [lrn(x, size, 0.3, 0.6, 1.5)], attrs=attrs)
x = rand([1, 6, 4, 4], 3.0)
case("lrn_onnx_defaults", "LRN", 1, [X(x)], [lrn(x, 5, np.float32(1e-4), 0.75, 1.0)])
x = rand([3, 7])
case("lrn_rank2", "LRN", 19, [X(x)], [lrn(x, 3, 0.5, 0.75, 2.0)], attrs={"size": 3, "alpha": 0.5, "bias": 2.0})
x = rand([1, 4, 2, 2, 3])
case("lrn_rank5", "LRN", 13, [X(x)], [lrn(x, 3, 0.5, 0.75, 1.0)], attrs={"size": 3, "alpha": 0.5})
for tag, opset, x, attrs, err in [
        ("opset20", 20, rand([1, 3, 2]), {}, (E, "Supported opset is 1-19")),
        ("unknown_attribute", 13, rand([1, 3, 2]), {"axis": 1}, (E, "Unknown attribute 'axis' is found.")),
        ("int64", 13, rand([1, 3, 2]), None, (E, "Unexpected input[0] datatype. Expected is float32|float64|"
                                              "float16|bfloat16, but actual is int64 .")),
        ("rank1", 13, rand([3]), {}, (-128, "Axis is out of range.")),
]:
    case("lrn_refuse_" + tag, "LRN", opset, [X(x, I64 if attrs is None else F32)], [], attrs=attrs or {}, error=err)

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(blocks) + "\n")
