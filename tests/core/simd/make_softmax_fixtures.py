"""Softmax and log-softmax cases computed by torch in float64, for the
softmax kernel tests: one case per block of three lines (shape and axis and
flag, the float32 input, the expected output)."""
import os
import sys

import numpy as np
import torch

CASES = [
    ((4, 13), -1),
    ((3, 1000), 1),
    ((2, 7, 10), 1),
    ((5, 3, 4), 0),
    ((2, 3, 4, 5), 2),
    ((1, 21, 8, 8), 1),
    ((41, 25), 1),
]


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20)
    lines = []
    for shape, axis in CASES:
        x = rng.uniform(-10.0, 10.0, size=shape).astype(np.float32)
        t = torch.from_numpy(x.astype(np.float64))
        for log in (0, 1):
            y = torch.log_softmax(t, dim=axis) if log else torch.softmax(t, dim=axis)
            lines.append("%s %d %d" % (",".join(str(s) for s in shape), axis, log))
            lines.append(" ".join("%.9g" % v for v in x.ravel()))
            lines.append(" ".join("%.17g" % v for v in y.numpy().ravel()))
    with open(os.path.join(out_dir, "softmax_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
