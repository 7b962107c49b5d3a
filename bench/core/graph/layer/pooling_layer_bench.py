"""torch 1.13 (and OpenCV's cv2.resize for the 2-D resizes) on the shapes of
pooling_layer_bench, at 1 and 8 threads: the median time of a call in
microseconds. Run with Debian's python3."""
import statistics
import time

import numpy as np
import torch
import torch.nn.functional as F

try:
    import cv2
except ImportError:
    cv2 = None


def timed(fn, repeat=30):
    fn()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e6


def rand(shape):
    return torch.from_numpy(np.random.default_rng(1).standard_normal(shape).astype(np.float32))


stem = rand([1, 64, 112, 112])
last = rand([1, 2048, 7, 7])
volume = rand([1, 32, 16, 56, 56])
cases = [
    ("MaxPool3x3s2p1/[1,64,112,112]", lambda: F.max_pool2d(stem, 3, 2, 1)),
    ("GlobalAveragePool/[1,2048,7,7]", lambda: F.adaptive_avg_pool2d(last, 1)),
    ("MaxPool2x2s2WithIndices/[1,64,112,112]", lambda: F.max_pool2d(stem, 2, 2, return_indices=True)),
    ("MaxPool3x3x3/[1,32,16,56,56]", lambda: F.max_pool3d(volume, 3, 1)),
]
for threads in (1, 8):
    torch.set_num_threads(threads)
    if cv2 is not None:
        cv2.setNumThreads(threads)
    with torch.no_grad():
        for name, fn in cases:
            print("torch %-45s threads %d  %10.1f us" % (name, threads, timed(fn)))
