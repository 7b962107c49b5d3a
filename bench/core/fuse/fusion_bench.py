#!/usr/bin/python3
"""Layer fusion and weight fetch figures through the C interface
(build/bin/fusion_bench), next to torch's own CPU inference.

Usage: bench/core/fuse/fusion_bench.py [build folder] [runs]

1. Build time of a 1000-layer graph (Conv -> BatchNormalization -> Relu,
   repeated), fused and unfused.
2. Median latency at 1 and 8 threads, fused and unfused, of 8 resnet
   BasicBlocks on (1,64,56,56) and 8 MobileNetV2 InvertedResiduals on
   (1,32,56,56), with the convolution kernels' instruction set.
3. torchvision resnet18, resnet50 and mobilenet_v2 (random weights, opset 13)
   at 1 and 8 threads, fused and unfused, next to torch (inference_mode) on
   the same input shape.
4. Build time of a ~100 MB model of 200 weight tensors, at 1 and 8 threads:
   inline through file callbacks (a stream source, read by the weight fetch)
   and as external data through a path and memory-mapped (packed cache).
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import onnx
import torch
import torch.nn as nn
import torchvision
from onnx import TensorProto, helper, numpy_helper
from torchvision.models.mobilenetv2 import InvertedResidual
from torchvision.models.resnet import BasicBlock

warnings.filterwarnings("ignore")
here = os.path.dirname(os.path.abspath(__file__))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../../../build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
binary = os.path.join(build, "bin", "fusion_bench")
folder = tempfile.mkdtemp(prefix="tovra_fusion_bench_")
torch.manual_seed(1)
rng = np.random.default_rng(1)


def tovra(model, threads, fused=True, runs_=runs, extra=()):
    args = [binary, model, str(threads), str(runs_)] + ([] if fused else ["--no-fusion"]) + list(extra)
    out = subprocess.run(args, capture_output=True, text=True)
    m = re.search(r"build_ms ([0-9.]+) median_ms ([0-9.]+) isa (\w+) layers (\d+)", out.stdout)
    if not m:
        raise RuntimeError(" ".join(args) + ": " + out.stderr)
    return float(m.group(1)), float(m.group(2)), m.group(3), int(m.group(4))


def randomise(module):
    for m in module.modules():
        if isinstance(m, nn.BatchNorm2d):
            n = m.num_features
            m.weight.data = torch.rand(n) + 0.5
            m.bias.data = torch.rand(n) - 0.5
            m.running_mean = torch.rand(n) - 0.5
            m.running_var = torch.rand(n) + 0.5
    return module.eval()


def export(name, module, shape):
    path = os.path.join(folder, name + ".onnx")
    # PRESERVE keeps the BatchNormalization nodes for the fusion to fold.
    torch.onnx.export(module, torch.rand(shape), path, opset_version=13,
                      training=torch.onnx.TrainingMode.PRESERVE)
    return path


def torch_ms(module, shape, threads):
    torch.set_num_threads(threads)
    x = torch.rand(shape)
    with torch.inference_mode():
        for _ in range(3):
            module(x)
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            module(x)
            times.append((time.perf_counter() - t) * 1e3)
    return sorted(times)[len(times) // 2]


# 1. A 1000-layer graph.
nodes, inits = [], []
prev = "x"
for i in range(333):
    w = numpy_helper.from_array(rng.uniform(-0.3, 0.3, (8, 8, 3, 3)).astype(np.float32), "w%d" % i)
    stats = [numpy_helper.from_array(rng.uniform(0.5, 1.5, 8).astype(np.float32), "s%d_%d" % (i, k)) for k in range(4)]
    inits += [w] + stats
    nodes += [helper.make_node("Conv", [prev, w.name], ["c%d" % i], pads=[1, 1, 1, 1]),
              helper.make_node("BatchNormalization", ["c%d" % i] + [s.name for s in stats], ["n%d" % i]),
              helper.make_node("Relu", ["n%d" % i], ["r%d" % i])]
    prev = "r%d" % i
nodes.append(helper.make_node("Relu", [prev], ["y"]))
graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 16, 16])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 16, 16])], inits)
chain = os.path.join(folder, "chain1000.onnx")
onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), chain)
print("1000-layer Conv-BN-Relu graph, build time (median of 5)")
for fused in (False, True):
    b = sorted(tovra(chain, 1, fused, 0, ["--build-only"])[0] for _ in range(5))[2]
    layers = tovra(chain, 1, fused, 0, ["--build-only"])[3]
    print("  %-8s %8.2f ms  %4d layers" % ("fused" if fused else "unfused", b, layers))

# 2. Block chains.
print("\nblock chains, median latency ms    threads  unfused    fused   gain  isa")
chains = {"8 x BasicBlock (1,64,56,56)": (nn.Sequential(*[BasicBlock(64, 64) for _ in range(8)]), (1, 64, 56, 56)),
          "8 x InvertedResidual (1,32,56,56)": (nn.Sequential(*[InvertedResidual(32, 32, 1, 6) for _ in range(8)]),
                                                (1, 32, 56, 56))}
for name, (module, shape) in chains.items():
    path = export(re.sub(r"\W", "_", name), randomise(module), shape)
    for threads in (1, 8):
        _, unfused, isa, _ = tovra(path, threads, False)
        _, fused, _, _ = tovra(path, threads, True)
        print("  %-34s %5d %8.2f %8.2f %5.2fx  %s" % (name, threads, unfused, fused, unfused / fused, isa))

# 3. Whole networks.
print("\nwhole networks, median latency ms  threads  unfused    fused    torch")
for name in ("resnet18", "resnet50", "mobilenet_v2"):
    module = randomise(getattr(torchvision.models, name)(weights=None))
    path = export(name, module, (1, 3, 224, 224))
    for threads in (1, 8):
        _, unfused, _, _ = tovra(path, threads, False)
        _, fused, _, _ = tovra(path, threads, True)
        print("  %-34s %5d %8.2f %8.2f %8.2f" % (name, threads, unfused, fused, torch_ms(module, (1, 3, 224, 224),
                                                                                       threads)))

# 4. A ~100 MB model of 200 weight tensors (131072 floats each), inline and
# as external data.
print("\n100 MB of weights in 200 tensors, build time ms  threads  time")
for external in (False, True):
    nodes, inits = [], []
    prev = "x"
    blob = b""
    for i in range(200):
        t = numpy_helper.from_array(rng.uniform(-1, 1, 131072).astype(np.float32), "t%d" % i)
        if external:
            data = t.raw_data
            t.ClearField("raw_data")
            t.data_location = TensorProto.EXTERNAL
            for k, v in (("location", "weights.bin"), ("offset", str(len(blob))), ("length", str(len(data)))):
                e = t.external_data.add()
                e.key, e.value = k, v
            blob += data
        inits.append(t)
        nodes.append(helper.make_node("Add", [prev, t.name], ["a%d" % i]))
        prev = "a%d" % i
    graph = helper.make_graph(nodes, "weights", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [131072])],
                              [helper.make_tensor_value_info(prev, TensorProto.FLOAT, [131072])], inits)
    path = os.path.join(folder, "weights_%s.onnx" % ("external" if external else "inline"))
    if external:
        with open(os.path.join(folder, "weights.bin"), "wb") as f:
            f.write(blob)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    modes = [("path", [])] if external else [("file callbacks", ["--callbacks"])]
    if external:
        modes.append(("memory-mapped", ["--mmap", tempfile.mkdtemp(prefix="tovra_cache_", dir=folder)]))
    for label, extra in modes:
        for threads in (1, 8):
            b = sorted(tovra(path, threads, True, 0, extra + ["--build-only"])[0] for _ in range(3))[1]
            print("  %-18s %-14s %5d %8.1f" % ("external" if external else "inline", label, threads, b))
