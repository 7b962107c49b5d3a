#!/usr/bin/python3
"""One-layer models of transformer networks and memory-bound layers: median
latency of tovra (libtovra through its C interface, plain CPU environment)
next to ONNX Runtime's CPU provider, at 1, 4 and 8 threads, in one run.

Usage: bench/core/graph/layer/transformer_layers_bench.py [build folder] [runs] [--only NAME,...]
       bench/core/graph/layer/transformer_layers_bench.py --write DIR   (the models only, for
       bench/side_by_side/side_by_side.py, whose per-node times leave out ONNX Runtime's
       fixed cost per run)
ONNX Runtime: the folder in $TOVRA_ORT_DIR (holding node_modules/onnxruntime-node),
else build/peers/ort, installed there (pinned) when missing.
Effective GB/s counts the bytes of every input and output once.
"""
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
from ort_peer import ort_folder  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
args = [a for a in sys.argv[1:] if not a.startswith("--only") and a != "--write"]
if "--write" in sys.argv:
    args = []
only = None
for i, a in enumerate(sys.argv):
    if a.startswith("--only"):
        only = set((a.split("=", 1)[1] if "=" in a else sys.argv[i + 1]).split(","))
        if "=" not in a and sys.argv[i + 1] in args:
            args.remove(sys.argv[i + 1])
build = os.path.abspath(args[0] if args else os.path.join(here, "../../../../build"))
runs = int(args[1]) if len(args) > 1 else 41
threads = (1, 4, 8)
rng = np.random.default_rng(1)


