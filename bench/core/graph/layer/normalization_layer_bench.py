"""torch 1.13 on the shapes of normalization_layer_bench, at 1, 4 and all
usable threads: the median time of a call in microseconds. Run with Debian's
python3."""
import os
import statistics
import time

import numpy as np
import torch
import torch.nn.functional as F


def timed(fn, repeat=30):
    fn()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e6


def rand(shape):
    return torch.from_numpy(np.random.default_rng(1).standard_normal(shape).astype(np.float32))


ln1, ln8 = rand([1, 512, 768]), rand([8, 197, 768])
w768, b768 = rand([768]), rand([768])
logits, attention, strided = rand([64, 1000]), rand([8, 12, 197, 197]), rand([1, 21, 128, 128])
tiny = rand([1, 10])
rows, maps, vocab = rand([64, 4096]), rand([8, 256, 56, 56]), rand([64, 32000])
image, features, lrn = rand([1, 64, 128, 128]), rand([1, 256, 56, 56]), rand([1, 96, 55, 55])
w64, b64, w256, b256 = rand([64]), rand([64]), rand([256]), rand([256])
scale4, bias4 = w256.view(1, 256, 1, 1), b256.view(1, 256, 1, 1)
cases = [
    ("LayerNorm/[1,512,768]", lambda: F.layer_norm(ln1, [768], w768, b768)),
    ("LayerNorm/[8,197,768]", lambda: F.layer_norm(ln8, [768], w768, b768)),
    ("Softmax_axis-1/[64,1000]", lambda: F.softmax(logits, -1)),
    ("Softmax_axis-1/[8,12,197,197]", lambda: F.softmax(attention, -1)),
    ("Softmax_axis1/[1,21,128,128]", lambda: F.softmax(strided, 1)),
    ("Softmax_kernel_creation/[1,10]", lambda: F.softmax(tiny, -1)),
    ("ReduceMean_last/[64,4096]", lambda: rows.mean(-1, keepdim=True)),
    ("ReduceMean_axes23/[8,256,56,56]", lambda: maps.mean((2, 3), keepdim=True)),
    ("ArgMax_last/[64,32000]", lambda: vocab.argmax(-1, keepdim=True)),
    ("InstanceNorm/[1,64,128,128]", lambda: F.instance_norm(image, weight=w64, bias=b64)),
    ("GroupNorm_g32/[1,256,56,56]", lambda: F.group_norm(features, 32)),
    ("Scale_bias/[1,256,56,56]", lambda: torch.addcmul(bias4, features, scale4)),
    ("LRN_size5/[1,96,55,55]", lambda: F.local_response_norm(lrn, 5)),
    ("Hardmax/[64,1000]", lambda: F.one_hot(logits.argmax(-1), 1000)),
]
usable = len(os.sched_getaffinity(0))
for threads in sorted({1, min(4, usable), min(usable, 32)}):
    torch.set_num_threads(threads)
    with torch.no_grad():
        for name, fn in cases:
            print("torch %-40s threads %d  %10.1f us" % (name, threads, timed(fn)))
