"""Writes one-node ONNX models of GridSample with the inputs to feed and
torch's grid_sample outputs (or a known answer), or the refusal to meet; the
format of cases.txt is that of make_pooling_models.py."""
import os
import sys

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261222)
blocks = []
NAMES = set()
F32 = TensorProto.FLOAT
MODES = ("bilinear", "nearest", "bicubic")
PADDINGS = ("zeros", "border", "reflection")


def tensor_line(kind, index, a):
    a = np.asarray(a)
    dims = " ".join(str(d) for d in a.shape)
    flat = a.astype(np.float64).reshape(-1)
    return "%s %d %d %s %d %s" % (kind, index, a.ndim, dims, flat.size, " ".join("%.9g" % v for v in flat))


def case(name, x, grid, expect, attrs, opset=16, threads=1, tol=1e-5, error=None, names=("x", "grid")):
    assert name not in NAMES, name
    NAMES.add(name)
    fed = [np.asarray(x, np.float32), np.asarray(grid, np.float32)]
    graph_inputs = [helper.make_tensor_value_info(n, F32, [None] * v.ndim) for n, v in zip(("x", "grid"), fed)]
    node = helper.make_node("GridSample", list(names), ["y"], name="n", **attrs)
    graph = helper.make_graph([node], name, graph_inputs, [helper.make_tensor_value_info("y", F32, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))
    lines = ["case %s %d %s %g" % (name, threads, "error" if error else "values", tol)]
    if error:
        lines.append("error %d %s" % error)
    lines.append("run")
    for i, v in enumerate(fed):
        lines.append(tensor_line("in", i, v))
    if expect is not None:
        lines.append(tensor_line("out", 0, expect))
    lines.append("end")
    blocks.append("\n".join(lines))


def unnormalise(v, size, align):
    v = np.float32(v)
    if align:
        return ((v + np.float32(1)) * np.float32(0.5)) * np.float32(size - 1)
    return ((v + np.float32(1)) * np.float32(size) - np.float32(1)) * np.float32(0.5)


def normalise(i, size, align):
    i = i.astype(np.float64)
    if align and size == 1:
        return np.zeros_like(i)
    return (2 * i / (size - 1) - 1) if align else ((2 * i + 1) / size - 1)


def border_grid(grid, h, w, align, mode):
    """The layer clamps both coordinates of a point when either lies outside
    [offset, size - 1 - offset] (nearest after rounding); torch clamps each
    on its own, and for bicubic not at all. Clamped here, torch agrees."""
    ix, iy = unnormalise(grid[..., 0], w, align), unnormalise(grid[..., 1], h, align)
    if mode == "nearest":
        ix, iy = np.rint(ix), np.rint(iy)
    off = 0.0 if align else -0.5
    outside = (ix < off) | (ix > w - 1 - off) | (iy < off) | (iy > h - 1 - off)
    g = grid.astype(np.float64).copy()
    g[..., 0] = np.where(outside, normalise(np.clip(ix, 0, w - 1), w, align), g[..., 0])
    g[..., 1] = np.where(outside, normalise(np.clip(iy, 0, h - 1), h, align), g[..., 1])
    return g.astype(np.float32)


def torch_sample(x, grid, mode, padding, align):
    h, w = x.shape[2:]
    if padding == "border":
        grid = border_grid(grid, h, w, align, mode)
    return torch.nn.functional.grid_sample(torch.from_numpy(x), torch.from_numpy(grid), mode=mode,
                                           padding_mode=padding, align_corners=bool(align)).numpy()


def attrs_of(mode, padding, align):
    return {"mode": mode, "padding_mode": padding, "align_corners": align}


# Every mode x padding x align_corners (-1 counts as set), on points inside
# and beyond [-1, 1] and exactly on its ends.
x = rng.standard_normal([2, 3, 5, 7]).astype(np.float32)
grid = rng.uniform(-1.6, 1.6, [2, 4, 6, 2]).astype(np.float32)
grid[0, 0, :4] = [[-1, -1], [1, 1], [-1, 1], [1, -1]]
for mode in MODES:
    for padding in PADDINGS:
        for align in (-1, 0, 1):
            case("%s_%s_align%d" % (mode, padding, align), x, grid, torch_sample(x, grid, mode, padding, align),
                 attrs_of(mode, padding, align))

# Axes of size 1 (a 1-wide axis under reflection with align_corners maps
# every index to column 0) and far-out points mirrored several times.
x1 = rng.standard_normal([1, 2, 4, 1]).astype(np.float32)
grid1 = rng.uniform(-7, 7, [1, 3, 5, 2]).astype(np.float32)
for mode in MODES:
    for padding in PADDINGS:
        for align in (0, 1):
            case("width1_%s_%s_align%d" % (mode, padding, align), x1, grid1,
                 torch_sample(x1, grid1, mode, padding, align), attrs_of(mode, padding, align))

# Defaults: bilinear, zeros, align_corners not set; a point at x = -1 mixes
# column 0 with the zero outside at equal weights.
case("defaults", x, grid, torch_sample(x, grid, "bilinear", "zeros", 0), {})
xs = np.arange(4, dtype=np.float32).reshape(1, 1, 1, 4) + 1
case("half_outside_left", xs, [[[[-1, 0]]]], [[[[0.5]]]], {}, tol=0)

# Nearest on halves: ix 1.5 and 2.5 both sample column 2 (halves to even).
xh = np.arange(5, dtype=np.float32).reshape(1, 1, 1, 5) * 10
case("nearest_halves", xh, [[[[-0.25, 0], [0.25, 0]]]], [[[[20, 20]]]],
     attrs_of("nearest", "zeros", 1), tol=0)

# Reflection without align_corners: tap -1 reads column 0, tap W column W - 1.
case("reflection_edges", xh, [[[[-1.2, 0], [1.2, 0]]]], [[[[0, 40]]]], attrs_of("nearest", "reflection", 0), tol=0)

# Outputs of zero elements: H_out = 0, and an empty X under an empty output.
case("h_out_0", x, np.zeros([2, 0, 3, 2], np.float32), np.zeros([2, 3, 0, 3], np.float32), {})
case("empty_x_empty_grid", np.zeros([1, 2, 0, 4], np.float32), np.zeros([1, 0, 2, 2], np.float32),
     np.zeros([1, 2, 0, 2], np.float32), {})

# Above the 4096-element split at 1, 3 and 8 threads.
xl = rng.standard_normal([2, 5, 30, 40]).astype(np.float32)
gl = rng.uniform(-1.2, 1.2, [2, 41, 53, 2]).astype(np.float32)
for mode in MODES:
    for threads in (1, 3, 8):
        case("large_%s_t%d" % (mode, threads), xl, gl, torch_sample(xl, gl, mode, "reflection", 0),
             attrs_of(mode, "reflection", 0), threads=threads)

# Hostile points under reflection: NaN, 1e9 and -1e9 on a 56-wide axis. No
# reference: the test checks that every nearest output is an element of X
# and every other output is finite or NaN, and ASan that nothing outside X
# is read.
xr = rng.standard_normal([1, 2, 3, 56]).astype(np.float32)
gr = np.array([[[[np.nan, 0], [0, np.nan], [1e9, 0], [-1e9, 0], [0, 1e9], [np.inf, -np.inf], [0.3, 0.1]]]],
              np.float32)
for mode in MODES:
    for align in (0, 1):
        case("hostile_%s_align%d" % (mode, align), xr, gr, None, attrs_of(mode, "reflection", align))

# Refusals.
E = -10
g2 = grid[:1]
refusals = [
    ("opset_15", x[:1], g2, {}, 15, "Supported opset is 16-19"),
    ("opset_20", x[:1], g2, {}, 20, "Supported opset is 16-19"),
    ("mode_linear", x[:1], g2, {"mode": "linear"}, 16, "Unexpected attribute(mode) value [ linear ], opset=16"),
    ("mode_cubic", x[:1], g2, {"mode": "cubic"}, 17, "Unexpected attribute(mode) value [ cubic ], opset=17"),
    ("padding_case", x[:1], g2, {"padding_mode": "Zeros"}, 16,
     "Unexpected attribute(padding_mode) value [ Zeros ], opset=16"),
    ("align_2", x[:1], g2, {"align_corners": 2}, 19, "Unexpected attribute(align_corners) value [ 2 ], opset=19"),
    ("unknown_attribute", x[:1], g2, {"antialias": 1}, 16, "Unknown attribute 'antialias' is found."),
    ("other_n", x, g2, {}, 16, "expect same N in input and grid"),
    ("grid_last_3", x[:1], np.zeros([1, 2, 2, 3], np.float32), {}, 16, "expect 2 in second dimension of grid shape"),
    ("rank_5", x[:1, :, None], g2, {}, 16, "expect 4 dimensions in input and grid, but input dim=5 and grid dim=4"),
    ("grid_rank_3", x[:1], g2[0], {}, 16, "expect 4 dimensions in input and grid, but input dim=4 and grid dim=3"),
    ("empty_x", np.zeros([1, 3, 0, 7], np.float32), g2, {}, 16, "input is empty, but the output is not"),
]
for tag, xr, gr, attrs, opset, text in refusals:
    case("refuse_" + tag, xr, gr, None, attrs, opset=opset, error=(E, text))
case("refuse_first_input_unnamed", x[:1], g2, None, {}, error=(E, "needs 2 input blob"), names=("", "grid"))

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(blocks) + "\n")
