"""Writes TensorProto files of every element type the conformance runner
reads, in both encodings onnx writes (raw_data and the typed fields), with
expected.txt listing, per file: name, element type, rank, dims, element
count and the values as numpy holds them.

Usage: make_tensor_fixtures.py OUT_DIR
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper


def main() -> int:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    cases = [
        ("f32_raw", numpy_helper.from_array(np.array([[1.5, -2.25, 0.0], [3e-8, -0.0, 7.0]], np.float32), "x")),
        ("f32_typed", helper.make_tensor("x", TensorProto.FLOAT, [3], [0.5, -1.0, 2.0e30], raw=False)),
        ("f16_raw", numpy_helper.from_array(np.array([0.5, -65504.0, 1e-4], np.float16), "h")),
        ("f64_raw", numpy_helper.from_array(np.array([1.0 / 3.0, -1e300], np.float64), "d")),
        ("i64_raw", numpy_helper.from_array(np.array([2 ** 40 + 1, -3, 0], np.int64), "l")),
        ("i64_typed", helper.make_tensor("l", TensorProto.INT64, [2], [-(2 ** 33), 5], raw=False)),
        ("i32_raw", numpy_helper.from_array(np.array([-7, 2 ** 31 - 1], np.int32), "i")),
        ("u8_raw", numpy_helper.from_array(np.array([0, 200, 255], np.uint8), "u")),
        ("i8_raw", numpy_helper.from_array(np.array([-128, 127], np.int8), "s")),
        ("bool_raw", numpy_helper.from_array(np.array([[True, False], [False, True]]), "b")),
        ("u64_raw", numpy_helper.from_array(np.array([2 ** 50], np.uint64), "w")),
        ("scalar", numpy_helper.from_array(np.array(4.25, np.float32), "")),
        ("empty", numpy_helper.from_array(np.zeros((0, 3), np.float32), "e")),
    ]
    with open(os.path.join(out, "expected.txt"), "w") as listing:
        for file_name, tensor in cases:
            with open(os.path.join(out, file_name + ".pb"), "wb") as f:
                f.write(tensor.SerializeToString())
            values = numpy_helper.to_array(tensor).astype(np.float64).ravel()
            fields = [file_name, tensor.name or "-", str(tensor.data_type), str(len(tensor.dims))]
            fields += [str(d) for d in tensor.dims]
            fields.append(str(values.size))
            fields += [repr(float(v)) for v in values]
            listing.write(" ".join(fields) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