def model(name, nodes, inputs, outputs, inits=()):
    g = helper.make_graph(nodes, name, [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
                          [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs],
                          [numpy_helper.from_array(v.astype(np.float32), n) for n, v in inits])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


def const(shape):
    return rng.standard_normal(shape).astype(np.float32) * 0.05


def cases():
    x = [("x", [1, 197, 768])]
    yield "matmul_197x768x3072", model("m", [helper.make_node("MatMul", ["x", "w"], ["y"])], x,
                                       [("y", [1, 197, 3072])], [("w", const((768, 3072)))])
    yield "matmul_197x768x768", model("m", [helper.make_node("MatMul", ["x", "w"], ["y"])], x,
                                      [("y", [1, 197, 768])], [("w", const((768, 768)))])
    yield "linear_197x768x3072_bias", model(
        "m", [helper.make_node("MatMul", ["x", "w"], ["t"]), helper.make_node("Add", ["t", "b"], ["y"])], x,
        [("y", [1, 197, 3072])], [("w", const((768, 3072))), ("b", const((3072,)))])
    yield "gemm_197x768x768_transB", model(
        "m", [helper.make_node("Gemm", ["x", "w", "b"], ["y"], transB=1)], [("x", [197, 768])],
        [("y", [197, 768])], [("w", const((768, 768))), ("b", const((768,)))])
    yield "attention_qk_12x197x64x197", model("m", [helper.make_node("MatMul", ["q", "k"], ["y"])],
                                              [("q", [12, 197, 64]), ("k", [12, 64, 197])], [("y", [12, 197, 197])])
    yield "attention_pv_12x197x197x64", model("m", [helper.make_node("MatMul", ["p", "v"], ["y"])],
                                              [("p", [12, 197, 197]), ("v", [12, 197, 64])], [("y", [12, 197, 64])])
    yield "reducemean_hw_512x28x28", model("m", [helper.make_node("ReduceMean", ["x"], ["y"], axes=[2, 3])],
                                           [("x", [1, 512, 28, 28])], [("y", [1, 512, 1, 1])])
    yield "mul_per_channel_256x56x56", model("m", [helper.make_node("Mul", ["x", "s"], ["y"])],
                                             [("x", [1, 256, 56, 56])], [("y", [1, 256, 56, 56])],
                                             [("s", const((256, 1, 1)))])
    yield "exp_256x56x56", model("m", [helper.make_node("Exp", ["x"], ["y"])], [("x", [1, 256, 56, 56])],
                                 [("y", [1, 256, 56, 56])])
    yield "maxpool_3x3s2_64x112x112", model(
        "m", [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])],
        [("x", [1, 64, 112, 112])], [("y", [1, 64, 56, 56])])
    yield "add_residual_256x56x56", model("m", [helper.make_node("Add", ["a", "b"], ["y"])],
                                          [("a", [1, 256, 56, 56]), ("b", [1, 256, 56, 56])],
                                          [("y", [1, 256, 56, 56])])
    yield "relu_256x56x56", model("m", [helper.make_node("Relu", ["x"], ["y"])], [("x", [1, 256, 56, 56])],
                                  [("y", [1, 256, 56, 56])])
    yield "softmax_attention_12x197x197", model("m", [helper.make_node("Softmax", ["x"], ["y"], axis=-1)],
                                                [("x", [1, 12, 197, 197])], [("y", [1, 12, 197, 197])])
    yield "transpose_heads_197x12x64", model("m", [helper.make_node("Transpose", ["x"], ["y"], perm=[1, 0, 2])],
                                             [("x", [197, 12, 64])], [("y", [12, 197, 64])])
    yield "transpose_keys_197x12x64", model("m", [helper.make_node("Transpose", ["x"], ["y"], perm=[1, 2, 0])],
                                            [("x", [197, 12, 64])], [("y", [12, 64, 197])])
    yield "erf_197x3072", model("m", [helper.make_node("Erf", ["x"], ["y"])], [("x", [1, 197, 3072])],
                                [("y", [1, 197, 3072])])
    ln = [helper.make_node("ReduceMean", ["x"], ["m"], axes=[-1]), helper.make_node("Sub", ["x", "m"], ["d"]),
          helper.make_node("Pow", ["d", "two"], ["p"]), helper.make_node("ReduceMean", ["p"], ["v"], axes=[-1]),
          helper.make_node("Add", ["v", "eps"], ["ve"]), helper.make_node("Sqrt", ["ve"], ["s"]),
          helper.make_node("Div", ["d", "s"], ["n"]), helper.make_node("Mul", ["n", "g"], ["ng"]),
          helper.make_node("Add", ["ng", "b"], ["y"])]
    yield "layernorm_decomposed_197x768", model(
        "m", ln, x, [("y", [1, 197, 768])],
        [("two", np.array(2.0)), ("eps", np.array(1e-6)), ("g", const((768,)) + 1), ("b", const((768,)))])


def io_bytes(m):
    total = 0
    for v in list(m.graph.input) + list(m.graph.output):
        total += 4 * int(np.prod([d.dim_value for d in v.type.tensor_type.shape.dim]))
    return total


