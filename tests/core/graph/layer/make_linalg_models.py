"""Writes one-node ONNX models of the linear-algebra, spectral and detection
operators with the inputs to feed and the outputs of independent
references: torchvision's batched_nms and roi_align, a small Python greedy
suppression, numpy's einsum (in float64), fft, ifft and rfft, linalg.det
and stable argsort. The format of cases.txt is that of
make_pooling_models.py; inputs are fed by graph input index, constants are
initializers."""
import os
import sys

import numpy as np
import onnx
import torch
import torchvision
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261219)
blocks = []
NAMES = set()
F32, I64 = TensorProto.FLOAT, TensorProto.INT64


def tensor_line(kind, index, a):
    a = np.asarray(a)
    dims = " ".join(str(d) for d in a.shape)
    flat = a.astype(np.float64).reshape(-1)
    return "%s %d %d %s %d %s" % (kind, index, a.ndim, dims, flat.size, " ".join("%.9g" % v for v in flat))


def case(name, op, opset, inputs, expects, attrs=None, tol=1e-5, exact=None, threads=1):
    """inputs: (name, type, value, constant) or None for an empty place;
    expects: the outputs in order; exact: indices of outputs compared bit
    for bit (all when tol is 0)."""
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
            graph_inputs.append(helper.make_tensor_value_info(iname, itype, list(value.shape)))
            fed.append(value)
    outs = ["y%d" % i for i in range(len(expects))]
    node = helper.make_node(op, node_inputs, outs, name="n", **(attrs or {}))
    graph = helper.make_graph([node], name, graph_inputs, [helper.make_tensor_value_info(o, F32, None) for o in outs],
                              initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))
    lines = ["case %s %d values %g" % (name, threads, tol), "run"]
    for i, v in enumerate(fed):
        lines.append(tensor_line("in", i, v))
    for i, v in enumerate(expects):
        lines.append(tensor_line("exact" if exact is not None and i in exact else "out", i, v))
    blocks.append("\n".join(lines))


# ---- NonMaxSuppression ----

def corner_boxes(batches, n):
    """[y1, x1, y2, x2] with the corners in order, on a 100 x 100 field."""
    y1x1 = rng.uniform(0, 90, (batches, n, 2))
    hw = rng.uniform(2, 20, (batches, n, 2))
    return np.concatenate([y1x1, y1x1 + hw], axis=2).astype(np.float32)


def greedy(boxes, scores, limit, iou, threshold):
    """Per class: candidates above threshold by descending score (ties by
    index), each kept box suppressing later ones that overlap it by more
    than iou. boxes: [N, 4] as [y1, x1, y2, x2]."""
    y1, x1 = np.minimum(boxes[:, 0], boxes[:, 2]), np.minimum(boxes[:, 1], boxes[:, 3])
    y2, x2 = np.maximum(boxes[:, 0], boxes[:, 2]), np.maximum(boxes[:, 1], boxes[:, 3])
    area = (y2 - y1).astype(np.float64) * (x2 - x1)
    order = [i for i in sorted(range(len(scores)), key=lambda i: (-scores[i], i)) if scores[i] > threshold]
    kept = []
    while order and len(kept) < limit:
        best = order.pop(0)
        kept.append(best)
        rest = []
        for j in order:
            w = min(x2[best], x2[j]) - max(x1[best], x1[j])
            h = min(y2[best], y2[j]) - max(y1[best], y1[j])
            inter = w * h if w > 0 and h > 0 else 0.0
            if not inter / (area[best] + area[j] - inter) > iou:
                rest.append(j)
        order = rest
    return kept


def nms_rows(boxes, scores, limit, iou, threshold, torch_ref):
    rows = []
    for b in range(boxes.shape[0]):
        if torch_ref:
            # All classes at once, told apart by batched_nms's class index.
            classes = scores.shape[1]
            s = torch.from_numpy(scores[b].reshape(-1))
            tb = torch.from_numpy(np.tile(boxes[b][:, [1, 0, 3, 2]], (classes, 1)))
            cls = torch.arange(classes).repeat_interleave(boxes.shape[1])
            idx = torch.nonzero(s > threshold).reshape(-1)
            kept = idx[torchvision.ops.batched_nms(tb[idx], s[idx], cls[idx], iou)]
            per = {c: [int(i) % boxes.shape[1] for i in kept if int(cls[i]) == c][:limit] for c in range(classes)}
        else:
            per = {c: greedy(boxes[b], scores[b, c], limit, iou, threshold) for c in range(scores.shape[1])}
        for c in range(scores.shape[1]):
            rows += [[b, c, i] for i in per[c]]
    return np.array(rows, dtype=np.int64).reshape(-1, 3)


