"""Tiny heat-map models for the pose estimator tests, with numpy's answers.

Each model adds a constant stack of maps to a zero multiple of the mean of its
input, so its output does not depend on the image. Beside every model a text
file lists the expected keypoints, one "x y score" line per map, found with
numpy (first maximum in scan order, kept only above 0.2).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def heatmap_model(path, maps, in_channels=3, in_size=(24, 32)):
    h, w = in_size
    graph = helper.make_graph(
        [
            helper.make_node("ReduceMean", ["image"], ["mean"], keepdims=1),
            helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
            helper.make_node("Add", ["nothing", "maps"], ["heatmaps"]),
        ],
        "heatmaps",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, in_channels, h, w])],
        [helper.make_tensor_value_info("heatmaps", TensorProto.FLOAT, [1] + list(maps.shape))],
        [numpy_helper.from_array(np.zeros([1], np.float32), "zero"),
         numpy_helper.from_array(maps[np.newaxis].astype(np.float32), "maps")])
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, path)


def write_expected(path, maps):
    c, h, w = maps.shape
    with open(path, "w") as f:
        for plane in maps.astype(np.float32):
            flat = int(np.argmax(plane))
            r, col = divmod(flat, w)
            v = plane[r, col]
            if v > np.float32(0.2):
                f.write("%.9g %.9g %.9g\n" % (np.float32(col) / np.float32(w), np.float32(r) / np.float32(h), v))
            else:
                f.write("0 0 0\n")


def cubic_matrix(d, s):
    """Destination-by-source matrix of the corner-aligned a = -0.5 cubic with clamped indices."""
    scale = np.float32(s - 1) / np.float32(d - 1) if d > 1 else np.float32(0)
    m = np.zeros((d, s))
    for i in range(d):
        p = np.float32(i) * scale
        base = int(np.floor(p))
        t = float(p - np.float32(base))
        w = [(-t**3 + 2 * t**2 - t) / 2, (3 * t**3 - 5 * t**2 + 2) / 2,
             (-3 * t**3 + 4 * t**2 + t) / 2, (t**3 - t**2) / 2]
        for k in range(4):
            m[i, min(max(base - 1 + k, 0), s - 1)] += w[k]
    return m


# name, planes, source height, width, destination height, width, normalising form
RESIZE_CASES = [
    ("up", 3, 5, 7, 9, 11, False),
    ("down", 2, 9, 11, 4, 3, False),
    ("row", 1, 1, 6, 1, 3, False),
    ("to_one", 1, 4, 5, 1, 1, False),
    ("normalised", 3, 6, 8, 10, 7, True),
    ("twelve", 12, 6, 5, 7, 9, False),
]


def write_resize_cases(out, rng):
    for name, planes, hs, ws, hd, wd, normalise in RESIZE_CASES:
        if normalise:
            src = rng.integers(0, 256, size=(planes, hs, ws)).astype(np.float32)
        else:
            src = rng.uniform(-1.0, 1.0, size=(planes, hs, ws)).astype(np.float32)
        rows, cols = cubic_matrix(hd, hs), cubic_matrix(wd, ws)
        dst = np.stack([rows @ plane.astype(np.float64) @ cols.T for plane in src])
        if normalise:
            dst = dst / 256.0 - 0.5
        src.tofile(os.path.join(out, "resize_%s.src.f32" % name))
        dst.astype(np.float32).tofile(os.path.join(out, "resize_%s.dst.f32" % name))


# Part-affinity-field models: a body of 18 parts in network order (nose,
# neck, right shoulder, elbow, wrist, left shoulder, elbow, wrist, right hip,
# knee, ankle, left hip, knee, ankle, right eye, left eye, right ear, left ear)
# as pixel offsets from the neck's column, and the 19 limbs as
# (x plane, y plane, start part, end part).
BODY = [(0, 36), (0, 50), (-14, 52), (-18, 74), (-20, 96), (14, 52), (18, 74), (20, 96), (-8, 98), (-9, 122),
        (-9, 146), (8, 98), (9, 122), (9, 146), (-4, 30), (4, 30), (-9, 32), (9, 32)]
LIMBS = [(12, 13, 1, 2), (20, 21, 1, 5), (14, 15, 2, 3), (16, 17, 3, 4), (22, 23, 5, 6), (24, 25, 6, 7),
         (0, 1, 1, 8), (2, 3, 8, 9), (4, 5, 9, 10), (6, 7, 1, 11), (8, 9, 11, 12), (10, 11, 12, 13),
         (28, 29, 1, 0), (30, 31, 0, 14), (34, 35, 14, 16), (32, 33, 0, 15), (36, 37, 15, 17),
         (18, 19, 2, 16), (26, 27, 5, 17)]
# Output slot of each network part: nose, eyes, ears, shoulders, elbows,
# wrists, hips, knees, ankles (left before right), neck.
OUTPUT_SLOT = [0, 17, 6, 8, 10, 5, 7, 9, 12, 14, 16, 11, 13, 15, 2, 1, 4, 3]
PAF_SIZE = (176, 224)  # height, width
PERSON_COLUMNS = [62, 162]


def paf_maps(h, w, columns):
    """38 fields and 19 heat maps: a Gaussian of sigma 5 peaking at 1 on every
    part, unit vectors within 2 px of every limb."""
    fields = np.zeros((38, h, w), np.float32)
    heat = np.zeros((19, h, w), np.float32)
    rows, cols = np.mgrid[0:h, 0:w].astype(np.float64)
    for cx in columns:
        parts = [(cx + dx, dy) for dx, dy in BODY]
        for b, (x, y) in enumerate(parts):
            heat[b] += np.exp(-((cols - x) ** 2 + (rows - y) ** 2) / (2 * 5.0 ** 2)).astype(np.float32)
        for xp, yp, a, b in LIMBS:
            (ax, ay), (bx, by) = parts[a], parts[b]
            d = np.array([bx - ax, by - ay], np.float64)
            length = np.hypot(*d)
            u = d / length
            along = (cols - ax) * u[0] + (rows - ay) * u[1]
            across = np.abs(-(cols - ax) * u[1] + (rows - ay) * u[0])
            band = (along >= -1) & (along <= length + 1) & (across <= 2)
            fields[xp][band] = np.float32(u[0])
            fields[yp][band] = np.float32(u[1])
    heat[18] = np.clip(1.0 - heat[:18].max(axis=0), 0.0, 1.0)
    return fields, heat


def paf_model(path, fields, heat, in_size, four_outputs=False):
    """Outputs the fields and the heat maps (outputs 0, 1), or two small
    constants first and then the heat maps and the fields (outputs 2, 3)."""
    h, w = in_size
    nodes = [
        helper.make_node("ReduceMean", ["image"], ["mean"], keepdims=1),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
        helper.make_node("Add", ["nothing", "field_maps"], ["fields"]),
        helper.make_node("Add", ["nothing", "heat_maps"], ["heatmaps"]),
    ]
    inits = [numpy_helper.from_array(np.zeros([1], np.float32), "zero"),
             numpy_helper.from_array(fields[np.newaxis], "field_maps"),
             numpy_helper.from_array(heat[np.newaxis], "heat_maps")]
    outs = [helper.make_tensor_value_info("fields", TensorProto.FLOAT, [1] + list(fields.shape)),
            helper.make_tensor_value_info("heatmaps", TensorProto.FLOAT, [1] + list(heat.shape))]
    if four_outputs:
        nodes += [helper.make_node("Add", ["nothing", "small"], ["first"]),
                  helper.make_node("Add", ["nothing", "small"], ["second"])]
        inits.append(numpy_helper.from_array(np.ones([1, 2, 2, 2], np.float32), "small"))
        outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 2, 2, 2]) for n in ("first", "second")] + \
            outs[::-1]
    graph = helper.make_graph(nodes, "paf", [helper.make_tensor_value_info(
        "image", TensorProto.FLOAT, [1, 3, h, w])], outs, inits)
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, path)


def write_paf_expected(path, h, w, columns):
    """Per person: 19 lines "x y" normalised, in output order, the body
    centre last (mean of neck and hips)."""
    with open(path, "w") as f:
        for cx in columns:
            out = np.zeros((19, 2), np.float32)
            for b, (dx, dy) in enumerate(BODY):
                out[OUTPUT_SLOT[b]] = (np.float32(cx + dx) / np.float32(w), np.float32(dy) / np.float32(h))
            out[18] = (out[17] + out[12] + out[11]) / np.float32(3)
            for x, y in out:
                f.write("%.9g %.9g\n" % (x, y))


def write_paf_cases(out):
    h, w = PAF_SIZE
    fields, heat = paf_maps(h, w, PERSON_COLUMNS)
    paf_model(os.path.join(out, "paf.onnx"), fields, heat, (h, w))
    paf_model(os.path.join(out, "paf4.onnx"), fields, heat, (h, w), four_outputs=True)
    write_paf_expected(os.path.join(out, "paf.expected"), h, w, PERSON_COLUMNS)
    # Refused: 37 fields, 18 heat maps (8 x 8), a 430-wide fixed input, and
    # empty maps for the input-size cases.
    small_fields, small_heat = np.zeros((38, 8, 8), np.float32), np.zeros((19, 8, 8), np.float32)
    paf_model(os.path.join(out, "paf_fields37.onnx"), small_fields[:37], small_heat, (8, 8))
    paf_model(os.path.join(out, "paf_heat18.onnx"), small_fields, small_heat[:18], (8, 8))
    paf_model(os.path.join(out, "paf4_430.onnx"), small_fields, small_heat, (368, 430), four_outputs=True)
    paf_model(os.path.join(out, "paf_empty.onnx"), small_fields, small_heat, (8, 8))


def main(out):
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(38)

    # Body: 19 maps of 16 x 12 with ties and a map that never exceeds 0.2.
    body = rng.uniform(0.0, 0.15, size=(19, 12, 16)).astype(np.float32)
    for k in range(19):
        r, c = (k * 5) % 12, (k * 7) % 16
        body[k, r, c] = 0.3 + 0.03 * k
    body[4, 9, 2] = body[4].max()           # equal maxima: the upper row wins
    body[6, (6 * 5) % 12, 15] = body[6].max()  # same row: the left column wins
    body[5] = np.minimum(body[5], 0.2)
    body[5, 0, 0] = 0.2                       # exactly 0.2 is no peak
    heatmap_model(os.path.join(out, "body.onnx"), body)
    write_expected(os.path.join(out, "body.expected"), body)

    face = rng.uniform(0.0, 1.0, size=(68, 10, 8)).astype(np.float32)
    face[3] *= 0.2
    heatmap_model(os.path.join(out, "face.onnx"), face)
    write_expected(os.path.join(out, "face.expected"), face)

    # Refused shapes: one map short, and a four-channel input.
    heatmap_model(os.path.join(out, "body18.onnx"), body[:18])
    heatmap_model(os.path.join(out, "body_rgba.onnx"), body, in_channels=4)

    write_resize_cases(out, rng)
    write_paf_cases(out)

    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
