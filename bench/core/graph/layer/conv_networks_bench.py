#!/usr/bin/python3
"""Median latency of small CNNs through tools/tovra_run (tovraPredict on the
plain CPU) next to torch on the same machine, same architecture, float32.

Usage: bench/core/graph/layer/conv_networks_bench.py [build folder] [runs]
Networks: three 3x3 convolutions with ReLU on (1,3,112,112); the MobileNetV2
trunk of the network tests (blocks without a shortcut, BatchNorm folded) and
the ResNet-50-shaped chain, both on (1,3,224,224).
"""
import os
import re
import subprocess
import sys
import tempfile
import time

import torch
import torch.nn as nn
import torchvision
from torch.nn.utils.fusion import fuse_conv_bn_eval

here = os.path.dirname(os.path.abspath(__file__))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../../../../build")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
tovra_run = os.path.join(build, "bin", "tovra_run")


def fuse(module):
    for child in module.children():
        fuse(child)
    if isinstance(module, nn.Sequential):
        layers, merged, i = list(module), [], 0
        while i < len(layers):
            if isinstance(layers[i], nn.Conv2d) and i + 1 < len(layers) and isinstance(layers[i + 1], nn.BatchNorm2d):
                merged.append(fuse_conv_bn_eval(layers[i], layers[i + 1]))
                i += 2
            else:
                merged.append(layers[i])
                i += 1
        for k in list(module._modules):
            del module._modules[k]
        for k, layer in enumerate(merged):
            module.add_module(str(k), layer)
    return module


def block(cin, mid, cout, stride):
    return [nn.Conv2d(cin, mid, 1), nn.ReLU(), nn.Conv2d(mid, mid, 3, stride, 1), nn.ReLU(), nn.Conv2d(mid, cout, 1),
            nn.ReLU()]


features = torchvision.models.mobilenet_v2(weights=None).features.eval()
networks = {
    "cnn_3x3": (nn.Sequential(nn.Conv2d(3, 32, 3, 1, 1), nn.ReLU(), nn.Conv2d(32, 64, 3, 2, 1), nn.ReLU(),
                              nn.Conv2d(64, 64, 3, 1, 1), nn.ReLU()), (1, 3, 112, 112)),
    "mobilenet_v2_trunk": (fuse(nn.Sequential(*[features[i] for i in (0, 1, 2, 4, 7, 11, 14, 17, 18)])),
                           (1, 3, 224, 224)),
    "resnet50_chain": (nn.Sequential(nn.Conv2d(3, 64, 7, 2, 3), nn.ReLU(), nn.Conv2d(64, 64, 1, 2), nn.ReLU(),
                                     *block(64, 64, 256, 1), *block(256, 128, 512, 2), *block(512, 256, 1024, 2),
                                     *block(1024, 512, 2048, 2), nn.Conv2d(2048, 64, 7)), (1, 3, 224, 224)),
}

folder = tempfile.mkdtemp(prefix="tovra_conv_bench_")
print("network              threads   tovra ms   torch ms")
for name, (model, shape) in networks.items():
    model.eval()
    x = torch.rand(shape)
    path = os.path.join(folder, name + ".onnx")
    torch.onnx.export(model, x, path, opset_version=13)
    for threads in (1, 8):
        torch.set_num_threads(threads)
        with torch.no_grad():
            for _ in range(3):
                model(x)
            times = []
            for _ in range(runs):
                t = time.perf_counter()
                model(x)
                times.append((time.perf_counter() - t) * 1e3)
        torch_ms = sorted(times)[len(times) // 2]
        out = subprocess.run([tovra_run, path, "--env", "0", "--threads", str(threads), "--repeat", str(runs)],
                             capture_output=True, text=True).stdout
        found = re.search(r"latency: median ([0-9.]+) ms", out)
        tovra_ms = found.group(1) if found else "failed"
        print("%-20s %7d %10s %10.2f" % (name, threads, tovra_ms, torch_ms))
