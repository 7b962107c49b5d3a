"""torch's CPU pooling on the cases of pooling_bench, at 1 and 8 threads:
outputs/s and GB/s of input plus output. Run with /usr/bin/python3."""
import time

import torch
import torch.nn.functional as F

CASES = [
    ("3x3/s2 p1 max [1,64,112,112]", (1, 64, 112, 112), lambda x: F.max_pool2d(x, 3, 2, 1)),
    ("3x3/s2 p1 avg [1,64,112,112]", (1, 64, 112, 112), lambda x: F.avg_pool2d(x, 3, 2, 1, count_include_pad=False)),
    ("2x2/s2 max [1,64,112,112]", (1, 64, 112, 112), lambda x: F.max_pool2d(x, 2, 2)),
    ("3x3/s1 p1 max [1,256,56,56]", (1, 256, 56, 56), lambda x: F.max_pool2d(x, 3, 1, 1)),
    ("global avg [1,2048,7,7]", (1, 2048, 7, 7), lambda x: F.avg_pool2d(x, 7)),
    ("1-D k3/s1 avg [1,256,4096]", (1, 256, 4096), lambda x: F.avg_pool1d(x, 3, 1)),
    ("1-D k5/s1 avg [1,256,4096]", (1, 256, 4096), lambda x: F.avg_pool1d(x, 5, 1)),
]


def timed(fn, x, seconds=0.5):
    fn(x)
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        y = fn(x)
        n += 1
    return (time.perf_counter() - start) / n, y


def main():
    for threads in (1, 8):
        torch.set_num_threads(threads)
        for name, shape, fn in CASES:
            x = torch.randn(shape)
            t, y = timed(fn, x)
            gbs = (x.numel() + y.numel()) * 4 / t / 1e9
            print(f"torch {threads} thr  {name:32s} {t * 1e6:9.1f} us  {y.numel() / t / 1e9:7.3f} G outputs/s  {gbs:7.2f} GB/s")


if __name__ == "__main__":
    main()
