"""Writes the numpy.fft references of the FFT engine tests.

Record layout (little endian): uint32 n, uint32 kind (0 int16, 1 float32,
2 complex64), uint32 forward (1) or inverse (0); then the n input values in
their kind; then the n reference values as complex128 (numpy.fft.fft, or
numpy.fft.ifft with its 1/n).
"""
import struct
import sys

import numpy as np

# 74 and 222 give mixed-radix plans with a Bluestein leaf (37).
LENGTHS = list(range(1, 71)) + [74, 128, 222, 400, 441, 1000, 1024, 4096, 8191]


def main(path):
    rng = np.random.default_rng(20261219)
    with open(path, "wb") as f:
        for n in LENGTHS:
            for kind in (0, 1, 2):
                for forward in (1, 0):
                    if kind == 0:
                        x = rng.integers(-32768, 32768, n, dtype=np.int64).astype(np.int16)
                    elif kind == 1:
                        x = rng.standard_normal(n).astype(np.float32)
                    else:
                        x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
                    wide = x.astype(np.complex128)
                    ref = np.fft.fft(wide) if forward else np.fft.ifft(wide)
                    f.write(struct.pack("<III", n, kind, forward))
                    f.write(x.tobytes())
                    f.write(ref.astype(np.complex128).tobytes())


if __name__ == "__main__":
    main(sys.argv[1])
