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

    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
