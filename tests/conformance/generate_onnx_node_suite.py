"""Writes the ONNX backend test cases (model.onnx plus test_data_set_*/
input_*.pb and output_*.pb per case) into the folder given, through onnx's
own generator, run in this process.

Usage: generate_onnx_node_suite.py OUT_DIR

onnx 1.12's case generators still use the numpy aliases that numpy 1.24
removed (np.float, np.int, np.bool, np.object...); they are put back before
onnx is imported.
"""
import os
import sys
import warnings

import numpy as np

for _alias, _type in (("float", float), ("int", int), ("bool", bool), ("object", object),
                      ("complex", complex), ("str", str), ("long", int), ("unicode", str)):
    if _alias not in np.__dict__:
        setattr(np, _alias, _type)


def main() -> int:
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out_dir = sys.argv[1]
    warnings.simplefilter("ignore")

    import onnx.backend.test.cmd_tools as cmd_tools  # noqa: E402 (needs the aliases above)

    # The cases draw random inputs: a fixed seed gives every build the same suite.
    np.random.seed(0)
    sys.argv = ["backend-test-tools", "generate-data", "-o", out_dir]
    cmd_tools.main()
    if not os.path.isdir(os.path.join(out_dir, "node")):
        sys.stderr.write("onnx wrote no node cases into %s\n" % out_dir)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
