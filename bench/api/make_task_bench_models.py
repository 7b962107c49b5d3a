#!/usr/bin/python3
"""Writes the detector decode bench's models into the folder given: outputs
stored in the model (a zero-weight convolution of the image plus an
initializer), so that one inference leaves them in place.

yolox_8400.onnx   (1,3,640,640) -> rows (1, 8400, 85): 80 classes
yolov4_10647.onnx (1,3,416,416) -> boxes (1, 10647, 1, 4), scores (1, 10647, 80)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F32 = np.float32


def save(folder, name, side, outputs):
    inits = [numpy_helper.from_array(np.zeros((1, 3, 1, 1), F32), "w")]
    nodes = [helper.make_node("Conv", ["image", "w"], ["zero"], kernel_shape=[1, 1]),
             helper.make_node("ReduceSum", ["zero"], ["z"], keepdims=0)]
    infos = []
    for key, value in outputs.items():
        inits.append(numpy_helper.from_array(value.astype(F32), key + "_value"))
        nodes.append(helper.make_node("Add", ["z", key + "_value"], [key]))
        infos.append(helper.make_tensor_value_info(key, TensorProto.FLOAT, None))
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("image", TensorProto.FLOAT,
                                                                          [1, 3, side, side])], infos, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.save(model, os.path.join(folder, name + ".onnx"))


if __name__ == "__main__":
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(36)
    # As a trained head gives: low scores everywhere but at a few hundred places.
    rows = rng.random((1, 8400, 85)).astype(F32)
    rows[..., :2] = rng.random((1, 8400, 2))
    rows[..., 2:4] = rng.normal(0, 0.5, (1, 8400, 2))
    rows[..., 4] = rng.random((1, 8400)) * 0.2
    rows[0, rng.choice(8400, 300, replace=False), 4] = rng.uniform(0.5, 1.0, 300)
    save(folder, "yolox_8400", 640, {"rows": rows})
    corners = np.sort(rng.random((1, 10647, 1, 4)).reshape(1, 10647, 1, 2, 2), axis=3).reshape(1, 10647, 1, 4)
    scores = (rng.random((1, 10647, 80)) * 0.25).astype(F32)
    picked = rng.choice(10647, 300, replace=False)
    scores[0, picked, rng.integers(0, 80, 300)] = rng.uniform(0.3, 1.0, 300)
    save(folder, "yolov4_10647", 416, {"boxes": corners[..., [0, 2, 1, 3]], "scores": scores})