def nms_case(name, boxes, scores, limit, iou, threshold, torch_ref=False, centre=False):
    fed = boxes
    if centre:
        fed = np.concatenate([(boxes[..., 1:2] + boxes[..., 3:4]) / 2, (boxes[..., 0:1] + boxes[..., 2:3]) / 2,
                              boxes[..., 3:4] - boxes[..., 1:2], boxes[..., 2:3] - boxes[..., 0:1]], axis=2)
    inputs = [("boxes", F32, fed, False), ("scores", F32, scores, False),
              None if limit is None else ("limit", I64, [limit], True),
              ("iou", F32, [iou], True), ("threshold", F32, [threshold], True)]
    n = boxes.shape[1]
    count = 0 if limit is None else max(0, min(limit, n))
    want = nms_rows(boxes, scores, count, iou, threshold, torch_ref) if count else np.zeros((0, 3), np.int64)
    case(name, "NonMaxSuppression", 11, inputs, [want], {"center_point_box": 1 if centre else 0}, tol=0)


# 1000 boxes, 3 classes, 2 batches, tie-free scores: torchvision's batched_nms.
boxes = corner_boxes(2, 1000)
scores = (rng.permutation(2 * 3 * 1000).reshape(2, 3, 1000) / 6000.0).astype(np.float32)
nms_case("nms_torchvision_1000", boxes, scores, 1000, 0.5, 0.1, torch_ref=True)
nms_case("nms_torchvision_1000_centre", boxes, scores, 1000, 0.5, 0.1, torch_ref=True, centre=True)
# The Python greedy reference: tied scores, swapped corners, the limit cases.
small = corner_boxes(2, 40)
small[0, ::3] = small[0, ::3][:, [2, 3, 0, 1]]
tied = np.round(rng.uniform(0, 1, (2, 2, 40)) * 8).astype(np.float32) / 8
for tag, limit in (("limit_3", 3), ("limit_above_n", 100), ("limit_absent", None), ("limit_negative", -2)):
    nms_case("nms_greedy_" + tag, small, tied, limit, 0.3, 0.2)

# ---- RoiAlign: average mode against torchvision.ops.roi_align ----

x = rng.standard_normal((2, 3, 12, 14)).astype(np.float32)
corners = rng.uniform(-2, 30, (24, 4)).astype(np.float32)
rois = np.concatenate([np.minimum(corners[:, :2], corners[:, 2:]), np.maximum(corners[:, :2], corners[:, 2:])], 1)
batch = (np.arange(24) % 2).astype(np.int64)
for mode, aligned in (("half_pixel", True), ("output_half_pixel", False)):
    for ratio in (0, 2):
        want = torchvision.ops.roi_align(torch.from_numpy(x),
                                         torch.from_numpy(np.concatenate([batch[:, None], rois], 1)).float(),
                                         (3, 4), 0.5, ratio if ratio else -1, aligned).numpy()
        for threads in (1, 8):
            case("roialign_%s_ratio%d_t%d" % (mode, ratio, threads), "RoiAlign", 16,
                 [("x", F32, x, False), ("rois", F32, rois, False), ("idx", I64, batch, False)], [want],
                 {"coordinate_transformation_mode": mode, "output_height": 3, "output_width": 4,
                  "sampling_ratio": ratio, "spatial_scale": 0.5}, threads=threads)

# ---- Einsum against numpy.einsum in float64 ----

