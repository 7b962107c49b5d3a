"""Times numpy.fft on the engine bench lengths (many rows per call) and runs
the engine bench (engine and the audio library's basic FFT) in the same
session; prints nanoseconds per transform.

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
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=0.2",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    engine, basic = {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]  # BM_Engine<kind>/n:N/forward:F or BM_Basic<Kind>/...
        head = name.split("/")[0]
        n = int(name.split("n:")[1].split("/")[0])
        forward = name.split("forward:")[1] == "1"
        ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        if head.startswith("BM_Engine"):
            kind = head[head.index("<") + 1:head.rindex(">")].replace(" ", "")
            engine[(kind, n, forward)] = ns
        else:
            basic[("float" if head == "BM_BasicFloat" else "std::complex<float>", n, forward)] = ns
    print(f"{'input':>20} {'n':>6} {'dir':>4} {'engine ns':>10} {'basic ns':>10} {'numpy ns':>10}"
          f" {'numpy/engine':>12} {'basic/engine':>12}")
    for (kind, n, forward), ns in engine.items():
        reference = numpy_ns(n, kind, forward, max(16, 262144 // n))
        b = basic.get((kind, n, forward))
        basic_text = f"{b:>10.0f} {b / ns:>12.2f}" if b else f"{'-':>10} {'-':>12}"
        print(f"{kind:>20} {n:>6} {'fwd' if forward else 'inv':>4} {ns:>10.0f} {basic_text.split()[0]:>10}"
              f" {reference:>10.0f} {reference / ns:>12.2f} {basic_text.split()[1]:>12}")


if __name__ == "__main__":
    main(sys.argv[1])
