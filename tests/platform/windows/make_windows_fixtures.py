"""Model with its weights in an external data file, for the wide-path tests.

Writes into the folder given:
external.onnx      x * w + b on (1,3,8,8), w and b in external.bin
external.bin       the external data file
external_input.bin, external_output.bin   raw float32 input and numpy's result
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = (1, 3, 8, 8)


def main(out):
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(56)
    x = rng.standard_normal(SHAPE).astype(np.float32)
    w = rng.standard_normal((3, 1, 1)).astype(np.float32)
    b = rng.standard_normal((3, 1, 1)).astype(np.float32)
    nodes = [helper.make_node("Mul", ["x", "w"], ["m"]), helper.make_node("Add", ["m", "b"], ["y"])]
    graph = helper.make_graph(nodes, "external", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)],
                              [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save_model(model, os.path.join(out, "external.onnx"), save_as_external_data=True,
                    all_tensors_to_one_file=True, location="external.bin", size_threshold=0)
    x.astype("<f4").tofile(os.path.join(out, "external_input.bin"))
    (x.astype(np.float64) * w + b).astype("<f4").tofile(os.path.join(out, "external_output.bin"))


if __name__ == "__main__":
    main(sys.argv[1])
