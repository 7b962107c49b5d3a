#!/usr/bin/python3
"""Writes the fixtures of the task API tests into the folder given.

convert_table.bin   numpy's rendering of the nearest conversion for every
                    source format x network format x channel order x range,
                    on two small images (see CONVERT_CASES)
resize_cases.txt    one line per kernel case: index kind sw sh dw dh bpp;
resize_<i>_src.bin  its source image (rows of sw * bpp bytes) and
resize_<i>_out.bin  the R, G, B values per output pixel from a Python
                    rendering of the fixed-point formulas
cv_area_cases.txt   one line per integer-ratio case: index sw sh dw dh bpp, with
cv_area_<i>_src.bin its source image and cv_area_<i>_out.bin cv2.resize's
                    INTER_AREA result (only when python3-opencv is present)
cls_const.onnx      (1,3,4,4) -> scores (0.5, 0.5, 0.9)
cls_1000.onnx       (1,3,4,4) -> 1000 scores of a random matrix;
cls_1000_top5.bin   category (int32) and score (float32) of the best five
cls_4ch.onnx        a four-channel input
cls_batch2.onnx     (2,3,4,4) -> (2,4) scores of a random matrix;
cls_batch2_top.bin  category and score of the first image's four scores, best first
feat.onnx           (1,3,4,4) -> blob "feat" = (3, 4) -> output (3, -4)
feat_zero.onnx      (1,3,4,4) -> an all-zero feature of 4
feat_gray.onnx      a one-channel input
"""
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F32 = np.float32
SCALE = [F32(1), F32(1), F32(0.00392156886), F32(0.00784313772),
         [F32(0.0171247534), F32(0.0175070018), F32(0.0174291935)]]
OFFSET = [F32(0), F32(-128), F32(0), F32(-1), [F32(-2.11790395), F32(-2.03571415), F32(-1.80444443)]]
SRC_FORMATS = [0, 1, 2, 3, 16, 17]
# (src width, src height, dst width, dst height)
CONVERT_CASES = [(3, 2, 5, 3), (2, 1, 4, 1)]


def range_of(r):
    s, o = SCALE[r], OFFSET[r]
    if not isinstance(s, list):
        s, o = [s] * 3, [o] * 3
    return s, o


def src_bytes(size):
    # The same formula builds the sources in the test.
    return np.array([(i * 53 + 7) % 256 for i in range(size)], dtype=np.uint8)


def visual_rows(buf, fmt, sw, sh):
    bpp = 3 if fmt in (2, 3) else 4
    stride = sw * bpp + 1
    rows = [buf[y * stride:y * stride + sw * bpp].reshape(sw, bpp) for y in range(sh)]
    if fmt in (16, 17):
        rows = rows[::-1]
    img = np.stack(rows)  # (sh, sw, bpp)
    bgr = fmt in (1, 3, 17)
    return img[:, :, [2, 1, 0]] if bgr else img[:, :, [0, 1, 2]]  # R, G, B


