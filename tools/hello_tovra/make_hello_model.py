"""Writes the model of hello_tovra: a classifier of four values into three
classes, y = Softmax(Gemm(x, W, b)) with x of shape (1,4).

For x = (1, 2, 3, 4) the class scores before the softmax are 0, 1 and 2, so
y = (0.0900, 0.2447, 0.6652) (numpy, printed when the model is written).

Usage: make_hello_model.py OUT_DIR
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main() -> int:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    w = np.array([[0.5, 0.25, -0.5, 0.125],
                  [0.0, 1.0, -1.0, 0.75],
                  [1.0, 0.5, 0.0, 0.0]], dtype=np.float32)
    b = np.array([0.0, -1.0, 0.0], dtype=np.float32)
    graph = helper.make_graph(
        [helper.make_node("Gemm", ["x", "w", "b"], ["logits"], name="classes", transB=1),
         helper.make_node("Softmax", ["logits"], ["y"], name="softmax", axis=1)],
        "hello",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "hello.onnx"))

    x = np.array([[1, 2, 3, 4]], dtype=np.float64)
    logits = x @ w.astype(np.float64).T + b
    y = np.exp(logits - logits.max()) / np.exp(logits - logits.max()).sum()
    print("hello.onnx: scores " + " ".join(f"{v:.4f}" for v in y[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