EINSUM = [
    ("bmk,bkn->bmn", [(1, 2, 3), (5, 3, 4)]), ("bkm,bkn->bmn", [(1, 3, 2), (5, 3, 4)]),
    ("bmk,bnk->bmn", [(1, 2, 3), (5, 4, 3)]), ("bkm,bnk->bmn", [(1, 3, 2), (5, 4, 3)]),
    ("bkn,bmk->bmn", [(1, 3, 4), (5, 2, 3)]), ("bkn,bkm->bmn", [(1, 3, 4), (5, 3, 2)]),
    ("bnk,bmk->bmn", [(1, 4, 3), (5, 2, 3)]), ("bnk,bkm->bmn", [(1, 4, 3), (5, 3, 2)]),
    ("ii->i", [(4, 4)]), ("ii", [(4, 4)]), ("ij->", [(3, 5)]), ("ji", [(3, 5)]),
    ("mi,jn->mn", [(2, 3), (4, 5)]), ("...ij,...jk->...ik", [(2, 3, 4), (2, 4, 5)]),
    ("bhid,bhjd->bhij", [(2, 1, 3, 4), (2, 3, 5, 4)]),
]
for k, (equation, shapes) in enumerate(EINSUM):
    values = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    want = np.einsum(equation, *[v.astype(np.float64) for v in values])
    inputs = [("a%d" % i, F32, v, False) for i, v in enumerate(values)]
    case("einsum_%d" % k, "Einsum", 12, inputs, [want], {"equation": equation})
ints = [np.round(rng.uniform(-5, 5, s)) for s in ((2, 3), (3, 4))]
case("einsum_int64", "Einsum", 12, [("a", I64, ints[0], False), ("b", I64, ints[1], False)],
     [np.einsum("ij,jk->ik", *ints)], {"equation": "ij,jk->ik"}, tol=0)

# ---- DFT against numpy.fft ----

def dft_case(name, x, want, attrs, length=None):
    inputs = [("x", F32, x, False)]
    if length is not None:
        inputs.append(("n", I64, np.array(length), True))
    case(name, "DFT", 17, inputs, [np.stack([want.real, want.imag], axis=-1)], attrs, tol=2e-5)


for n in (8, 7, 13, 16):
    real = rng.standard_normal((3, n, 1)).astype(np.float32)
    dft_case("dft_real_%d" % n, real, np.fft.fft(real[..., 0].astype(np.float64), axis=1), {"axis": 1})
real = rng.standard_normal((2, 12, 1)).astype(np.float32)
dft_case("dft_padded_16", real, np.fft.fft(real[..., 0].astype(np.float64), 16, axis=1), {"axis": 1}, 16)
real = rng.standard_normal((2, 8, 1)).astype(np.float32)
dft_case("dft_truncated_4", real, np.fft.fft(real[..., 0].astype(np.float64), 4, axis=1), {"axis": 1}, 4)
z = rng.standard_normal((2, 10, 2)).astype(np.float32)
zc = z[..., 0].astype(np.float64) + 1j * z[..., 1]
dft_case("dft_complex_10", z, np.fft.fft(zc, axis=1), {"axis": 1})
dft_case("dft_inverse_10", z, np.fft.ifft(zc, axis=1), {"axis": 1, "inverse": 1})
real = rng.standard_normal((2, 9, 1)).astype(np.float32)
dft_case("dft_onesided_9", real, np.fft.rfft(real[..., 0].astype(np.float64), axis=1), {"axis": 1, "onesided": 1})
grid = rng.standard_normal((2, 5, 6, 1)).astype(np.float32)
dft_case("dft_axis_2", grid, np.fft.fft(grid[..., 0].astype(np.float64), axis=2), {"axis": 2})

# ---- TopK against numpy's stable argsort ----

ties = np.round(rng.uniform(0, 6, (3, 50, 7))).astype(np.float32)
for largest in (1, 0):
    for k in (5, 50):
        order = np.argsort(-ties if largest else ties, axis=1, kind="stable")[:, :k, :]
        case("topk_%s_k%d" % ("largest" if largest else "smallest", k), "TopK", 11,
             [("x", F32, ties, False), ("k", I64, [k], True)],
             [np.take_along_axis(ties, order, axis=1), order], {"axis": 1, "largest": largest}, tol=0)

# ---- Det against numpy.linalg.det ----

for tag, shape in (("5x5", (5, 5)), ("batch_3x4x4", (3, 4, 4))):
    m = (rng.standard_normal(shape) + 3 * np.eye(shape[-1])).astype(np.float32)
    case("det_" + tag, "Det", 11, [("x", F32, m, False)], [np.linalg.det(m.astype(np.float64))], tol=1e-4)

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(blocks) + "\n")