class Tovra:
    def __init__(self):
        self.lib = ctypes.CDLL(os.path.join(build, "lib", "libtovra.so"))
        self.lib.tovraGetErrorDetail.restype = ctypes.c_char_p

    def check(self, status, net, what):
        if status != 0:
            raise RuntimeError("%s: %d %s" % (what, status, self.lib.tovraGetErrorDetail(net)))

    def median_ms(self, path, t):
        lib = self.lib
        net = ctypes.c_void_p()
        self.check(lib.tovraCreate(ctypes.byref(net), 0, t), None, "tovraCreate")
        try:
            self.check(lib.tovraOpenWeightFileA(net, path.encode()), net, "open")
            count = ctypes.c_uint()
            self.check(lib.tovraGetInputBlobCount(net, ctypes.byref(count)), net, "inputs")
            feeds = []
            for i in range(count.value):
                ptr, size = ctypes.POINTER(ctypes.c_float)(), ctypes.c_uint()
                self.check(lib.tovraRefInputBlobBuffer(net, ctypes.byref(ptr), ctypes.byref(size), i), net, "ref")
                values = rng.uniform(-1, 1, size.value // 4).astype(np.float32)
                blob = ctypes.c_uint()
                self.check(lib.tovraGetBlobIndexByInputIndex(net, ctypes.byref(blob), i), net, "input blob")
                feeds.append((values, blob.value))

            def feed():
                for values, blob in feeds:
                    self.check(lib.tovraSetInputBlobData(net, ctypes.c_void_p(values.ctypes.data), 4 * values.size, blob),
                               net, "set input")

            # An inference runs only after its inputs were set; the time of
            # setting them alone is taken off.
            def once():
                feed()
                self.check(lib.tovraUpdate(net), net, "update")

            for _ in range(5):
                once()
            whole, fed = [], []
            for _ in range(runs):
                start = time.perf_counter()
                once()
                middle = time.perf_counter()
                feed()
                end = time.perf_counter()
                whole.append((middle - start) * 1e3)
                fed.append((end - middle) * 1e3)
            return statistics.median(whole) - statistics.median(fed)
        finally:
            lib.tovraDestroy(net)


ORT_JS = r"""
const path = require('path');
const [dir, listFile, runs] = process.argv.slice(2);
const ort = require(path.join(dir, 'node_modules', 'onnxruntime-node'));
(async () => {
  const out = {};
  for (const [file, t] of JSON.parse(require('fs').readFileSync(listFile, 'utf8'))) {
    const s = await ort.InferenceSession.create(file, {graphOptimizationLevel: 'all', intraOpNumThreads: t,
                                                        interOpNumThreads: 1});
    const feeds = {};
    for (const name of s.inputNames) {
      const m = s.inputMetadata.find((x) => x.name === name);
      const dims = m.shape.map((d) => (typeof d === 'number' && d > 0 ? d : 1));
      const data = new Float32Array(dims.reduce((a, b) => a * b, 1)).map(() => Math.random() * 2 - 1);
      feeds[name] = new ort.Tensor('float32', data, dims);
    }
    for (let i = 0; i < 5; ++i) await s.run(feeds);
    const times = [];
    for (let i = 0; i < Number(runs); ++i) {
      const t0 = process.hrtime.bigint();
      await s.run(feeds);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    out[file + '@' + t] = times[(times.length - 1) >> 1];
    await s.release();
  }
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(1); });
"""


def main():
    if "--write" in sys.argv:
        folder = sys.argv[sys.argv.index("--write") + 1]
        os.makedirs(folder, exist_ok=True)
        for name, m in cases():
            onnx.save(m, os.path.join(folder, name + ".onnx"))
        return
    work = tempfile.mkdtemp(prefix="transformer-layers-")
    files = []
    for name, m in cases():
        if only and name not in only:
            continue
        path = os.path.join(work, name + ".onnx")
        onnx.save(m, path)
        files.append((name, path, io_bytes(m)))
    jobs = [[p, t] for _, p, _ in files for t in threads]
    with open(os.path.join(work, "list.json"), "w") as f:
        json.dump(jobs, f)
    js = os.path.join(work, "ort.js")
    with open(js, "w") as f:
        f.write(ORT_JS)
    tovra = Tovra()
    ours = {(p, t): tovra.median_ms(p, t) for p, t in jobs}
    theirs = json.loads(subprocess.run(["node", js, ort_folder(build), os.path.join(work, "list.json"), str(runs)],
                                       check=True, capture_output=True, text=True).stdout)
    print("load %s" % open("/proc/loadavg").read().strip())
    print("%-30s %3s %10s %10s %7s %9s" % ("model", "thr", "tovra ms", "ORT ms", "ratio", "tovra GB/s"))
    for name, p, nbytes in files:
        for t in threads:
            a, b = ours[(p, t)], theirs[p + "@" + str(t)]
            print("%-30s %3d %10.4f %10.4f %7.2f %9.1f" % (name, t, a, b, a / b, nbytes / a / 1e6))


main()
