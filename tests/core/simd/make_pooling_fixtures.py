"""Max and average pooling computed by torch in float64, for the pooling
kernel tests: one case per block of three lines (the parameters
"two_d avg count_include_pad kh kw sh sw ph pw n c ih iw oh ow", the float32
input, the output). torch pads both ends alike, by at most half the window."""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

# two_d, kh, kw, sh, sw, ph, pw, ceil_mode, n, c, ih, iw
CASES = [
    (1, 3, 3, 2, 2, 1, 1, 0, 1, 2, 9, 13),
    (1, 3, 3, 2, 2, 1, 1, 1, 2, 3, 8, 12),
    (1, 2, 2, 2, 2, 0, 0, 1, 1, 2, 7, 17),
    (1, 3, 3, 1, 1, 1, 1, 0, 1, 2, 6, 21),
    (1, 5, 3, 1, 1, 2, 1, 0, 1, 1, 7, 9),
    (1, 3, 5, 2, 1, 1, 2, 1, 1, 2, 8, 11),
    (1, 7, 7, 1, 1, 0, 0, 0, 1, 3, 7, 7),
    (1, 4, 6, 3, 2, 2, 3, 1, 2, 1, 10, 19),
    (0, 1, 3, 1, 1, 0, 1, 0, 2, 2, 1, 20),
    (0, 1, 3, 1, 2, 0, 1, 1, 1, 3, 1, 18),
    (0, 1, 2, 1, 2, 0, 0, 0, 1, 2, 1, 16),
    (0, 1, 5, 1, 1, 0, 2, 0, 1, 2, 1, 23),
    (0, 1, 8, 1, 3, 0, 4, 1, 2, 1, 1, 30),
]


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(31)
    lines = []
    for two_d, kh, kw, sh, sw, ph, pw, ceil, n, c, ih, iw in CASES:
        for avg in (0, 1):
            for cip in (0, 1) if avg else (0,):
                shape = (n, c, ih, iw) if two_d else (n, c, iw)
                x = rng.uniform(-4.0, 4.0, size=shape).astype(np.float32)
                t = torch.from_numpy(x).double()
                if two_d:
                    if avg:
                        y = F.avg_pool2d(t, (kh, kw), (sh, sw), (ph, pw), ceil_mode=bool(ceil),
                                         count_include_pad=bool(cip))
                    else:
                        y = F.max_pool2d(t, (kh, kw), (sh, sw), (ph, pw), ceil_mode=bool(ceil))
                    oh, ow = y.shape[2], y.shape[3]
                else:
                    if avg:
                        y = F.avg_pool1d(t, kw, sw, pw, ceil_mode=bool(ceil), count_include_pad=bool(cip))
                    else:
                        y = F.max_pool1d(t, kw, sw, pw, ceil_mode=bool(ceil))
                    oh, ow = 1, y.shape[2]
                lines.append(" ".join(str(v) for v in (two_d, avg, cip, kh, kw, sh, sw, ph, pw, n, c, ih, iw, oh, ow)))
                lines.append(" ".join("%.9g" % v for v in x.ravel()))
                lines.append(" ".join("%.17g" % v for v in y.numpy().ravel()))
    with open(os.path.join(out_dir, "pooling_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
