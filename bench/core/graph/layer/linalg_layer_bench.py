# The references of linalg_layer_bench on the same shapes, at 1 and 8
# threads: torch's batch normalisation on [1, 256, 56, 56], a 64 x 2048 ->
# 1000 linear layer and bij,bjk->bik at [8, 512, 512]; torchvision's
# roi_align with 1000 ROIs x 256 channels, 7 x 7, sampling 2; and
# scipy.fft.fft of [1024, n] complex64 lines (one call, workers=1).
import time

import numpy as np
import scipy.fft
import torch
import torchvision


def rate(fn, repeat=20):
    fn()
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - start) / repeat


def rois(count=1000):
    rng = np.random.default_rng(3)
    x, y = rng.uniform(0, 448, count), rng.uniform(0, 448, count)
    w, h = rng.uniform(16, 160, count), rng.uniform(16, 160, count)
    boxes = np.stack([np.zeros(count), x, y, np.minimum(511, x + w), np.minimum(511, y + h)], axis=1)
    return torch.from_numpy(boxes.astype(np.float32))


def main():
    x = torch.randn(1, 256, 56, 56)
    bn = torch.nn.BatchNorm2d(256).eval()
    fc = torch.nn.Linear(2048, 1000)
    a = torch.randn(64, 2048)
    m = torch.randn(8, 512, 512)
    feature = torch.randn(1, 256, 64, 64)
    boxes = rois()
    with torch.no_grad():
        for threads in (1, 8):
            torch.set_num_threads(threads)
            t = rate(lambda: bn(x))
            print(f"batchnorm threads={threads}: {x.numel() * 8 / t / 1e9:.1f} GB/s")
            t = rate(lambda: fc(a))
            print(f"linear threads={threads}: {2 * 64 * 2048 * 1000 / t / 1e9:.1f} GFLOPS")
            t = rate(lambda: torch.einsum("bij,bjk->bik", m, m), 5)
            print(f"einsum bij,bjk->bik threads={threads}: {2 * 8 * 512 ** 3 / t / 1e9:.1f} GFLOPS")
            t = rate(lambda: torchvision.ops.roi_align(feature, boxes, (7, 7), 0.125, 2, False), 5)
            print(f"roi_align threads={threads}: {1000 / t:.0f} rois/s ({t * 1e3:.1f} ms)")
    for n in (512, 500, 509):
        rng = np.random.default_rng(n)
        z = (rng.standard_normal((1024, n)) + 1j * rng.standard_normal((1024, n))).astype(np.complex64)
        t = rate(lambda: scipy.fft.fft(z, axis=1, workers=1))
        print(f"scipy.fft.fft n={n}: {1024 / t / 1e3:.1f}k lines/s ({t * 1e3:.2f} ms)")


if __name__ == "__main__":
    main()
