#!/usr/bin/python3
"""Depthwise convolutions of mobile networks: tovra's kernel (the factory's
choice, from convolution_bench), a memcpy of the same bytes, and ONNX Runtime
on one-layer models of the same shapes, at 1 and 8 threads, in one run.

usage: depthwise_vs_ort.py <build folder> [--ort <folder holding node_modules>]
Without --ort (or TOVRA_ORT_DIR) the pinned onnxruntime-node is installed into
<build folder>/peers/ort."""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
from ort_peer import ort_folder  # noqa: E402

# name, channels, input size, kernel, stride, dilation (the names of
# convolution_bench's depthwise shapes)
SHAPES = [
    ("mv3_dw3x3s2_16_112", 16, 112, 3, 2, 1),
    ("mv3_dw3x3s2_72_56", 72, 56, 3, 2, 1),
    ("mv3_dw5x5s2_96_28", 96, 28, 5, 2, 1),
    ("mv2_dw3x3s1_32_112", 32, 112, 3, 1, 1),
    ("mv2_dw3x3s1_144_56", 144, 56, 3, 1, 1),
    ("mv2_dw3x3s1_192_28", 192, 28, 3, 1, 1),
    ("mv2_dw3x3s1_384_14", 384, 14, 3, 1, 1),
    ("mv2_dw3x3s1_576_14", 576, 14, 3, 1, 1),
    ("mv2_dw3x3s1_960_7", 960, 7, 3, 1, 1),
    ("mv2_dw3x3s2_96_112", 96, 112, 3, 2, 1),
    ("mv2_dw3x3s2_144_56", 144, 56, 3, 2, 1),
    ("mv2_dw3x3s2_192_28", 192, 28, 3, 2, 1),
    ("mv2_dw3x3s2_576_14", 576, 14, 3, 2, 1),
    ("dw5x5s1_144_56", 144, 56, 5, 1, 1),
    ("dw5x5s2_144_56", 144, 56, 5, 2, 1),
    ("dw5x5s1_240_14", 240, 14, 5, 1, 1),
    ("dw3x3s1d2_144_56", 144, 56, 3, 1, 2),
    ("mnas_dw5x5s2_288_14", 288, 14, 5, 2, 1),
    ("mnas_dw5x5s2_144_28", 144, 28, 5, 2, 1),
    ("mnas_dw5x5s2_48_56", 48, 56, 5, 2, 1),
    ("mnas_dw3x3s1_288_14", 288, 14, 3, 1, 1),
    ("mnas_dw5x5s1_72_28", 72, 28, 5, 1, 1),
    ("cnxt_dw7x7s1_96_56", 96, 56, 7, 1, 1),
    ("cnxt_dw7x7s1_192_28", 192, 28, 7, 1, 1),
    ("cnxt_dw7x7s1_384_14", 384, 14, 7, 1, 1),
    ("cnxt_dw7x7s1_768_7", 768, 7, 7, 1, 1),
    ("mv3l_dw3x3s2_64_112", 64, 112, 3, 2, 1),
    ("mv3l_dw5x5s2_72_56", 72, 56, 5, 2, 1),
    ("mv3l_dw3x3s1_672_14", 672, 14, 3, 1, 1),
    ("mnas_dw5x5s2_240_28", 240, 28, 5, 2, 1),
    ("mnas_dw5x5s2_576_14", 576, 14, 5, 2, 1),
    ("effb0_dw5x5s2_672_14", 672, 14, 5, 2, 1),
]


def make_model(folder, name, c, size, k, s, d):
    pad = (k - 1) * d // 2
    rng = np.random.default_rng(1)
    w = numpy_helper.from_array(rng.uniform(-1, 1, (c, 1, k, k)).astype(np.float32), "w")
    b = numpy_helper.from_array(rng.uniform(-1, 1, (c,)).astype(np.float32), "b")
    node = helper.make_node("Conv", ["x", "w", "b"], ["y"], group=c, kernel_shape=[k, k], strides=[s, s],
                            pads=[pad] * 4, dilations=[d, d])
    graph = helper.make_graph([node], name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, c, size, size])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [w, b])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    path = os.path.join(folder, name + ".onnx")
    onnx.save(model, path)
    with open(path + ".json", "w") as f:
        json.dump({"input": [1, c, size, size]}, f)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--ort")
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    models = os.path.join(args.build, "bench", "depthwise_models")
    os.makedirs(models, exist_ok=True)
    paths = [make_model(models, *s) for s in SHAPES]
    ort = ort_folder(args.build, args.ort)
    names = "|".join(s[0] for s in SHAPES)
    result = os.path.join(models, "tovra.json")
    subprocess.run(
        [os.path.join(args.build, "bin", "convolution_bench"), "--benchmark_out_format=json",
         "--benchmark_out=" + result, "--benchmark_filter=^Depthwise/(factory|memcpy)/(%s)(/|$)" % names],
        check=True, capture_output=True, text=True)
    tovra = {}
    with open(result) as f:
        bench = json.load(f)
    for b in bench["benchmarks"]:
        tovra[b["name"]] = (b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[b["time_unit"]], b.get("label", ""))
    peer = {}
    for threads in (1, 8):
        out = subprocess.run(["node", os.path.join(here, "time_ort.js"), ort, str(threads)] + paths, check=True,
                             capture_output=True, text=True).stdout
        for line in out.split("\n"):
            if line:
                name, run_ms, node_ms = line.split()
                peer[(name, threads)] = (float(run_ms), float(node_ms))
    print("load average: " + open("/proc/loadavg").read().strip())
    print("ORT node: the convolution node of ONNX Runtime's per-node profile; ORT run: its whole one-layer run")
    print("| shape | threads | tovra ms | kernel | ORT node ms | tovra / ORT node | ORT run ms | memcpy ms |")
    print("|---|---|---|---|---|---|---|---|")
    for s in SHAPES:
        memcpy = next((v[0] for k, v in tovra.items() if k.startswith("Depthwise/memcpy/%s/" % s[0])), float("nan"))
        for threads in (1, 8):
            ms, label = next((v for k, v in tovra.items()
                              if k.startswith("Depthwise/factory/%s/threads:%d/" % (s[0], threads))),
                             (float("nan"), ""))
            run_ms, node_ms = peer[(s[0], threads)]
            print("| %s | %d | %.3f | %s | %.3f | %.2f | %.3f | %.3f |" %
                  (s[0], threads, ms, label, node_ms, ms / node_ms, run_ms, memcpy))


if __name__ == "__main__":
    sys.exit(main())
