#!/usr/bin/python3
"""Writes the object detector's test models, images and expected objects into
the folder given.

Every case is one line of detector_cases.txt:
  name algorithm categories format channel range image threshold iou
  input_width input_height anchors ordered
with the model <name>.onnx, the source image <image>.bin (its size and format
in images.txt), the anchors <name>_anchors.bin when anchors is 1 and the
expected objects <name>_objects.bin (category uint32, prob, x, y, w, h as
float32 each). input_width and input_height, when not 0, go to
tovraDetectorSetInputShape. ordered is 1 where the decoder defines the order
of its objects, 0 where only the order of their scores is defined.

Two kinds of model per algorithm: *_rand heads of small convolutions with
random weights on the image, whose outputs torch computes on the input tensor
rendered here; *_craft heads whose output is a tensor stored in the model (a
zero-weight convolution of the image plus an initializer), with values that
sit on the thresholds and tie. The expected objects come from the numpy
decoders below, written from the decoding rules, not from the code under test.
Weights are multiples of 1/64 and images integers, so the heads' outputs are
exact in any summation order.
"""
import os
import struct
import sys

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

F32 = np.float32
PAD = {0: F32(128)}  # mid-gray of range 0 (bytes as they are)


# --- images -----------------------------------------------------------------

def synthetic_rgb(w, h, seed):
    """Gradients with a few solid rectangles."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w]
    img = np.stack([(xx * 255 // max(w - 1, 1)), (yy * 255 // max(h - 1, 1)), ((xx + yy) * 7) % 256], -1)
    for _ in range(4):
        x0, y0 = int(rng.integers(0, w - 8)), int(rng.integers(0, h - 8))
        x1, y1 = x0 + int(rng.integers(4, w // 2)), y0 + int(rng.integers(4, h // 2))
        img[y0:y1, x0:x1] = rng.integers(0, 256, 3)
    return img.astype(np.uint8)


def image_bytes(rgb, fmt):
    """The bytes of an image code: 0 RGBA, 1 BGRA, 2 RGB, 3 BGR, 16/17 bottom row first."""
    bgr = fmt in (1, 3, 17)
    px = rgb[:, :, ::-1] if bgr else rgb
    if fmt not in (2, 3):
        px = np.concatenate([px, np.full(px.shape[:2] + (1,), 255, np.uint8)], -1)
    if fmt in (16, 17):
        px = px[::-1]
    return np.ascontiguousarray(px)


def nearest_tensor(rgb, dw, dh, net_format):
    """The nearest stretch to a planar (1, 3, dh, dw) tensor, range 0."""
    sh, sw = rgb.shape[:2]
    ys = [y * sh // dh for y in range(dh)]
    xs = [x * sw // dw for x in range(dw)]
    px = rgb[ys][:, xs].astype(F32)
    chans = [px[:, :, 2], px[:, :, 1], px[:, :, 0]] if net_format == 0 else [px[:, :, c] for c in range(3)]
    return np.stack(chans)[None]


def letterbox_copy_tensor(rgb, dw, dh, net_format, centering):
    """The letterbox of an image that fits one-to-one: pads, then the copy."""
    sh, sw = rgb.shape[:2]
    assert sw == dw or sh == dh
    out = np.full((3, dh, dw), PAD[0], dtype=F32)
    dx, dy = ((dw - sw) // 2, (dh - sh) // 2) if centering else (0, 0)
    chans = [2, 1, 0] if net_format == 0 else [0, 1, 2]
    for c in range(3):
        out[c, dy:dy + sh, dx:dx + sw] = rgb[:, :, chans[c]].astype(F32)
    return out[None]


# --- reference decoding -----------------------------------------------------

def rect_centre(cx, cy, w, h):
    cx, cy, w, h = F32(cx), F32(cy), F32(w), F32(h)
    return (F32(cx - w * F32(0.5)), F32(w * F32(0.5) + cx), F32(cy - F32(0.5) * h), F32(F32(0.5) * h + cy), F32(w * h))


def rect_corners(x1, y1, x2, y2):
    x1, y1, x2, y2 = F32(x1), F32(y1), F32(x2), F32(y2)
    return (min(x1, x2), max(x1, x2), min(y1, y2), max(y1, y2), F32(abs(F32(y2 - y1)) * abs(F32(x2 - x1))))


def overlap(a, b):
    w = F32(min(a[1], b[1]) - max(a[0], b[0]))
    if w <= 0:
        return F32(0)
    h = F32(min(a[3], b[3]) - max(a[2], b[2]))
    if h <= 0 or a[4] <= 0 or b[4] <= 0:
        return F32(0)
    inter = F32(w * h)
    union = F32(F32(a[4] + b[4]) - inter)
    return F32(0) if union <= 0 else F32(inter / union)


def nms(rects, scores, threshold, iou):
    """Greedy suppression: scores above threshold, best first, ties by index."""
    order = sorted([i for i in range(len(rects)) if scores[i] > threshold], key=lambda i: -scores[i])
    kept = []
    while order:
        best = order.pop(0)
        kept.append(best)
        order = [i for i in order if not overlap(rects[best], rects[i]) > iou]
    return kept


def to_objects(rects, scores, classes, threshold, iou):
    out = []
    for i in nms(rects, scores, threshold, iou):
        r = rects[i]
        w, h = F32(r[1] - r[0]), F32(r[3] - r[2])
        if w < 0 or h < 0:
            continue
        out.append((int(classes[i]), F32(scores[i]), r[0], r[2], w, h))
    return out


def decode_yolov1(data, C, threshold, iou):
    n = data.size
    S = int(np.sqrt(n // (C + 10)))
    r = F32(1) / F32(S)
    cells = S * S
    probs = data[:cells * C].reshape(cells, C)
    conf = data[cells * C:cells * (C + 2)].reshape(cells, 2)
    boxes = data[cells * (C + 2):cells * (C + 10)].reshape(cells, 2, 4)
    rects = []
    for k in range(cells):
        row, col = divmod(k, S)
        for b in range(2):
            bx, by, bw, bh = boxes[k, b]
            rects.append(rect_centre(F32(bx + F32(col)) * r, F32(by + F32(row)) * r, F32(bw * bw), F32(bh * bh)))
    out = []
    for c in range(C):
        scores = [F32(conf[k, b] * probs[k, c]) for k in range(cells) for b in range(2)]
        out += to_objects(rects, scores, [c] * len(rects), threshold, iou)
    return out


def sigmoid(t):
    return F32(F32(1) / F32(F32(1) + F32(np.exp(F32(-t)))))


def decode_yolov2(data, C, anchors, threshold, iou):
    _, Z, H, W = data.shape
    A = len(anchors) // 2
    assert Z // (C + 5) == A
    v = data.reshape(A, C + 5, H, W)
    rects, scores, classes = [], [], []
    for a in range(A):
        for i in range(W):
            for j in range(H):
                cell = v[a, :, j, i]
                logits = cell[5:]
                m = max(F32(0), logits.max())
                p = np.exp((logits - m).astype(F32)).astype(F32)
                total = F32(0)
                for c in range(C):
                    total = F32(total + p[c])
                with np.errstate(invalid="ignore"):
                    p = (p / total).astype(F32)
                cx = F32(F32(sigmoid(cell[0]) + F32(i)) / F32(W))
                cy = F32(F32(F32(j) + sigmoid(cell[1])) / F32(H))
                bw = F32(F32(np.exp(cell[2]) * F32(anchors[2 * a])) / F32(W))
                bh = F32(F32(np.exp(cell[3]) * F32(anchors[2 * a + 1])) / F32(H))
                obj = sigmoid(cell[4])
                for c in range(C):
                    score = F32(p[c] * obj)
                    if score > threshold:
                        rects.append(rect_centre(cx, cy, bw, bh))
                        scores.append(score)
                        classes.append(c)
    return to_objects(rects, scores, classes, threshold, iou)


def decode_yolov4(boxes, scores, iw, ih, W, H, threshold, iou):
    N, C = scores.shape
    qw, qh = F32(F32(iw) / F32(W)), F32(F32(ih) / F32(H))
    sx, ox, sy, oy = F32(1), F32(0), F32(1), F32(0)
    if qh <= qw:
        nw = int(F32(qh * F32(W)))
        sx = F32(F32(iw) / F32(nw))
        ox = F32(-F32((iw - nw) >> 1) / F32(nw))
    else:
        nh = int(F32(qw * F32(H)))
        sy = F32(F32(ih) / F32(nh))
        oy = F32(-F32((ih - nh) >> 1) / F32(nh))
    rects, best, classes = [], [], []
    for i in range(N):
        score, cat = F32(0), 0
        for c in range(C):
            if scores[i, c] > score:
                score, cat = scores[i, c], c
        if score >= threshold:
            b = boxes[i]
            rects.append(rect_corners(F32(b[0] * sx) + ox, F32(b[1] * sy) + oy, F32(b[2] * sx) + ox,
                                      F32(b[3] * sy) + oy))
            best.append(score)
            classes.append(cat)
    return to_objects(rects, best, classes, threshold, iou)


def decode_yolox(rows, C, iw, ih, W, H, threshold, iou):
    scale = min(F32(F32(iw) / F32(W)), F32(F32(ih) / F32(H)))
    cells8 = ((iw >> 3) * ih) >> 3
    cells16 = cells8 + (((iw >> 4) * ih) >> 4)
    rects, best, classes = [], [], []
    for i, r in enumerate(rows):
        score, cat = F32(0), 0
        for c in range(C):
            v = F32(r[5 + c] * r[4])
            if v > score:
                score, cat = v, c
        if not score > threshold:
            continue
        if i < cells8:
            s, cell, cols = 8, i, iw >> 3
        elif i < cells16:
            s, cell, cols = 16, i - cells8, iw >> 4
        else:
            s, cell, cols = 32, i - cells16, iw >> 5
        gy, gx = divmod(cell, cols)
        s = F32(s)
        cx = F32(F32(F32(F32(F32(gx) + r[0]) * s) / scale) / F32(W))
        cy = F32(F32(F32(F32(F32(gy) + r[1]) * s) / scale) / F32(H))
        bw = F32(F32(F32(F32(np.exp(r[2]) * s) / scale) + F32(1)) / F32(W))
        bh = F32(F32(F32(F32(np.exp(r[3]) * s) / scale) + F32(1)) / F32(H))
        rects.append(rect_corners(cx - F32(0.5) * bw, cy - F32(0.5) * bh, cx + F32(0.5) * bw, cy + F32(0.5) * bh))
        best.append(score)
        classes.append(cat)
    return to_objects(rects, best, classes, threshold, iou)


def decode_ssd(scores, boxes, threshold, iou):
    N, C = scores.shape
    rects = [rect_corners(*boxes[i, :4]) for i in range(N)]
    out = []
    for c in range(1, C):
        out += to_objects(rects, list(scores[:, c]), [c - 1] * N, threshold, iou)
    return out


def onnx_nms(boxes, scores, max_out, iou, threshold):
    """NonMaxSuppression of ONNX with corner boxes (y1, x1, y2, x2): the selected rows."""
    rows = []
    for b in range(boxes.shape[0]):
        rects = [rect_corners(q[1], q[0], q[3], q[2]) for q in boxes[b]]
        for c in range(scores.shape[1]):
            kept = nms(rects, list(scores[b, c]), threshold, iou)[:max_out]
            rows += [(b, c, k) for k in kept]
    return np.array(rows, dtype=F32).reshape(-1, 3)


def decode_evaluation(boxes, scores, selected, W, H):
    out = []
    for b, c, k in selected.astype(np.int64):
        y1, x1, y2, x2 = boxes[b, k]
        out.append((int(c), scores[b, c, k], F32(x1 / F32(W)), F32(y1 / F32(H)), F32(F32(x2 - x1) / F32(W)),
                    F32(F32(y2 - y1) / F32(H))))
    return out


# --- models -----------------------------------------------------------------

class Model:
    def __init__(self, name, image_shape):
        self.name, self.nodes, self.inits, self.inputs, self.outputs = name, [], {}, [], []
        self.inputs.append(helper.make_tensor_value_info("image", TensorProto.FLOAT, image_shape))
        self.count = 0

    def const(self, value, dtype=F32):
        self.count += 1
        key = "c%d" % self.count
        self.inits[key] = np.asarray(value, dtype=dtype)
        return key

    def node(self, op, inputs, name=None, **attrs):
        self.count += 1
        out = "t%d" % self.count
        self.nodes.append(helper.make_node(op, inputs, [out], name=name or out, **attrs))
        return out

    def conv(self, x, weight, stride):
        return self.node("Conv", [x, self.const(weight)], kernel_shape=list(weight.shape[2:]), strides=[stride] * 2)

    def crafted(self, value):
        """A zero-weight convolution of the image, summed to a scalar, plus value."""
        zero = self.conv("image", np.zeros((1, 3, 1, 1), F32), 1)
        total = self.node("ReduceSum", [zero], keepdims=0)
        return self.node("Add", [total, self.const(value)])

    def output(self, x, name):
        self.nodes.append(helper.make_node("Identity", [x], [name], name=name))
        self.outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, None))

    def save(self, folder):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs,
                                  [numpy_helper.from_array(v, k) for k, v in self.inits.items()])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        model.ir_version = 7
        onnx.save(model, os.path.join(folder, self.name + ".onnx"))


def dyadic(rng, shape, scale=64):
    return (rng.integers(-4, 5, size=shape) / scale).astype(F32)


def torch_conv(x, weight, stride):
    return torch.nn.functional.conv2d(torch.from_numpy(x), torch.from_numpy(weight), stride=stride).numpy()


def rows_of(t):
    """(1, K, h, w) -> (P, K): one row per grid position."""
    return t.reshape(t.shape[1], -1).T.copy()


class Writer:
    def __init__(self, folder):
        self.folder, self.cases, self.images = folder, [], {}

    def image(self, name, rgb, fmt):
        data = image_bytes(rgb, fmt)
        data.tofile(os.path.join(self.folder, name + ".bin"))
        h, w = rgb.shape[:2]
        self.images[name] = (w, h, fmt, data.shape[1] * data.shape[2])

    def case(self, name, algorithm, C, net_format, image, threshold, iou, objects, ordered, anchors=None,
             input_size=(0, 0)):
        with open(os.path.join(self.folder, name + "_objects.bin"), "wb") as f:
            for o in objects:
                f.write(struct.pack("<I5f", o[0], *[float(v) for v in o[1:]]))
        if anchors is not None:
            np.asarray(anchors, F32).tofile(os.path.join(self.folder, name + "_anchors.bin"))
        self.cases.append("%s %d %d %d 0 0 %s %r %r %d %d %d %d" % (
            name, algorithm, C, net_format, image, float(threshold), float(iou), input_size[0], input_size[1],
            anchors is not None, ordered))

    def finish(self):
        with open(os.path.join(self.folder, "detector_cases.txt"), "w") as f:
            f.write("\n".join(self.cases) + "\n")
        with open(os.path.join(self.folder, "images.txt"), "w") as f:
            for name, (w, h, fmt, stride) in self.images.items():
                f.write("%s %d %d %d %d\n" % (name, w, h, fmt, stride))


def yolov1_cases(out, rng):
    C = 20
    rgb = synthetic_rgb(416, 416, 1)
    out.image("img416_rgb", rgb, 2)
    x = nearest_tensor(rgb, 14, 14, 1)
    weight = dyadic(rng, (30, 3, 2, 2), 2 ** 12)
    m = Model("v1_rand", [1, 3, 14, 14])
    m.output(m.node("Reshape", [m.conv("image", weight, 2), m.const([1, 1470], np.int64)]), "grid")
    m.save(out.folder)
    head = (torch_conv(x, weight, 2) / 1).astype(F32).ravel()
    out.case("v1_rand", 0, C, 1, "img416_rgb", 0.3, 0.4, decode_yolov1(head, C, F32(0.3), F32(0.4)), 0)

    # Exact dyadic values: scores that equal the threshold, equal scores, boxes
    # that overlap exactly at the limit.
    values = rng.choice(np.array([0, 0.25, 0.5, 0.75, 1], F32), size=1470).astype(F32)
    boxes = values[49 * 22:].reshape(49, 2, 4)
    boxes[:, :, 2:] = rng.choice(np.array([0.25, 0.5, 0.75], F32), size=(49, 2, 2))
    values[49 * 22:] = boxes.ravel()
    m = Model("v1_craft", [1, 3, 14, 14])
    m.output(m.crafted(values.reshape(1, 1470)), "grid")
    m.save(out.folder)
    out.case("v1_craft", 0, C, 1, "img416_rgb", 0.25, 0.5, decode_yolov1(values, C, F32(0.25), F32(0.5)), 0)


def yolov2_cases(out, rng):
    C, anchors = 20, [1.08, 1.19, 3.42, 4.41, 6.63, 11.38, 9.42, 5.11, 16.62, 10.52]
    rgb = synthetic_rgb(333, 517, 2)
    out.image("img333_bgra", rgb, 1)
    x = nearest_tensor(rgb, 26, 26, 0)
    weight = dyadic(rng, (125, 3, 2, 2), 2 ** 12)
    m = Model("v2_rand", [1, 3, 26, 26])
    m.output(m.conv("image", weight, 2), "region")
    m.save(out.folder)
    head = torch_conv(x, weight, 2).astype(F32)
    out.case("v2_rand", 1, C, 0, "img333_bgra", 0.05, 0.45, decode_yolov2(head, C, anchors, F32(0.05), F32(0.45)),
             1, anchors)

    # Most cells far below the threshold; a few chosen ones, one with every
    # logit very negative (the shift stays 0 and every exponential vanishes).
    values = np.full((1, 125, 13, 13), -30, F32)
    v = values.reshape(5, 25, 13, 13)
    for a, j, i, cls in [(0, 3, 4, 7), (0, 3, 5, 7), (2, 6, 6, 1), (4, 12, 0, 19), (1, 0, 12, 3)]:
        v[a, 0:4, j, i] = [0.5, -0.5, 0.25, -0.25]
        v[a, 4, j, i] = 2
        v[a, 5 + cls, j, i] = 8
        v[a, 5 + (cls + 1) % C, j, i] = 7.5
    v[3, 4, 9, 9] = 10
    v[3, 5:, 9, 9] = -200
    m = Model("v2_craft", [1, 3, 26, 26])
    m.output(m.crafted(values), "region")
    m.save(out.folder)
    out.case("v2_craft", 1, C, 0, "img333_bgra", 0.2, 0.3, decode_yolov2(values, C, anchors, F32(0.2), F32(0.3)),
             1, anchors)


def ssd_cases(out, rng):
    rgb = synthetic_rgb(640, 480, 3)
    out.image("img640_rgba_up", rgb, 16)
    x = nearest_tensor(rgb, 8, 8, 1)
    ws, wb = dyadic(rng, (21, 3, 1, 1), 2 ** 10), dyadic(rng, (4, 3, 1, 1), 2 ** 10)
    m = Model("ssd_rand", [1, 3, 8, 8])
    perm = [0, 2, 1]
    for weight, name in ((ws, "scores"), (wb, "boxes")):
        flat = m.node("Reshape", [m.conv("image", weight, 1), m.const([1, weight.shape[0], 64], np.int64)])
        m.output(m.node("Transpose", [flat], perm=perm), name)
    m.save(out.folder)
    scores, boxes = rows_of(torch_conv(x, ws, 1)), rows_of(torch_conv(x, wb, 1))
    out.case("ssd_rand", 8, 20, 1, "img640_rgba_up", 0.3, 0.45, decode_ssd(scores, boxes, F32(0.3), F32(0.45)), 0)

    N = 12
    scores = rng.choice(np.array([0, 0.25, 0.5, 0.75], F32), size=(N, 21)).astype(F32)
    scores[3] = 0
    scores[3, 0], scores[3, 5] = 1, 0.75  # background first, still reported as class 4
    boxes = rng.choice(np.array([0, 0.25, 0.5, 0.75, 1], F32), size=(N, 4)).astype(F32)
    boxes[5] = boxes[4]  # equal boxes of equal score
    m = Model("ssd_craft", [1, 3, 8, 8])
    m.output(m.crafted(scores[None]), "scores")
    m.output(m.crafted(boxes[None]), "boxes")
    m.save(out.folder)
    out.case("ssd_craft", 8, 20, 1, "img640_rgba_up", 0.25, 0.5, decode_ssd(scores, boxes, F32(0.25), F32(0.5)), 0)


def yolov4_cases(out, rng):
    C = 3
    rgb = synthetic_rgb(416, 312, 4)
    out.image("img416x312_bgr", rgb, 3)
    x = letterbox_copy_tensor(rgb, 416, 416, 1, True)
    wb, ws = dyadic(rng, (4, 3, 1, 1), 2 ** 12), dyadic(rng, (C, 3, 1, 1), 2 ** 10)
    m = Model("v4_rand", [1, 3, 416, 416])
    flat = m.node("Reshape", [m.conv("image", wb, 16), m.const([1, 4, 676], np.int64)])
    rows = m.node("Transpose", [flat], perm=[0, 2, 1])
    m.output(m.node("Reshape", [rows, m.const([1, 676, 1, 4], np.int64)]), "boxes")
    flat = m.node("Reshape", [m.conv("image", ws, 16), m.const([1, C, 676], np.int64)])
    m.output(m.node("Transpose", [flat], perm=[0, 2, 1]), "scores")
    m.save(out.folder)
    boxes, scores = rows_of(torch_conv(x, wb, 16)), rows_of(torch_conv(x, ws, 16))
    out.case("v4_rand", 3, C, 1, "img416x312_bgr", 0.3, 0.45,
             decode_yolov4(boxes, scores, 416, 416, 416, 312, F32(0.3), F32(0.45)), 1)

    # A 640 x 480 source: the box from 0.125 to 0.875 of the input's height
    # spans the image; a best score equal to the threshold is dropped.
    rgb = synthetic_rgb(640, 480, 5)
    out.image("img640_rgb", rgb, 2)
    boxes = np.array([[0.1, 0.125, 0.9, 0.875], [0.2, 0.2, 0.4, 0.4], [0.21, 0.2, 0.41, 0.4], [0.6, 0.6, 0.7, 0.7],
                      [0.5, 0.1, 0.3, 0.3], [0.0, 0.0, 1.0, 1.0]], F32)
    scores = np.array([[0.9, 0.1, 0.2], [0.1, 0.7, 0.3], [0.1, 0.7, 0.1], [0.5, 0.5, 0.5], [0, 0, 0.6],
                       [0.25, 0.1, 0.0]], F32)
    m = Model("v4_craft", [1, 3, 416, 416])
    m.output(m.crafted(boxes.reshape(1, 6, 1, 4)), "boxes")
    m.output(m.crafted(scores[None]), "scores")
    m.save(out.folder)
    expected = decode_yolov4(boxes, scores, 416, 416, 640, 480, F32(0.25), F32(0.45))
    out.case("v4_craft", 3, C, 1, "img640_rgb", 0.25, 0.45, expected, 1)
    # An unknown batch is settled to 1.
    m = Model("v4_batch", ["n", 3, 416, 416])
    m.output(m.crafted(boxes.reshape(1, 6, 1, 4)), "boxes")
    m.output(m.crafted(scores[None]), "scores")
    m.save(out.folder)
    out.case("v4_batch", 3, C, 1, "img640_rgb", 0.25, 0.45, expected, 1)


def yolox_cases(out, rng):
    C = 3
    rgb = synthetic_rgb(640, 480, 6)
    out.image("img640_bgra", rgb, 1)
    x = letterbox_copy_tensor(rgb, 640, 640, 0, False)
    m = Model("x_rand", [1, 3, 640, 640])
    parts, heads = [], []
    for s in (8, 16, 32):
        weight = dyadic(rng, (C + 5, 3, 1, 1), 2 ** 10)
        p = (640 // s) ** 2
        parts.append(m.node("Reshape", [m.conv("image", weight, s), m.const([1, C + 5, p], np.int64)]))
        heads.append(rows_of(torch_conv(x, weight, s)))
    joined = m.node("Concat", parts, axis=2)
    m.output(m.node("Transpose", [joined], perm=[0, 2, 1]), "rows")
    m.save(out.folder)
    rows = np.concatenate(heads).astype(F32)
    out.case("x_rand", 4, C, 0, "img640_bgra", 0.3, 0.45, decode_yolox(rows, C, 640, 640, 640, 480, F32(0.3),
                                                                       F32(0.45)), 1)

    # Rows at the edges of the three grids: 6399 last of stride 8, 6400 first
    # of stride 16, 8000 first of stride 32, 8399 the last.
    rows = np.zeros((8400, C + 5), F32)
    for i, cls in [(0, 0), (6399, 1), (6400, 2), (7999, 0), (8000, 1), (8399, 2), (100, 0), (101, 0)]:
        rows[i, :4] = [0.5, 0.25, 1.0, 0.5]
        rows[i, 4] = 0.75
        rows[i, 5 + cls] = 1.0
    rows[101, 0] = -0.375  # a pixel beside row 100, same score: suppressed
    rows[200, 4], rows[200, 5] = 0.5, 0.5  # 0.25, not above 0.25
    m = Model("x_craft", [1, 3, 640, 640])
    m.output(m.crafted(rows[None]), "rows")
    m.save(out.folder)
    out.case("x_craft", 4, C, 0, "img640_bgra", 0.25, 0.45,
             decode_yolox(rows, C, 640, 640, 640, 480, F32(0.25), F32(0.45)), 1)


def evaluation_model(m, boxes, scores, fail_on_empty=False, thresholds=None):
    """Image, image size and thresholds in (or thresholds fixed in the model);
    boxes (scaled by the image's larger side / 512), scores and the selection out."""
    m.inputs.append(helper.make_tensor_value_info("image_shape", TensorProto.FLOAT, [1, 2]))
    if thresholds is None:
        m.inputs.append(helper.make_tensor_value_info("iou", TensorProto.FLOAT, [1]))
        m.inputs.append(helper.make_tensor_value_info("score", TensorProto.FLOAT, [1]))
        limits = ["iou", "score"]
    else:
        limits = [m.const([thresholds[0]]), m.const([thresholds[1]])]
    size = m.node("ReduceMax", ["image_shape"], keepdims=0)
    b = m.node("Mul", [boxes, m.node("Div", [size, m.const(512)])])
    sel = m.node("NonMaxSuppression", [b, scores, m.const([20], np.int64)] + limits,
                 name="TFNodes/yolo_evaluation_layer/NonMaxSuppression")
    sel = m.node("Cast", [sel], to=TensorProto.FLOAT)
    if fail_on_empty:
        # Fails when nothing is selected: the reshape wants three values.
        first = m.node("Slice", [sel, m.const([0], np.int64), m.const([1], np.int64)])
        sel = m.node("Reshape", [first, m.const([1, 3], np.int64)], name="TFNodes/yolo_evaluation_layer/Reshape")
    m.output(b, "boxes")
    m.output(scores, "scores")
    m.output(sel, "selected")
    return m


def evaluation_cases(out, rng):
    C = 3
    rgb = synthetic_rgb(416, 416, 7)
    out.image("img416_bgr", rgb, 3)
    x = letterbox_copy_tensor(rgb, 416, 416, 1, True)
    wb, ws = dyadic(rng, (4, 3, 1, 1), 2 ** 5), dyadic(rng, (C, 3, 1, 1), 2 ** 10)
    m = Model("e2_rand", [1, 3, "h", "w"])
    boxes = m.node("Transpose", [m.node("Reshape", [m.conv("image", wb, 32), m.const([1, 4, -1], np.int64)])],
                   perm=[0, 2, 1])
    scores = m.node("Reshape", [m.conv("image", ws, 32), m.const([1, C, -1], np.int64)])
    evaluation_model(m, boxes, scores).save(out.folder)
    tb = rows_of(torch_conv(x, wb, 32))[None] * F32(416 / 512)
    ts = torch_conv(x, ws, 32).reshape(1, C, -1).astype(F32)
    sel = onnx_nms(tb.astype(F32), ts, 20, F32(0.4), F32(0.3))
    out.case("e2_rand", 2, C, 1, "img416_bgr", 0.3, 0.4, decode_evaluation(tb, ts, sel, 416, 416), 1)

    # The 320 x 608 input; three boxes of which two overlap.
    rgb = synthetic_rgb(640, 480, 8)
    out.image("img640_rgb_e2", rgb, 2)
    boxes = np.array([[[10, 20, 110, 220], [12, 22, 112, 222], [300, 300, 400, 500], [0, 0, 5, 5]]], F32)
    scores = np.array([[[0.9, 0.8, 0.7, 0.1], [0.2, 0.6, 0.1, 0.1], [0.0, 0.0, 0.95, 0.35]]], F32)
    for name, fail in (("e2_craft", False), ("e2_empty", True)):
        m = Model(name, [1, 3, "h", "w"])
        evaluation_model(m, m.crafted(boxes), m.crafted(scores), fail_on_empty=fail).save(out.folder)
    scaled = (boxes * F32(F32(640) / F32(512))).astype(F32)
    sel = onnx_nms(scaled, scores, 20, F32(0.5), F32(0.3))
    out.case("e2_craft", 2, C, 1, "img640_rgb_e2", 0.3, 0.5, decode_evaluation(scaled, scores, sel, 640, 480), 1,
             input_size=(320, 608))
    # Two inputs: the model keeps its own thresholds (iou 0.5, score 0.3); the
    # call's are not used.
    m = Model("e2_two", [1, 3, "h", "w"])
    evaluation_model(m, m.crafted(boxes), m.crafted(scores), thresholds=(0.5, 0.3)).save(out.folder)
    out.case("e2_two", 2, C, 1, "img640_rgb_e2", 0.9, 0.01, decode_evaluation(scaled, scores, sel, 640, 480), 1)


def refusal_models(out):
    """Models that do not fit their algorithm."""
    m = Model("v1_gray", [1, 1, 14, 14])
    zero = m.node("Conv", ["image", m.const(np.zeros((1, 1, 1, 1), F32))], kernel_shape=[1, 1])
    m.output(m.node("Add", [m.node("ReduceSum", [zero], keepdims=0), m.const(np.zeros((1, 1470), F32))]), "grid")
    m.save(out.folder)
    m = Model("ssd_narrow", [1, 3, 8, 8])
    m.output(m.crafted(np.full((1, 2, 21), 0.5, F32)), "scores")
    m.output(m.crafted(np.full((1, 2, 3), 0.5, F32)), "boxes")  # three values per prior
    m.save(out.folder)
    m = Model("x_narrow", [1, 3, 32, 16])  # no stride-32 column
    m.output(m.crafted(np.full((1, 10, 8), 0.5, F32)), "rows")
    m.save(out.folder)
    # One selected row (iou, score, width - height) over 1 batch, 3 classes, 4 boxes.
    m = Model("e2_rows", [1, 3, "h", "w"])
    for name, shape in (("image_shape", [1, 2]), ("iou", [1]), ("score", [1])):
        m.inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
    boxes = m.crafted(np.array([[[0, 0, 10, 10], [5, 5, 20, 30], [1, 2, 3, 4], [8, 8, 16, 16]]], F32))
    scores = m.crafted(np.arange(12, dtype=F32).reshape(1, 3, 4) / 16)

    def column(i):
        return m.node("Slice", ["image_shape", m.const([i], np.int64), m.const([i + 1], np.int64),
                                m.const([1], np.int64)])
    pair = m.const([1, 1], np.int64)
    row = m.node("Concat", [m.node("Reshape", ["iou", pair]), m.node("Reshape", ["score", pair]),
                            m.node("Sub", [column(1), column(0)])], axis=1)
    m.output(boxes, "boxes")
    m.output(scores, "scores")
    m.output(row, "selected")
    m.save(out.folder)


if __name__ == "__main__":
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(36)
    writer = Writer(folder)
    for make in (yolov1_cases, yolov2_cases, ssd_cases, yolov4_cases, yolox_cases, evaluation_cases):
        make(writer, rng)
    refusal_models(writer)
    writer.finish()
