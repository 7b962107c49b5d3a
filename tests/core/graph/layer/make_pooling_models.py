"""Writes one-node ONNX models of the pooling operators with the inputs to
feed and the outputs torch, onnx's pool reference or a double-precision loop
give, or the status and detail text the model must be refused with.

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
import itertools
import os
import sys

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper
from onnx.backend.test.case.node.pool_op_common import get_output_shape, get_pad_shape, pool

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261219)
blocks = []
NAMES = set()
F32 = TensorProto.FLOAT
I64 = TensorProto.INT64


def tensor_line(kind, index, a):
    a = np.asarray(a)
    dims = " ".join(str(d) for d in a.shape)
    flat = a.astype(np.float64).reshape(-1)
    vals = " ".join("%.9g" % v for v in flat)
    return "%s %d %d %s %d %s" % (kind, index, a.ndim, dims, flat.size, vals)


def case(name, op, opset, x, outputs, attrs=None, threads=1, tol=1e-5, error=None, n_outputs=None, exact=(),
         runs=None):
    """outputs: expected arrays of the single run; exact: indices of the
    outputs compared bit for bit; runs: [(x, [outputs])] for several runs
    with the input shape changing between them."""
    assert name not in NAMES, name
    NAMES.add(name)
    count = n_outputs if n_outputs is not None else max(1, len(outputs))
    out_names = ["y%d" % i for i in range(count)]
    inputs = ["x"] if x is not None else [""]
    node = helper.make_node(op, inputs, out_names, name="n", **(attrs or {}))
    shape = list(x.shape) if x is not None else [1]
    if runs is not None:
        shape = [None] * x.ndim
    graph_inputs = [helper.make_tensor_value_info("x", F32, shape)]
    types = [F32] + [I64] * (count - 1)
    graph_outputs = [helper.make_tensor_value_info(o, t, None) for o, t in zip(out_names, types)]
    graph = helper.make_graph([node], name, graph_inputs, graph_outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))
    check = "error" if error is not None else "values"
    lines = ["case %s %d %s %g" % (name, threads, check, tol)]
    if error is not None:
        lines.append("error %d %s" % error)
    if runs is None:
        runs = [(x, outputs)]
    for feed, expects in runs:
        lines.append("run")
        if feed is not None:
            lines.append(tensor_line("in", 0, feed))
        for i, v in enumerate(expects):
            lines.append(tensor_line("exact" if i in exact else "out", i, v))
    lines.append("end")
    blocks.append("\n".join(lines))


def rand(shape):
    return rng.standard_normal(shape).astype(np.float32)


def ref_pool(x, mode, K, S, Pb, Pe, out_shape, cip=False):
    """Double-precision loop: windows start at o*S - Pb, elements beyond the
    end pad never count, padding elements count in the AVE divisor with cip."""
    x = x.astype(np.float64)
    N, C = x.shape[:2]
    D = x.shape[2:]
    y = np.zeros([N, C] + list(out_shape))
    for n, c in itertools.product(range(N), range(C)):
        for o in itertools.product(*[range(v) for v in out_shape]):
            vals, div = [], 0
            for e in itertools.product(*[range(k) for k in K]):
                u = [o[i] * S[i] - Pb[i] + e[i] for i in range(len(K))]
                if any(u[i] < -Pb[i] or u[i] >= D[i] + Pe[i] for i in range(len(K))):
                    continue
                if any(u[i] < 0 or u[i] >= D[i] for i in range(len(K))):
                    div += 1 if cip else 0
                    continue
                vals.append(x[(n, c) + tuple(u)])
                div += 1
            if mode == "max":
                r = max(vals) if vals else -np.inf
            elif mode == "ave":
                r = sum(vals) / div if div else 0.0
            elif mode == "l1":
                r = sum(abs(v) for v in vals)
            else:
                r = np.sqrt(sum(v * v for v in vals))
            y[(n, c) + o] = r
    return y.astype(np.float32)


def torch_pool(x, mode, K, S, P, ceil, cip):
    t = torch.from_numpy(x)
    d = len(K)
    if mode == "max":
        f = [None, torch.nn.functional.max_pool1d, torch.nn.functional.max_pool2d, torch.nn.functional.max_pool3d][d]
        return f(t, K, S, P, ceil_mode=ceil).numpy()
    f = [None, torch.nn.functional.avg_pool1d, torch.nn.functional.avg_pool2d, torch.nn.functional.avg_pool3d][d]
    return f(t, K, S, P, ceil_mode=ceil, count_include_pad=cip).numpy()


# ---- Sweep against torch: 1-D, 2-D and 3-D, kernels, strides, symmetric pads, ceil_mode, count_include_pad.
shapes = {1: [2, 3, 11], 2: [1, 3, 9, 10], 3: [1, 2, 6, 7, 5]}
grid = [(3, 2, 1), (2, 2, 0), (3, 1, 1), (2, 3, 1), (4, 2, 2)]
for d, shape in shapes.items():
    x = rand(shape)
    for (k, s, p), ceil, op in itertools.product(grid, (0, 1), ("MaxPool", "AveragePool")):
        for cip in ((0,) if op == "MaxPool" else (0, 1)):
            K, S, P = [k] * d, [s] * d, [p] * d
            mode = "max" if op == "MaxPool" else "ave"
            want = torch_pool(x, mode, K, S, P, bool(ceil), bool(cip))
            attrs = {"kernel_shape": K, "strides": S, "pads": P + P, "ceil_mode": ceil}
            if op == "AveragePool":
                attrs["count_include_pad"] = cip
            name = "%s_%dd_k%d_s%d_p%d_c%d_i%d" % (op.lower(), d, k, s, p, ceil, cip)
            case(name, op, 11, x, [want], attrs=attrs, threads=3)

# ---- Asymmetric pads and auto_pad against onnx's own pool reference.
x2 = rand([1, 2, 7, 8])
for op, kind in (("MaxPool", "MAX"), ("AveragePool", "AVG")):
    for tag, ap in (("valid", "VALID"), ("same_upper", "SAME_UPPER"), ("same_lower", "SAME_LOWER")):
        K, S = [3, 2], [2, 2]
        out_shape = get_output_shape(ap, x2.shape[2:], K, S)
        pad_shape = get_pad_shape(ap, x2.shape[2:], K, S, out_shape)
        pb = [pad_shape[0] // 2, pad_shape[1] // 2] if ap != "SAME_LOWER" else [
            pad_shape[0] - pad_shape[0] // 2, pad_shape[1] - pad_shape[1] // 2]
        pe = [pad_shape[i] - pb[i] for i in range(2)]
        padded = np.pad(x2, ((0, 0), (0, 0), (pb[0], pe[0]), (pb[1], pe[1])), mode="constant",
                        constant_values=np.nan)
        want = pool(padded, x2.shape, K, S, out_shape, pad_shape, kind).astype(np.float32)
        case("%s_auto_%s" % (op.lower(), tag), op, 11, x2, [want],
             attrs={"kernel_shape": K, "strides": S, "auto_pad": ap})
    for pads in ([1, 0, 0, 1], [0, 2, 1, 0]):
        K, S = [3, 3], [2, 1]
        pb, pe = pads[:2], pads[2:]
        osz = [(x2.shape[2 + i] + pb[i] + pe[i] - K[i]) // S[i] + 1 for i in range(2)]
        padded = np.pad(x2, ((0, 0), (0, 0), (pb[0], pe[0]), (pb[1], pe[1])), mode="constant",
                        constant_values=np.nan)
        want = pool(padded, x2.shape, K, S, osz, [pb[0] + pe[0], pb[1] + pe[1]], kind).astype(np.float32)
        case("%s_asym_%s" % (op.lower(), "_".join(map(str, pads))), op, 11, x2, [want],
             attrs={"kernel_shape": K, "strides": S, "pads": pads})
# Asymmetric pads with count_include_pad and ceil_mode: the double loop.
for cip, ceil in itertools.product((0, 1), (0, 1)):
    K, S, pb, pe = [3, 2], [2, 3], [2, 0], [0, 1]
    V = [x2.shape[2 + i] + pb[i] + pe[i] - K[i] for i in range(2)]
    osz = [int(np.ceil(V[i] / S[i])) + 1 if ceil else V[i] // S[i] + 1 for i in range(2)]
    osz = [o - 1 if S[i] * (o - 1) >= x2.shape[2 + i] + pe[i] else o for i, o in enumerate(osz)]
    case("averagepool_asym_i%d_c%d" % (cip, ceil), "AveragePool", 11, x2,
         [ref_pool(x2, "ave", K, S, pb, pe, osz, cip)],
         attrs={"kernel_shape": K, "strides": S, "pads": pb + pe, "count_include_pad": cip, "ceil_mode": ceil})

# ---- The worked shapes along one axis (N x C x L x 1 with a K x 1 window: the one-axis route).
for tag, L, K, S, pb, pe, want_len in (("6_k3_s2_p1", 6, 3, 2, 1, 1, 4), ("5_k2_s2_p1", 5, 2, 2, 1, 1, 3),
                                       ("4_k2_s2_p10", 4, 2, 2, 1, 0, 2)):
    x = rand([1, 2, L, 1])
    want = ref_pool(x, "max", [K, 1], [S, 1], [pb, 0], [pe, 0], [want_len, 1])
    case("maxpool_worked_" + tag, "MaxPool", 11, x, [want],
         attrs={"kernel_shape": [K, 1], "strides": [S, 1], "pads": [pb, 0, pe, 0], "ceil_mode": 1})
x = rand([1, 1, 5, 3])
case("maxpool_same_upper_5_k2_s2", "MaxPool", 11, x, [ref_pool(x, "max", [2, 1], [2, 1], [0, 0], [1, 0], [3, 3])],
     attrs={"kernel_shape": [2, 1], "strides": [2, 1], "auto_pad": "SAME_UPPER"})
case("maxpool_same_lower_5_k2_s2", "MaxPool", 11, x, [ref_pool(x, "max", [2, 1], [2, 1], [1, 0], [0, 0], [3, 3])],
     attrs={"kernel_shape": [2, 1], "strides": [2, 1], "auto_pad": "SAME_LOWER"})
case("maxpool_valid_5_k2_s2_ceil", "MaxPool", 11, x, [ref_pool(x, "max", [2, 1], [2, 1], [0, 0], [0, 0], [2, 3])],
     attrs={"kernel_shape": [2, 1], "strides": [2, 1], "auto_pad": "VALID", "ceil_mode": 1})
# Generic loops with padding only along the first of three axes.
x = rand([1, 1, 4, 2, 2])
for cip in (0, 1):
    case("averagepool_3d_pad_first_i%d" % cip, "AveragePool", 11, x,
         [ref_pool(x, "ave", [3, 1, 1], [1, 1, 1], [1, 0, 0], [1, 0, 0], [4, 2, 2], cip)],
         attrs={"kernel_shape": [3, 1, 1], "pads": [1, 0, 0, 1, 0, 0], "count_include_pad": cip})
x = rand([1, 1, 5, 2, 2])
for cip in (0, 1):
    case("averagepool_3d_ceil_overhang_i%d" % cip, "AveragePool", 11, x,
         [ref_pool(x, "ave", [2, 1, 1], [2, 1, 1], [0, 0, 0], [0, 0, 0], [3, 2, 2], cip)],
         attrs={"kernel_shape": [2, 1, 1], "strides": [2, 1, 1], "ceil_mode": 1, "count_include_pad": cip})

# ---- Lp pooling against the double loop (LpPool, MaxPool turned Lp by "p", GlobalLpPool).
for d, shape in shapes.items():
    x = rand(shape)
    for p in (1, 2):
        K, S, P = [3] * d, [2] * d, [1] * d
        osz = [(shape[2 + i] + 2 - 3) // 2 + 1 for i in range(d)]
        case("lppool_%dd_p%d" % (d, p), "LpPool", 11, x, [ref_pool(x, "l%d" % p, K, S, P, P, osz)],
             attrs={"kernel_shape": K, "strides": S, "pads": P + P, "p": p}, threads=3)
        case("globallppool_%dd_p%d" % (d, p), "GlobalLpPool", 2, x,
             [ref_pool(x, "l%d" % p, shape[2:], [1] * d, [0] * d, [0] * d, [1] * d)], attrs={"p": p})
x = rand([1, 2, 5, 5])
case("lppool_default_p", "LpPool", 11, x, [ref_pool(x, "l2", [2, 2], [1, 1], [0, 0], [0, 0], [4, 4])],
     attrs={"kernel_shape": [2, 2]})
case("maxpool_with_p_is_lp", "MaxPool", 11, x, [ref_pool(x, "l1", [2, 2], [1, 1], [0, 0], [0, 0], [4, 4])],
     attrs={"kernel_shape": [2, 2], "p": 1})

# ---- Global forms (GlobalMaxPool and GlobalAveragePool ignore every attribute).
for d, shape in shapes.items():
    x = rand(shape)
    axes = tuple(range(2, 2 + d))
    case("globalmaxpool_%dd" % d, "GlobalMaxPool", 1, x, [x.max(axis=axes, keepdims=True)],
         attrs={"whatever": 3})
    case("globalaveragepool_%dd" % d, "GlobalAveragePool", 1, x,
         [x.astype(np.float64).mean(axis=axes, keepdims=True).astype(np.float32)], attrs={"kernel_shape": [9]})
big = rand([2, 40, 13, 11])
for threads in (1, 3, 8):
    case("globalaveragepool_big_t%d" % threads, "GlobalAveragePool", 1, big,
         [big.astype(np.float64).mean(axis=(2, 3), keepdims=True).astype(np.float32)], threads=threads)
# The window follows the input shape from run to run.
g = [rand([1, 3, 7, 7]), rand([1, 3, 9, 9]), rand([1, 3, 7, 7])]
case("globalaveragepool_reshaped", "GlobalAveragePool", 1, g[0], [], tol=1e-5,
     runs=[(v, [v.astype(np.float64).mean(axis=(2, 3), keepdims=True).astype(np.float32)]) for v in g])
g = [rand([1, 2, 8, 8]), rand([1, 2, 11, 9])]
case("maxpool_same_reshaped", "MaxPool", 11, g[0], [],
     attrs={"kernel_shape": [3, 3], "strides": [2, 2], "auto_pad": "SAME_UPPER"},
     runs=[(v, [torch.nn.functional.max_pool2d(torch.nn.functional.pad(torch.from_numpy(v), (
         (3 + 2 * ((v.shape[3] + 1) // 2 - 1) - v.shape[3]) // 2, (3 + 2 * ((v.shape[3] + 1) // 2 - 1) - v.shape[3] + 1) // 2,
         (3 + 2 * ((v.shape[2] + 1) // 2 - 1) - v.shape[2]) // 2, (3 + 2 * ((v.shape[2] + 1) // 2 - 1) - v.shape[2] + 1) // 2),
         value=-np.inf), 3, 2).numpy()]) for v in g])

# ---- MaxPool with indices.
x = np.array([[[[1, 3], [3, 2]]]], np.float32)
case("maxpool_index_ties", "MaxPool", 11, x, [np.array([[[[3]]]], np.float32), np.array([[[[1]]]])],
     attrs={"kernel_shape": [2, 2]}, n_outputs=2, exact=(1,))
case("maxpool_index_storage_order", "MaxPool", 11, x, [np.array([[[[3]]]], np.float32), np.array([[[[2]]]])],
     attrs={"kernel_shape": [2, 2], "storage_order": 1}, n_outputs=2, exact=(1,))
x = np.array([[[1, 2]]], np.float32)
case("maxpool_index_empty_window", "MaxPool", 11, x,
     [np.array([[[2, -np.inf]]], np.float32), np.array([[[1, 4294967296.0]]])],
     attrs={"kernel_shape": [3], "strides": [3], "pads": [0, 2], "ceil_mode": 1}, n_outputs=2, exact=(0, 1))
for tag, shape, K, S, P in (("plane_offsets", [2, 3, 4, 4], 2, 2, 0), ("k3s2p1", [2, 3, 9, 8], 3, 2, 1),
                            ("k2s1", [1, 4, 6, 5], 2, 1, 0)):
    x = rand(shape)
    v, idx = torch.nn.functional.max_pool2d(torch.from_numpy(x), K, S, P, return_indices=True)
    plane = shape[2] * shape[3]
    base = (np.arange(shape[0])[:, None] * shape[1] + np.arange(shape[1])[None, :]) * plane
    flat = idx.numpy() + base[:, :, None, None]
    for threads in (1, 3, 8):
        case("maxpool_index_%s_t%d" % (tag, threads), "MaxPool", 11, x, [v.numpy(), flat],
             attrs={"kernel_shape": [K, K], "strides": [S, S], "pads": [P] * 4}, n_outputs=2, exact=(0, 1),
             threads=threads)
# Column-major indices over the spatial axes against the double loop's window.
x = rand([1, 2, 5, 4])
v, idx = torch.nn.functional.max_pool2d(torch.from_numpy(x), 2, 1, 0, return_indices=True)
h, w = idx.numpy() // 4, idx.numpy() % 4
col = h + w * 5 + (np.arange(2) * 20)[None, :, None, None]
case("maxpool_index_storage_order_planes", "MaxPool", 11, x, [v.numpy(), col],
     attrs={"kernel_shape": [2, 2], "storage_order": 1}, n_outputs=2, exact=(0, 1))

# ---- Refusals: builder and validation texts with their status.
x = rand([1, 1, 6, 6])
E = -10
refusals = [
    ("opset_maxpool_20", "MaxPool", 20, {"kernel_shape": [2, 2]}, "Supported opset is 1-19"),
    ("opset_averagepool_19", "AveragePool", 19, {"kernel_shape": [2, 2]}, "Supported opset is 1-18"),
    ("opset_lppool_1", "LpPool", 1, {"kernel_shape": [2, 2]}, "Supported opset is 2-17"),
    ("opset_lppool_18", "LpPool", 18, {"kernel_shape": [2, 2]}, "Supported opset is 2-17"),
    ("opset_globalmaxpool_20", "GlobalMaxPool", 20, {}, "Supported opset is 1-19"),
    ("auto_pad_empty", "MaxPool", 11, {"kernel_shape": [2, 2], "auto_pad": ""}, "Unsupported auto_pad parameter."),
    ("auto_pad_unknown", "MaxPool", 11, {"kernel_shape": [2, 2], "auto_pad": "SAME"},
     "Unsupported auto_pad parameter."),
    ("auto_pad_with_zero_pads", "MaxPool", 11, {"kernel_shape": [2, 2], "auto_pad": "SAME_UPPER", "pads": [0] * 4},
     "Invalid auto_pad/pads combination."),
    ("dilations", "MaxPool", 11, {"kernel_shape": [2, 2], "dilations": [2, 2]}, "Unsupported dilations parameter."),
    ("strides_length", "MaxPool", 11, {"kernel_shape": [2, 2], "strides": [1]}, "Unsupported stride parameter."),
    ("pads_odd", "MaxPool", 11, {"kernel_shape": [2, 2], "pads": [1, 1, 1]}, "Unsupported pads size."),
    ("pads_beyond_kernel", "MaxPool", 11, {"kernel_shape": [2, 2], "pads": [2, 0, 0, 0]},
     "Unsupported pads value. Pad should be smaller than kernel."),
    ("pads_negative", "AveragePool", 11, {"kernel_shape": [2, 2], "pads": [-1, 0, 0, 0]},
     "Unsupported pads value. Pad should be smaller than kernel."),
    ("storage_order_opset7", "MaxPool", 7, {"kernel_shape": [2, 2], "storage_order": 0},
     "Unsupported storage_order parameter."),
    ("lp_p3", "LpPool", 11, {"kernel_shape": [2, 2], "p": 3}, "Unsupported Lp operation."),
    ("unknown_attribute", "AveragePool", 11, {"kernel_shape": [2, 2], "foo": 1}, "Unknown attribute 'foo' is found."),
    ("globallppool_unknown", "GlobalLpPool", 2, {"foo": 1}, "Unknown attribute 'foo' is found."),
    ("no_kernel_shape", "MaxPool", 11, {}, "Pooling window is not specified."),
    ("kernel_zero", "AveragePool", 11, {"kernel_shape": [2, 0]},
     "Unsupported kernel_shape value. Kernel should be 1 or more."),
    ("stride_zero", "MaxPool", 11, {"kernel_shape": [2, 2], "strides": [1, 0]},
     "Unsupported stride parameter. Stride should be 1 or more."),
    ("kernel_rank", "MaxPool", 11, {"kernel_shape": [2]}, "kernel_shape has 1 axes, but the input has 2 spatial axes."),
    ("kernel_beyond_padded", "MaxPool", 11, {"kernel_shape": [9, 2], "pads": [1, 0, 1, 0]},
     "kernel_shape[0] = 9 does not fit the padded input extent 8."),
    ("kernel_beyond_valid", "AveragePool", 11, {"kernel_shape": [2, 7], "auto_pad": "VALID"},
     "kernel_shape[1] = 7 does not fit the padded input extent 6."),
]
for tag, op, opset, attrs, text in refusals:
    case("refuse_" + tag, op, opset, x, [], attrs=attrs, error=(E, text))
case("refuse_two_outputs_average", "AveragePool", 11, x, [], attrs={"kernel_shape": [2, 2]}, n_outputs=2,
     error=(E, "Expected 1 output blob, but 2 blobs specified."))
case("refuse_three_outputs_max", "MaxPool", 11, x, [], attrs={"kernel_shape": [2, 2]}, n_outputs=3,
     error=(E, "Expected 1-2 output blobs, but 3 blobs specified."))
case("refuse_rank2", "GlobalAveragePool", 1, rand([2, 3]), [], error=(E, "Unexpected input dim."))
case("refuse_rank2_local", "MaxPool", 11, rand([2, 3]), [], attrs={"kernel_shape": [2]},
     error=(E, "Unexpected input dim."))
case("refuse_missing_input", "MaxPool", 11, None, [], attrs={"kernel_shape": [2, 2]},
     error=(E, "Expected 1 input blob, but 0 blobs specified."))

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(blocks) + "\n")
