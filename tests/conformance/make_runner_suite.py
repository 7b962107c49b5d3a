"""Writes a small suite in the layout of the ONNX backend cases, on one Relu
model, whose cases the conformance runner must judge in known ways:

  test_pass           numpy's output                          -> PASS
  test_tolerance      output 0.5 % off, case tolerance 1e-2   -> PASS
  test_wrong_value    element 5 changed                       -> FAIL
  test_wrong_shape    expected shape (2,12)                   -> FAIL
  test_second_set     second data set wrong                   -> FAIL in test_data_set_1
  test_no_data        no data set                             -> ERROR
  test_bad_model      model.onnx is no model                  -> ERROR from the library

Usage: make_runner_suite.py OUT_DIR (cases in OUT_DIR/cases, the lists beside them)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def write_case(root, name, model_bytes, sets):
    case = os.path.join(root, name)
    os.makedirs(case)
    with open(os.path.join(case, "model.onnx"), "wb") as f:
        f.write(model_bytes)
    for i, (x, y) in enumerate(sets):
        d = os.path.join(case, "test_data_set_%d" % i)
        os.makedirs(d)
        onnx.save_tensor(numpy_helper.from_array(x, "x"), os.path.join(d, "input_0.pb"))
        onnx.save_tensor(numpy_helper.from_array(y, "y"), os.path.join(d, "output_0.pb"))


def main() -> int:
    out = sys.argv[1]
    root = os.path.join(out, "cases")
    os.makedirs(root, exist_ok=True)
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["y"])], "relu",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3, 4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)]).SerializeToString()

    rng = np.random.default_rng(7)
    x = rng.standard_normal((2, 3, 4)).astype(np.float32)
    x[0, 1, 1] = 3.0  # element 5 is positive, so a changed output there is a real difference
    y = np.maximum(x, 0)
    x2 = rng.standard_normal((2, 3, 4)).astype(np.float32)

    write_case(root, "test_pass", model, [(x, y)])
    write_case(root, "test_tolerance", model, [(x, (y * 1.005).astype(np.float32))])
    wrong = y.copy()
    wrong[0, 1, 1] += 0.25
    write_case(root, "test_wrong_value", model, [(x, wrong)])
    write_case(root, "test_wrong_shape", model, [(x, y.reshape(2, 12))])
    write_case(root, "test_second_set", model, [(x, y), (x2, np.maximum(x2, 0) + 1)])
    write_case(root, "test_no_data", model, [])
    write_case(root, "test_bad_model", b"\x0a\x05broke", [(x, y)])

    with open(os.path.join(out, "runner_suite_pass.txt"), "w") as f:
        f.write("test_pass\ntest_tolerance\n")
    with open(os.path.join(out, "runner_suite_tolerances.txt"), "w") as f:
        f.write("test_tolerance 1e-2 0  the expected output is 0.5 % off on purpose\n")
    with open(os.path.join(out, "runner_suite_broken_list.txt"), "w") as f:
        f.write("test_pass\ntest_wrong_value\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
