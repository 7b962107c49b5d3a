"""numpy (one thread) and torch (1, 4 and 8 threads) on the shapes of
elementwise_layer_bench: GB/s of bytes read plus written, median of repeats.

Run with Debian's /usr/bin/python3 (python3-numpy, python3-torch).
"""
import time

import numpy as np
import torch


def rate(fn, nbytes, repeat=20):
    fn()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return nbytes / sorted(times)[len(times) // 2] / 1e9


def main():
    rng = np.random.default_rng(1)
    for n in (1 << 16, 1 << 20, 1 << 24):
        a = rng.standard_normal(n).astype(np.float32)
        b = rng.standard_normal(n).astype(np.float32)
        out = np.empty_like(a)
        print(f"numpy Add/{n}: {rate(lambda: np.add(a, b, out=out), 12 * n):.2f} GB/s")
        print(f"numpy Mul/{n}: {rate(lambda: np.multiply(a, b, out=out), 12 * n):.2f} GB/s")
        ta, tb, to = torch.from_numpy(a), torch.from_numpy(b), torch.from_numpy(out)
        for threads in (1, 4, 8):
            torch.set_num_threads(threads)
            print(f"torch Add/{n} threads {threads}: {rate(lambda: torch.add(ta, tb, out=to), 12 * n):.2f} GB/s")
    planes = rng.standard_normal((1, 64, 56, 56)).astype(np.float32)
    for other in ((1, 64, 1, 1), (1, 1, 56, 56)):
        c = rng.standard_normal(other).astype(np.float32)
        out = np.empty_like(planes)
        nbytes = 4 * (2 * planes.size + c.size)
        print(f"numpy Add/{list(planes.shape)}+{list(other)}: {rate(lambda: np.add(planes, c, out=out), nbytes):.2f} GB/s")
    for n in (1 << 20, 1 << 24):
        x = (rng.standard_normal(n) * 100).astype(np.float32)
        y = rng.standard_normal(n).astype(np.float32)
        i = rng.integers(-1000, 1000, n).astype(np.int32)
        j = rng.integers(1, 100, n).astype(np.int32)
        for name, fn, nbytes in (
            ("CastUint8", lambda: x.astype(np.uint8), 5 * n),
            ("CastInt64", lambda: x.astype(np.int64), 12 * n),
            ("CastBool", lambda: x.astype(np.bool_), 5 * n),
            ("Equal", lambda: np.equal(x, y), 9 * n),
            ("Less", lambda: np.less(x, y), 9 * n),
            ("And", lambda: np.logical_and(x > 0, y > 0), 9 * n),
            ("ModInt32", lambda: np.mod(i, j), 12 * n),
            ("Round", lambda: np.round(x), 8 * n),
            ("Exp", lambda: np.exp(y), 8 * n),
        ):
            print(f"numpy {name}/{n}: {rate(fn, nbytes):.2f} GB/s")
    a = np.ones(1024, np.float32)
    out = np.empty_like(a)
    t = time.perf_counter()
    for _ in range(10000):
        np.add(a, a, out=out)
    print(f"numpy Add/1024: {(time.perf_counter() - t) / 10000 * 1e6:.2f} us per call")


if __name__ == "__main__":
    main()
