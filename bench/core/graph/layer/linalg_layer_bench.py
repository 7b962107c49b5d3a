# torch's batch normalisation on [1, 256, 56, 56] and a 64 x 2048 -> 1000
# linear layer, at 1 and 8 threads, the shapes of linalg_layer_bench.
import time

import torch


def rate(fn, repeat=50):
    fn()
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - start) / repeat


def main():
    x = torch.randn(1, 256, 56, 56)
    bn = torch.nn.BatchNorm2d(256).eval()
    fc = torch.nn.Linear(2048, 1000)
    a = torch.randn(64, 2048)
    with torch.no_grad():
        for threads in (1, 8):
            torch.set_num_threads(threads)
            t = rate(lambda: bn(x))
            print(f"batchnorm threads={threads}: {x.numel() * 8 / t / 1e9:.1f} GB/s")
            t = rate(lambda: fc(a))
            print(f"linear threads={threads}: {2 * 64 * 2048 * 1000 / t / 1e9:.1f} GFLOPS")


if __name__ == "__main__":
    main()
