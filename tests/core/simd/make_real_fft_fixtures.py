"""Real spectra computed by numpy.fft.rfft in float64, for the real transform
tests, in the packed layout (DC, N/2 term, then real and imaginary parts of
bins 1 ... N/2 - 1). One binary record per case: int32 N, int32 kind (0
random, 1 impulse, 2 constant), N float32 samples, N float64 spectrum values."""
import os
import struct
import sys

import numpy as np


def packed(x):
    y = np.fft.rfft(x.astype(np.float64))
    n = len(x)
    out = np.empty(n, dtype=np.float64)
    out[0] = y[0].real
    out[1] = y[n // 2].real
    out[2::2] = y[1:n // 2].real
    out[3::2] = y[1:n // 2].imag
    return out


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(2026)
    with open(os.path.join(out_dir, "real_fft_cases.bin"), "wb") as f:
        n = 16
        while n <= 32768:
            impulse = np.zeros(n, dtype=np.float32)
            impulse[n // 3] = 1.0
            cases = [rng.uniform(-1.0, 1.0, n).astype(np.float32), impulse,
                     np.full(n, 0.75, dtype=np.float32)]
            for kind, x in enumerate(cases):
                f.write(struct.pack("<ii", n, kind))
                f.write(x.astype("<f4").tobytes())
                f.write(packed(x).astype("<f8").tobytes())
            n *= 2


if __name__ == "__main__":
    main(sys.argv[1])
