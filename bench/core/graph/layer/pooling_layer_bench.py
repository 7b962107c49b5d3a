"""torch 1.13 (and OpenCV 4.6's cv2.resize for the 2-D resizes) on the shapes
of pooling_layer_bench, at 1 and 8 threads: the median time of a call in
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

# Resizes by 2: nearest is asymmetric floor in torch and OpenCV alike, linear
# and cubic are half-pixel (A = -0.75 in both).
wide = rand([1, 256, 64, 64])
image = rand([1, 3, 224, 224])
cases += [
    ("ResizeNearest2x/[1,256,64,64]", lambda: F.interpolate(wide, scale_factor=2, mode="nearest")),
    ("ResizeLinear2x/[1,3,224,224]", lambda: F.interpolate(image, scale_factor=2, mode="bilinear")),
    ("ResizeCubic2x/[1,3,224,224]", lambda: F.interpolate(image, scale_factor=2, mode="bicubic")),
]

# MaxUnpool of a 2 x 2 / stride 2 max pooling of [1, 64, 112, 112].
pooled, pooled_index = F.max_pool2d(stem, 2, 2, return_indices=True)
cases.append(("MaxUnpool2x2s2/[1,64,56,56]", lambda: F.max_unpool2d(pooled, pooled_index, 2, 2)))

# Bilinear grid sampling, zeros padding, on a grid turned by 0.3 radians and
# zoomed by 1.1, as in pooling_layer_bench.
small = rand([1, 64, 56, 56])
turn = torch.tensor([[[1.1 * np.cos(0.3), -1.1 * np.sin(0.3), 0], [1.1 * np.sin(0.3), 1.1 * np.cos(0.3), 0]]],
                    dtype=torch.float32)
grid = F.affine_grid(turn, [1, 64, 56, 56], align_corners=False)
cases.append(("GridSampleBilinear/[1,64,56,56]",
              lambda: F.grid_sample(small, grid, mode="bilinear", padding_mode="zeros", align_corners=False)))

# OpenCV resizes one H x W x C image: the planes of NCHW as channels (at most
# 4 per call at the cubic and linear sizes).
opencv = []
if cv2 is not None:
    wide_hwc = np.ascontiguousarray(wide.numpy()[0].transpose(1, 2, 0))
    image_hwc = np.ascontiguousarray(image.numpy()[0].transpose(1, 2, 0))
    opencv = [
        ("ResizeNearest2x/[1,256,64,64]",
         lambda: [cv2.resize(wide_hwc[:, :, c:c + 4], None, fx=2, fy=2, interpolation=cv2.INTER_NEAREST)
                  for c in range(0, 256, 4)]),
        ("ResizeLinear2x/[1,3,224,224]",
         lambda: cv2.resize(image_hwc, None, fx=2, fy=2, interpolation=cv2.INTER_LINEAR)),
        ("ResizeCubic2x/[1,3,224,224]",
         lambda: cv2.resize(image_hwc, None, fx=2, fy=2, interpolation=cv2.INTER_CUBIC)),
    ]
for threads in (1, 8):
    torch.set_num_threads(threads)
    if cv2 is not None:
        cv2.setNumThreads(threads)
    with torch.no_grad():
        for name, fn in cases:
            print("torch  %-45s threads %d  %10.1f us" % (name, threads, timed(fn)))
    for name, fn in opencv:
        print("opencv %-45s threads %d  %10.1f us" % (name, threads, timed(fn)))
