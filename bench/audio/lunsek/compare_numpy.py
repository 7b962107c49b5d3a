"""Times numpy.fft on the engine bench lengths (many rows per call) and runs
the engine bench in the same session; prints nanoseconds per transform.

Usage: /usr/bin/python3 compare_numpy.py <path of bench_audio_lunsek>
"""
import json
import subprocess
import sys
import timeit

import numpy as np

KINDS = {"short": np.int16, "float": np.float32, "std::complex<float>": np.complex64}


def numpy_ns(n, kind, forward, rows):
    rng = np.random.default_rng(5)
    x = rng.integers(-32768, 32768, (rows, 2 * n)).astype(np.float32)
    if kind == "std::complex<float>":
        a = (x[:, :n] + 1j * x[:, n:]).astype(np.complex64)
    else:
        a = x[:, :n].astype(KINDS[kind])
    f = np.fft.fft if forward else np.fft.ifft
    loops, total = timeit.Timer(lambda: f(a, axis=1)).autorange()
    best = min(timeit.Timer(lambda: f(a, axis=1)).repeat(5, loops)) / loops
    return best / rows * 1e9


def main(binary):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.1"],
                         check=True, capture_output=True, text=True).stdout
    rows = []
    for b in json.loads(out)["benchmarks"]:
        name = b["name"]  # BM_Engine<kind>/n:N/forward:F
        head = name.split("/")[0]
        kind = head[head.index("<") + 1:head.rindex(">")].replace(" ", "")
        n = int(name.split("n:")[1].split("/")[0])
        forward = name.split("forward:")[1] == "1"
        engine = b["real_time"] if b["time_unit"] == "ns" else b["real_time"] * 1e3
        reference = numpy_ns(n, kind, forward, max(16, 262144 // n))
        rows.append((kind, n, forward, engine, reference))
    print(f"{'input':>20} {'n':>6} {'dir':>4} {'engine ns':>11} {'numpy ns':>10} {'numpy/engine':>12}")
    for kind, n, forward, engine, reference in rows:
        print(f"{kind:>20} {n:>6} {'fwd' if forward else 'inv':>4} {engine:>11.0f} {reference:>10.0f}"
              f" {reference / engine:>12.2f}")


if __name__ == "__main__":
    main(sys.argv[1])
