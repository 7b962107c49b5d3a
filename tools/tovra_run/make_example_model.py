"""Writes the example model of tovra_run: x (1,3,8,8) -> Relu -> Sigmoid -> y,
an input file x.pb (values 2 down to -2 in steps of 4/191) and y.pb, numpy's
output for it; and the same network in Caffe form (relu_sigmoid.prototxt with
a relu_sigmoid.caffemodel that holds no weights, as activations have none).

Usage: make_example_model.py OUT_DIR
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main() -> int:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    shape = [1, 3, 8, 8]
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["r"], name="relu"),
         helper.make_node("Sigmoid", ["r"], ["y"], name="sigmoid")],
        "relu_sigmoid",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "relu_sigmoid.onnx"))

    x = np.linspace(2.0, -2.0, int(np.prod(shape)), dtype=np.float32).reshape(shape)
    y = 1.0 / (1.0 + np.exp(-np.maximum(x.astype(np.float64), 0.0)))
    onnx.save_tensor(numpy_helper.from_array(x, "x"), os.path.join(out, "x.pb"))
    onnx.save_tensor(numpy_helper.from_array(y.astype(np.float32), "y"), os.path.join(out, "y.pb"))

    with open(os.path.join(out, "relu_sigmoid.prototxt"), "w") as f:
        f.write('name: "relu_sigmoid"\n'
                'input: "x"\n'
                'input_shape { dim: 1 dim: 3 dim: 8 dim: 8 }\n'
                'layer { name: "relu" type: "ReLU" bottom: "x" top: "r" }\n'
                'layer { name: "sigmoid" type: "Sigmoid" bottom: "r" top: "y" }\n')
    # NetParameter { name (field 1): "relu_sigmoid" }
    name = b"relu_sigmoid"
    with open(os.path.join(out, "relu_sigmoid.caffemodel"), "wb") as f:
        f.write(bytes([0x0A, len(name)]) + name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
