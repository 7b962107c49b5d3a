"""Bilinear resizes computed by torch.nn.functional.interpolate, for the
resize kernel tests: one case per block of three lines (the sizes
"planes hi wi ho wo align_corners", the float32 input, the output)."""
import os
import sys

import numpy as np
import torch

CASES = [
    (2, 4, 4, 8, 8, 0),
    (2, 4, 4, 8, 8, 1),
    (3, 5, 7, 9, 3, 0),
    (3, 5, 7, 9, 3, 1),
    (1, 8, 8, 4, 4, 0),
    (1, 6, 5, 13, 11, 1),
]


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(21)
    lines = []
    for planes, hi, wi, ho, wo, corners in CASES:
        x = rng.uniform(-3.0, 3.0, size=(1, planes, hi, wi)).astype(np.float32)
        y = torch.nn.functional.interpolate(torch.from_numpy(x).double(), size=(ho, wo), mode="bilinear",
                                            align_corners=bool(corners))
        lines.append("%d %d %d %d %d %d" % (planes, hi, wi, ho, wo, corners))
        lines.append(" ".join("%.9g" % v for v in x.ravel()))
        lines.append(" ".join("%.17g" % v for v in y.numpy().ravel()))
    with open(os.path.join(out_dir, "resize_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