def nearest(rgb, dw, dh, dst_format, dst_channel, r):
    sh, sw = rgb.shape[:2]
    ys = [y * sh // dh for y in range(dh)]
    xs = [x * sw // dw for x in range(dw)]
    px = rgb[ys][:, xs].astype(np.float64)  # (dh, dw, 3)
    s, o = range_of(r)
    gray = (0.3 * px[:, :, 0] + 0.59 * px[:, :, 1]) + 0.11 * px[:, :, 2]
    if dst_format == 2:
        return (gray * np.float64(s[1]) + np.float64(o[1])).astype(F32).ravel()
    if dst_format == 3:
        levels = np.clip(np.floor(gray + 0.5), 0, 255).astype(np.int64).ravel()
        cdf = np.cumsum(np.bincount(levels, minlength=256)).astype(np.uint32)
        lo = levels.min()
        cmin, n = cdf[lo], cdf[255]
        k = F32(255) * s[1]
        if n == cmin:
            return np.full(levels.shape, o[1], dtype=F32)
        table = (F32(cdf - cmin) * k) / F32(n - cmin) + o[1]
        return table.astype(F32)[levels]
    vals = [(px[:, :, c].astype(F32) * s[c] + o[c]).astype(F32) for c in range(3)]
    chans = [vals[2], vals[1], vals[0]] if dst_format == 0 else vals
    out = np.stack(chans)  # (3, dh, dw)
    if dst_channel == 1:
        out = out.transpose(1, 2, 0)
    return out.ravel()


def write_convert_table(folder):
    parts = []
    for sw, sh, dw, dh in CONVERT_CASES:
        for fmt in SRC_FORMATS:
            bpp = 3 if fmt in (2, 3) else 4
            rgb = visual_rows(src_bytes((sw * bpp + 1) * sh), fmt, sw, sh)
            for dst_format in range(4):
                for dst_channel in range(2):
                    for r in range(5):
                        parts.append(nearest(rgb, dw, dh, dst_format, dst_channel, r))
    np.concatenate(parts).astype("<f4").tofile(os.path.join(folder, "convert_table.bin"))


# --- resize kernels, integer formulas ---

def linear(x, n, s):
    h = (2 * x + 1) * s - n
    d = 2 * n
    if h < 0:
        return 0, 1024
    t = h // d
    if t < s - 1:
        return t, ((d - h % d) * 1024) // d
    return s - 1, 1024


def bilinear(img, dw, dh):
    sh, sw, bpp = img.shape
    out = np.zeros((dh, dw, bpp), dtype=np.int64)
    a = img.astype(np.int64)
    for y in range(dh):
        ry, wy = linear(y, dh, sh)
        for x in range(dw):
            cx, wx = linear(x, dw, sw)
            for k in range(bpp):
                p = a[ry, cx, k]
                if wy < 1024 and wx < 1024:
                    top = wx * p + (1024 - wx) * a[ry, cx + 1, k]
                    bot = wx * a[ry + 1, cx, k] + (1024 - wx) * a[ry + 1, cx + 1, k]
                    v = (wy * top + (1024 - wy) * bot + 524288) // 1048576
                elif wy < 1024:
                    v = (wy * p + (1024 - wy) * a[ry + 1, cx, k] + 512) // 1024
                elif wx < 1024:
                    v = (wx * p + (1024 - wx) * a[ry, cx + 1, k] + 512) // 1024
                else:
                    v = p
                out[y, x, k] = v
    return out


def window(x, n, s, r):
    if x < n - 1:
        start, rem = x * s // n, x * s % n
        if rem:
            fw = ((n - rem) * 1024) // n
            return start, fw, (r - fw) // 1024, (r - fw) % 1024
        return start, 0, r // 1024, r % 1024
    fw, fc = r % 1024, r // 1024
    return (s - fc - 1 if fw else s - fc), fw, fc, 0


def window_sum(values, w):
    start, fw, fc, lw = w
    i, acc = start, 0
    if fw:
        acc += fw * values[i]
        i += 1
    acc += 1024 * values[i:i + fc].sum(axis=0)
    i += fc
    if lw:
        acc += lw * values[i]
    return acc


def average(img, dw, dh):
    sh, sw, bpp = img.shape
    rx, ry = sw * 1024 // dw, sh * 1024 // dh
    qx, qy = 16777216 // rx, 16777216 // ry
    a = img.astype(np.int64)
    out = np.zeros((dh, dw, bpp), dtype=np.int64)
    for y in range(dh):
        acc = window_sum(a, window(y, dh, sh, ry))  # (sw, bpp)
        row = ((acc >> 10) * qy + (((acc & 1023) * qy) >> 10) + 2048) >> 12
        for x in range(dw):
            acc2 = window_sum(row, window(x, dw, sw, rx))
            out[y, x] = ((acc2 >> 10) * qx + (((acc2 & 1023) * qx) >> 10) + 32768) >> 16
    return out


def write_resize_cases(folder):
    rng = np.random.default_rng(26)
    cases = [("bilinear", 2, 1, 4, 1, 3), ("copy", 5, 3, 5, 3, 4), ("average", 3, 3, 2, 2, 3)]
    for _ in range(10):
        sw, sh = int(rng.integers(2, 40)), int(rng.integers(2, 40))
        cases.append(("bilinear", sw, sh, sw + int(rng.integers(1, 50)), sh + int(rng.integers(0, 50)),
                      int(rng.choice([3, 4]))))
    # Ratios from just above 1 down to 1/300 on either axis.
    for ratio_x, ratio_y in [(1.01, 1.3), (1.5, 1.02), (2, 2), (3.3, 7.1), (17, 2.5), (2.2, 40), (300, 3),
                             (4, 300), (123.4, 1.7), (1.1, 250)]:
        dw, dh = int(rng.integers(1, 6)), int(rng.integers(1, 6))
        sw, sh = max(dw + 1, int(dw * ratio_x)), max(dh, int(dh * ratio_y))
        cases.append(("average", sw, sh, dw, dh, int(rng.choice([3, 4]))))
    # Windows whose sums leave 32 bits: wider than 2056 columns, taller than 8224 rows.
    cases += [("average", 5000, 3, 2, 1, 4), ("average", 4, 9000, 1, 1, 3), ("average", 6200, 2, 3, 2, 3)]
    lines = []
    for i, (kind, sw, sh, dw, dh, bpp) in enumerate(cases):
        img = rng.integers(0, 256, size=(sh, sw, bpp), dtype=np.uint8)
        if i < 3:  # small worked cases: a plain gradient
            img = ((np.arange(sh * sw * bpp).reshape(sh, sw, bpp) * 29) % 256).astype(np.uint8)
        elif sw * sh > 12000:  # mostly white, where overflowing sums show most
            img = np.maximum(img, 250).astype(np.uint8)
        out = {"bilinear": bilinear, "average": average}.get(kind, lambda m, w, h: m.astype(np.int64))(img, dw, dh)
        img.tofile(os.path.join(folder, "resize_%d_src.bin" % i))
        out[:, :, :3].astype(np.uint8).tofile(os.path.join(folder, "resize_%d_out.bin" % i))
        lines.append("%d %s %d %d %d %d %d" % (i, kind, sw, sh, dw, dh, bpp))
    with open(os.path.join(folder, "resize_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def write_cv_area_cases(folder):
    """OpenCV's area average at integer ratios, for a comparison within one level."""
    lines = []
    try:
        import cv2
    except ImportError:
        cv2 = None
    if cv2 is not None:
        rng = np.random.default_rng(46)
        for i, (sw, sh, ratio_x, ratio_y, bpp) in enumerate([(12, 8, 2, 2, 3), (30, 9, 3, 3, 4), (64, 64, 4, 4, 3),
                                                              (25, 50, 5, 5, 4), (40, 21, 2, 3, 3),
                                                              (300, 200, 10, 8, 4)]):
            img = rng.integers(0, 256, size=(sh, sw, bpp), dtype=np.uint8)
            out = cv2.resize(img, (sw // ratio_x, sh // ratio_y), interpolation=cv2.INTER_AREA)
            img.tofile(os.path.join(folder, "cv_area_%d_src.bin" % i))
            np.ascontiguousarray(out[:, :, :3]).tofile(os.path.join(folder, "cv_area_%d_out.bin" % i))
            lines.append("%d %d %d %d %d %d" % (i, sw, sh, sw // ratio_x, sh // ratio_y, bpp))
    with open(os.path.join(folder, "cv_area_cases.txt"), "w") as f:
        f.write("".join(line + "\n" for line in lines))


# --- models ---

def save_model(folder, name, nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, name, inputs, outputs, [numpy_helper.from_array(v, k) for k, v in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, name + ".onnx"))


def image_input(channels=3):
    return [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, 4, 4])]


def head(folder, name, weight, bias=None, channels=3, extra=None, out_name="y"):
    """x -> Reshape (1, 4*4*channels) -> MatMul weight (-> Add bias) -> further nodes."""
    inits = {"shape": np.array([1, 16 * channels], dtype=np.int64), "w": weight.astype(F32)}
    nodes = [helper.make_node("Reshape", ["x", "shape"], ["flat"]),
             helper.make_node("MatMul", ["flat", "w"], ["mm" if bias is not None else out_name])]
    if bias is not None:
        inits["b"] = bias.astype(F32)
        nodes.append(helper.make_node("Add", ["mm", "b"], [out_name]))
    final = out_name
    if extra:
        nodes += extra[0]
        inits.update(extra[1])
        final = extra[2]
    outputs = [helper.make_tensor_value_info(final, TensorProto.FLOAT, [1, weight.shape[1]])]
    save_model(folder, name, nodes, image_input(channels), outputs, inits)


def exchange_sort(items):
    for i in range(len(items)):
        for j in range(i + 1, len(items)):
            if items[j][1] > items[i][1]:
                items[i], items[j] = items[j], items[i]
    return items


def write_models(folder):
    rng = np.random.default_rng(33)
    head(folder, "cls_const", np.zeros((48, 3)), np.array([0.5, 0.5, 0.9]))
    w = rng.standard_normal((48, 1000)).astype(F32)
    head(folder, "cls_1000", w)
    # The test image: 4x4 RGB, bytes (i * 53 + 7) % 256, stride 12, range 2, planar RGB.
    img = src_bytes(4 * 4 * 3).reshape(4, 4, 3)
    x = (img.transpose(2, 0, 1).astype(F32) * SCALE[2]).astype(np.float64).reshape(1, 48)
    scores = (x @ w.astype(np.float64)).astype(F32).ravel()
    top = exchange_sort([(i, float(s)) for i, s in enumerate(scores)])[:5]
    with open(os.path.join(folder, "cls_1000_top5.bin"), "wb") as f:
        for c, s in top:
            f.write(struct.pack("<if", c, s))
    w2 = rng.standard_normal((48, 4)).astype(F32)
    nodes = [helper.make_node("Reshape", ["x", "shape"], ["flat"]), helper.make_node("MatMul", ["flat", "w"], ["y"])]
    save_model(folder, "cls_batch2", nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3, 4, 4])],
               [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])],
               {"shape": np.array([2, 48], dtype=np.int64), "w": w2})
    first = (x @ w2.astype(np.float64)).astype(F32).ravel()
    with open(os.path.join(folder, "cls_batch2_top.bin"), "wb") as f:
        for c, s in exchange_sort([(i, float(v)) for i, v in enumerate(first)]):
            f.write(struct.pack("<if", c, s))
    head(folder, "cls_4ch", np.zeros((64, 3)), np.array([0.1, 0.2, 0.3]), channels=4)
    sign = ([helper.make_node("Mul", ["feat", "sign"], ["y"])], {"sign": np.array([1, -1], dtype=F32)}, "y")
    head(folder, "feat", np.zeros((48, 2)), np.array([3.0, 4.0]), extra=sign, out_name="feat")
    head(folder, "feat_zero", np.zeros((48, 4)))
    head(folder, "feat_gray", np.zeros((16, 2)), np.array([3.0, 4.0]), channels=1)


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_convert_table(out)
    write_resize_cases(out)
    write_cv_area_cases(out)
    write_models(out)
