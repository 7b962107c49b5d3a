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

    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
