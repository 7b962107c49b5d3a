"""Writes one-node ONNX models of Resize and Upsample with the inputs to feed
and the outputs of onnx's resize reference (interpolate_nd), of a numpy
rendering of the rounding rules it lacks, or the refusal to meet. The format
of cases.txt is that of make_pooling_models.py; inputs are fed by graph input
index, constants are initializers."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from onnx.backend.test.case.node.resize import cubic_coeffs, interpolate_nd, linear_coeffs, nearest_coeffs

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261220)
blocks = []
NAMES = set()
F32, I64 = TensorProto.FLOAT, TensorProto.INT64


def tensor_line(kind, index, a):
    a = np.asarray(a)
    dims = " ".join(str(d) for d in a.shape)
    flat = a.astype(np.float64).reshape(-1)
    return "%s %d %d %s %d %s" % (kind, index, a.ndim, dims, flat.size, " ".join("%.9g" % v for v in flat))


def case(name, op, opset, inputs, expects, attrs=None, threads=1, tol=1e-5, error=None, runs=None, exact=False):
    """inputs: (name, type, value, constant) or None for an empty place;
    runs: [([fed values], [outputs])] when there are several runs."""
    assert name not in NAMES, name
    NAMES.add(name)
    graph_inputs, inits, node_inputs, fed = [], [], [], []
    for entry in inputs:
        if entry is None:
            node_inputs.append("")
            continue
        iname, itype, value, constant = entry
        node_inputs.append(iname)
        value = np.asarray(value, dtype=np.float32 if itype == F32 else np.int64)
        if constant:
            inits.append(numpy_helper.from_array(value, iname))
        else:
            graph_inputs.append(helper.make_tensor_value_info(iname, itype, [None] * value.ndim))
            fed.append(value)
    node = helper.make_node(op, node_inputs, ["y"], name="n", **(attrs or {}))
    graph = helper.make_graph([node], name, graph_inputs, [helper.make_tensor_value_info("y", F32, None)],
                              initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))
    lines = ["case %s %d %s %g" % (name, threads, "error" if error else "values", 0 if exact else tol)]
    if error:
        lines.append("error %d %s" % error)
    for feeds, outs in (runs if runs is not None else [(fed, expects)]):
        lines.append("run")
        for i, v in enumerate(feeds):
            lines.append(tensor_line("in", i, v))
        for i, v in enumerate(outs):
            lines.append(tensor_line("exact" if exact else "out", i, v))
    lines.append("end")
    blocks.append("\n".join(lines))


def rand(shape):
    return rng.standard_normal(shape).astype(np.float32)


def X(a):
    return ("x", F32, a, False)


def const(name, values, t=F32):
    return (name, t, values, True)


EMPTY = np.zeros([0], np.float32)


def onnx_resize(x, scales, mode, coeffs, **kw):
    return interpolate_nd(x, coeffs, scale_factors=scales, **kw).astype(np.float32)


# ---- nearest: four rounding modes x five coordinate modes of onnx's reference, compared exactly.
x = rand([1, 2, 4, 6])
for sname, scales in (("up", [1.0, 1.0, 1.5, 2.0]), ("down", [1.0, 1.0, 0.5, 0.5])):
    for nm in ("round_prefer_floor", "round_prefer_ceil", "floor", "ceil"):
        for ctm in ("half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_crop_and_resize"):
            # roi 0.2 on the 6-wide axis would put a coordinate on 1.0000000149
            # (double) against 1.0 (single precision), where ceil differs.
            roi = np.array([0, 0, 0.13, 0.21, 1, 1, 0.87, 0.73], np.float32)
            kw = {"coordinate_transformation_mode": ctm}
            if ctm == "tf_crop_and_resize":
                kw["roi"] = roi
                kw["extrapolation_value"] = 0.0
            want = onnx_resize(x, scales, "nearest", lambda r, nm=nm: nearest_coeffs(r, mode=nm), **kw)
            case("nearest_%s_%s_%s" % (sname, nm, ctm), "Resize", 13,
                 [X(x), const("roi", roi if ctm == "tf_crop_and_resize" else EMPTY), const("scales", scales)],
                 [want], attrs={"mode": "nearest", "nearest_mode": nm, "coordinate_transformation_mode": ctm},
                 exact=True, threads=3)


# tf_half_pixel_for_nn (opset 12) and trunc_or_ceil (Upsample, Resize 10): numpy renderings of their rules.
def nearest_rule(x, scales, coord, rounding):
    out = x
    for axis, s in enumerate(scales):
        n_in = out.shape[axis]
        n_out = max(1, int(np.floor(np.float32(n_in) * np.float32(s))))
        idx = []
        for o in range(n_out):
            c = coord(o, s)
            r = rounding(c, s)
            idx.append(min(max(int(r), 0), n_in - 1))
        out = np.take(out, idx, axis=axis)
    return out


def trunc_or_ceil(c, s):
    return np.trunc(c) if s >= 1 else np.ceil(c)


for sname, scales in (("up", [1.0, 1.0, 1.5, 2.0]), ("down", [1.0, 1.0, 0.5, 0.75])):
    want = nearest_rule(x, scales, lambda o, s: (o + 0.5) / s, lambda c, s: np.ceil(c - 0.5))
    case("nearest_%s_tf_half_pixel_for_nn" % sname, "Resize", 12, [X(x), const("roi", EMPTY), const("scales", scales)],
         [want], attrs={"coordinate_transformation_mode": "tf_half_pixel_for_nn"}, exact=True)
    want = nearest_rule(x, scales, lambda o, s: o / s, trunc_or_ceil)
    case("resize10_%s_trunc_or_ceil" % sname, "Resize", 10, [X(x), const("scales", scales)], [want], exact=True)
    case("upsample9_%s_trunc_or_ceil" % sname, "Upsample", 9, [X(x), const("scales", scales)], [want], exact=True)
    for opset in (7, 8):
        case("upsample%d_%s_attribute" % (opset, sname), "Upsample", opset, [X(x)], [want],
             attrs={"scales": scales}, exact=True)

# ---- linear at ranks 1, 2, 4 (the 2-D kernel for 2 and 4) and 5 (the layer's own path).
# Whole output extents: the reference's align_corners divides by the unfloored one.
for rank, shape, scales in ((1, [8], [2.5]), (2, [5, 6], [1.6, 2.0]), (4, [1, 3, 6, 8], [1, 1, 2.0, 1.5]),
                            (5, [1, 2, 4, 4, 5], [1, 2, 1.5, 2, 0.6])):
    xl = rand(shape)
    for ctm in ("half_pixel", "align_corners", "asymmetric", "pytorch_half_pixel"):
        want = onnx_resize(xl, scales, "linear", linear_coeffs, coordinate_transformation_mode=ctm)
        for threads in ((1, 3, 8) if rank == 5 else (1,)):
            case("linear_r%d_%s_t%d" % (rank, ctm, threads), "Resize", 13,
                 [X(xl), const("roi", EMPTY), const("scales", scales)], [want],
                 attrs={"mode": "linear", "coordinate_transformation_mode": ctm}, threads=threads)
# The same rank-4 case through the kernel and, with a leading axis resized, the own path.
xl = rand([2, 3, 6, 7])
for tag, scales in (("kernel", [1, 1, 2.0, 1.5]), ("own_path", [1.5, 1, 2.0, 1.5])):
    want = onnx_resize(xl, scales, "linear", linear_coeffs)
    case("linear_r4_route_" + tag, "Resize", 13, [X(xl), const("roi", EMPTY), const("scales", scales)], [want],
         attrs={"mode": "linear"})

# ---- cubic with and without exclude_outside, A = -0.5 and -0.75.
xc = rand([1, 2, 5, 6])
for A in (-0.5, -0.75):
    for excl in (0, 1):
        for sname, scales in (("up", [1, 1, 2.0, 1.5]), ("down", [1, 1, 0.6, 0.5])):
            want = onnx_resize(xc, scales, "cubic", lambda r, A=A: cubic_coeffs(r, A), exclude_outside=excl)
            case("cubic_%s_a%g_x%d" % (sname, -A, excl), "Resize", 13,
                 [X(xc), const("roi", EMPTY), const("scales", scales)], [want],
                 attrs={"mode": "cubic", "cubic_coeff_a": A, "exclude_outside": excl}, tol=1e-4)
want = onnx_resize(xc, [1, 1, 2.0, 2.0], "cubic", cubic_coeffs, coordinate_transformation_mode="align_corners")
case("cubic_align_corners", "Resize", 13, [X(xc), const("roi", EMPTY), const("scales", [1, 1, 2.0, 2.0])], [want],
     attrs={"mode": "cubic", "coordinate_transformation_mode": "align_corners"}, tol=1e-4)

# ---- tf_crop_and_resize with extrapolation 7: linear takes roi values on the last two axes only.
xr = rand([2, 3, 5, 6])
roi = np.array([0.5, 0.2, -0.2, 0.1, 1.0, 0.9, 1.1, 0.8], np.float32)
used = np.array([0, 0, -0.2, 0.1, 1, 1, 1.1, 0.8], np.float32)
for rank4, scales in (("kernel", [1, 1, 1.6, 1.5]),):
    want = onnx_resize(xr, scales, "linear", linear_coeffs, coordinate_transformation_mode="tf_crop_and_resize",
                       roi=used, extrapolation_value=7.0)
    case("crop_linear_" + rank4, "Resize", 13, [X(xr), const("roi", roi), const("scales", scales)], [want],
         attrs={"mode": "linear", "coordinate_transformation_mode": "tf_crop_and_resize", "extrapolation_value": 7.0})
xr5 = rand([1, 2, 3, 5, 6])
roi5 = np.array([0, 0, 0.3, -0.2, 0.1, 1, 1, 0.6, 1.1, 0.8], np.float32)
used5 = np.array([0, 0, 0, -0.2, 0.1, 1, 1, 1, 1.1, 0.8], np.float32)
want = onnx_resize(xr5, [1, 1, 2, 1.6, 1.5], "linear", linear_coeffs,
                   coordinate_transformation_mode="tf_crop_and_resize", roi=used5, extrapolation_value=7.0)
case("crop_linear_r5", "Resize", 13, [X(xr5), const("roi", roi5), const("scales", [1, 1, 2, 1.6, 1.5])], [want],
     attrs={"mode": "linear", "coordinate_transformation_mode": "tf_crop_and_resize", "extrapolation_value": 7.0})
want = onnx_resize(xr, [1, 1, 1.6, 1.5], "cubic", cubic_coeffs, coordinate_transformation_mode="tf_crop_and_resize",
                   roi=used, extrapolation_value=7.0)
case("crop_cubic", "Resize", 13, [X(xr), const("roi", roi), const("scales", [1, 1, 1.6, 1.5])], [want],
     attrs={"mode": "cubic", "coordinate_transformation_mode": "tf_crop_and_resize", "extrapolation_value": 7.0},
     tol=1e-4)

# ---- sizes (1, 3, 7, 7) -> (1, 3, 31, 31); the scales are 31 / 7 in single precision.
xs = rand([1, 3, 7, 7])
want = interpolate_nd(xs, linear_coeffs, output_size=[1, 3, 31, 31]).astype(np.float32)
case("sizes_7_to_31", "Resize", 13, [X(xs), None, None, const("sizes", [1, 3, 31, 31], I64)], [want],
     attrs={"mode": "linear"}, tol=1e-5)
case("sizes_opset11", "Resize", 11, [X(xs), const("roi", EMPTY), const("scales", EMPTY),
                                     const("sizes", [1, 3, 31, 31], I64)], [want], attrs={"mode": "linear"})

# ---- non-constant roi and scales, changing between runs (the kernel follows the new values).
xv = rand([1, 2, 5, 6])
runs = []
for scales in ([1, 1, 2.0, 2.0], [1, 1, 2.0, 2.0], [1, 1, 2.2, 2.1], [1, 1, 2.0, 2.0]):
    runs.append(([xv, np.array(scales, np.float32)],
                 [onnx_resize(xv, scales, "linear", linear_coeffs)]))
case("scales_per_run", "Resize", 13, [X(xv), const("roi", EMPTY), ("scales", F32, np.ones(4), False)], [],
     attrs={"mode": "linear"}, runs=runs)
runs = []
for r in ([0, 0, 0.1, 0.2, 1, 1, 0.9, 0.7], [0, 0, 0.3, 0.0, 1, 1, 0.8, 1.2], [0, 0, 0.1, 0.2, 1, 1, 0.9, 0.7]):
    r = np.array(r, np.float32)
    runs.append(([xv, r], [onnx_resize(xv, [1, 1, 1.6, 1.5], "linear", linear_coeffs,
                                       coordinate_transformation_mode="tf_crop_and_resize", roi=r,
                                       extrapolation_value=-1.0)]))
case("roi_per_run", "Resize", 13, [X(xv), ("roi", F32, np.zeros(8), False), const("scales", [1, 1, 1.6, 1.5])], [],
     attrs={"mode": "linear", "coordinate_transformation_mode": "tf_crop_and_resize", "extrapolation_value": -1.0},
     runs=runs)

# ---- An extent forced to 1: the coordinate 49.5 on an axis of 5 reads the last position.
for rank in (4, 5):
    shape = [1, 2, 5, 5] if rank == 4 else [1, 1, 2, 5, 5]
    xf = rand(shape)
    scales = [1] * (rank - 2) + [0.01, 0.01]
    want = xf[..., 4:5, 4:5]
    case("forced_to_one_r%d" % rank, "Resize", 13, [X(xf), const("roi", EMPTY), const("scales", scales)], [want],
         attrs={"mode": "linear"})
    case("forced_to_one_nearest_r%d" % rank, "Resize", 13, [X(xf), const("roi", EMPTY), const("scales", scales)],
         [xf[..., 4:5, 4:5]], attrs={"coordinate_transformation_mode": "half_pixel", "nearest_mode": "ceil"},
         exact=True)

# ---- Rows split over the pool give the same bits at 1, 3 and 8 threads.
xb = rand([1, 8, 40, 30])
# half_pixel with round_prefer_floor doubles every element along both axes.
want = xb.repeat(2, axis=2).repeat(2, axis=3)
for threads in (1, 3, 8):
    case("nearest_big_t%d" % threads, "Resize", 13, [X(xb), const("roi", EMPTY), const("scales", [1, 1, 2, 2])],
         [want], exact=True, threads=threads)

# ---- Refusals.
x4 = rand([1, 1, 4, 4])
S = lambda v: const("scales", v)
R = const("roi", EMPTY)
refusals = [
    ("opset_resize_9", "Resize", 9, [X(x4), S([1, 1, 2, 2])], {}, (-10, "Supported opset is 10-17")),
    ("opset_resize_18", "Resize", 18, [X(x4), R, S([1, 1, 2, 2])], {}, (-10, "Supported opset is 10-17")),
    ("opset_upsample_10", "Upsample", 10, [X(x4), S([1, 1, 2, 2])], {}, (-10, "Supported opset is 7-9")),
    ("opset_upsample_6", "Upsample", 6, [X(x4)], {"scales": [1, 1, 2, 2]}, (-10, "Supported opset is 7-9")),
    ("upsample_cubic", "Upsample", 9, [X(x4), S([1, 1, 2, 2])], {"mode": "cubic"},
     (-10, "Unexpected attribute(mode) value [ cubic ], opset=9")),
    ("mode_unknown", "Resize", 13, [X(x4), R, S([1, 1, 2, 2])], {"mode": "Linear"},
     (-10, "Unexpected attribute(mode) value [ Linear ], opset=13")),
    ("nearest_mode_unknown", "Resize", 13, [X(x4), R, S([1, 1, 2, 2])], {"nearest_mode": "round"},
     (-10, "Unexpected attribute(nearest_mode) value [ round ], opset=13")),
    ("tf_half_pixel_opset13", "Resize", 13, [X(x4), R, S([1, 1, 2, 2])],
     {"coordinate_transformation_mode": "tf_half_pixel_for_nn"},
     (-10, "Unexpected attribute(coordinate_transformation_mode) value [ tf_half_pixel_for_nn ], opset=13")),
    ("scales_attribute_opset9", "Upsample", 9, [X(x4), S([1, 1, 2, 2])], {"scales": [1, 1, 2, 2]},
     (-10, "Unknown attribute 'scales' is found.")),
    ("unknown_attribute", "Resize", 13, [X(x4), R, S([1, 1, 2, 2])], {"antialias": 1},
     (-10, "Unknown attribute 'antialias' is found.")),
    ("opset11_two_inputs", "Resize", 11, [X(x4), S([1, 1, 2, 2])], {}, (-128, "Invalid number of input blobs.")),
    ("opset10_three_inputs", "Resize", 10, [X(x4), R, S([1, 1, 2, 2])], {}, (-128, "Invalid number of input blobs.")),
    ("cubic_leading_scale", "Resize", 13, [X(x4), R, S([2, 1, 2, 2])], {"mode": "cubic"},
     (-9, "scale[0] must be 1.0, but scale[0] is 2.000000")),
    ("cubic_one_scale", "Resize", 13, [X(rand([6])), R, S([2])], {"mode": "cubic"},
     (-9, "Cubic supports 2 or greater dimensions resize.")),
    ("both_scales_and_sizes", "Resize", 13, [X(x4), R, S([1, 1, 2, 2]), const("sizes", [1, 1, 8, 8], I64)], {},
     (-10, "Only one of scales and sizes can be specified.")),
    ("roi_missing_opset11", "Resize", 11, [X(x4), None, S([1, 1, 2, 2])], {},
     (-10, "Opset is 11 but roi is unspecified.")),
    ("scales_type", "Resize", 13, [X(x4), R, ("scales", I64, [1, 1, 2, 2], True)], {},
     (-10, "Unexpected input[2] datatype. Expected is float32 but actual is int64 .")),
    ("roi_type", "Resize", 13, [X(x4), ("roi", I64, [0] * 8, True), S([1, 1, 2, 2])], {},
     (-10, "Unexpected input[1] datatype. Expected is float32|float64|float16|bfloat16, but actual is int64 .")),
    ("sizes_length", "Resize", 13, [X(x4), None, None, const("sizes", [1, 8, 8], I64)], {},
     (-4, "Invalid input dimension and weight(size).")),
    ("scales_rank2", "Resize", 13, [X(x4), R, const("scales", [[1, 1], [2, 2]])], {},
     (-4, "Unexpected size of weight data.")),
    ("roi_length", "Resize", 13, [X(x4), const("roi", [0, 0, 1, 1]), S([1, 1, 2, 2])],
     {"coordinate_transformation_mode": "tf_crop_and_resize"}, (-4, "Invalid input dim and weight(roi).")),
    ("scales_short", "Resize", 13, [X(x4), R, S([2, 2])], {}, (-4, "scales has 2 elements for an input of rank 4.")),
    ("scales_negative", "Resize", 13, [X(x4), R, S([1, 1, -2, 2])], {},
     (-4, "scale[2] is not a positive finite number.")),
    ("scales_zero", "Resize", 13, [X(x4), R, S([1, 1, 2, 0])], {}, (-4, "scale[3] is not a positive finite number.")),
    ("scales_nan", "Resize", 13, [X(x4), R, S([1, np.nan, 2, 2])], {},
     (-4, "scale[1] is not a positive finite number.")),
    ("sizes_negative", "Resize", 13, [X(x4), None, None, const("sizes", [1, 1, -8, 8], I64)], {},
     (-4, "sizes[2] is out of range.")),
    ("sizes_2to32", "Resize", 13, [X(x4), None, None, const("sizes", [1, 1, 8, 4294967296], I64)], {},
     (-4, "sizes[3] is out of range.")),
    ("rank_32", "Resize", 13, [X(np.zeros([1] * 32, np.float32)), R, S([1] * 32)], {},
     (-10, "Input of more than 32 dimensions is not supported.")),
]
for tag, op, opset, ins, attrs, err in refusals:
    case("refuse_" + tag, op, opset, ins, [], attrs=attrs, error=err)
case("rank_31_accepted", "Resize", 13, [X(np.arange(2, dtype=np.float32).reshape([1] * 30 + [2])), R, S([1] * 31)],
     [np.arange(2, dtype=np.float32).reshape([1] * 30 + [2])], exact=True)
case("exclude_outside_2_is_false", "Resize", 13, [X(xc), R, S([1, 1, 2.0, 1.5])],
     [onnx_resize(xc, [1, 1, 2.0, 1.5], "cubic", cubic_coeffs)],
     attrs={"mode": "cubic", "exclude_outside": 2}, tol=1e-4)

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(blocks) + "\n")
