"""Writes one-node ONNX models of every activation operator with ONNX form,
the shared input vector and each model's expected output.

Into the folder given as the only argument:
- input.bin: the input vector, little-endian float32, the longest length;
- cases.txt: one line per case, "<case> <ulp> <abs>": the result must lie
  within max(<ulp> units in the last place of the expected value, <abs>) of
  it; ulp 0 means equal (zeros of either sign);
- <case>.bin: the expected output for the whole input vector, float32;
- <case>_<n>.onnx: the model on the first n elements, for each length.

Expected values come from the operator's formula in float64 (or in float32
where the formula is exact in it), with the special values the vector
kernels are defined to give: comparisons and bounds follow the packed
maximum/minimum rule (a NaN operand gives the second operand), the
exponential clamps its argument to [-85, 85], and the vector logarithm of 1
is about 1.1e-6.
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

np.seterr(all="ignore")  # the special values overflow and divide by design
out = sys.argv[1]
os.makedirs(out, exist_ok=True)

LENGTHS = list(range(1, 10)) + [1023, 1024, 1025, 8193]
N = max(LENGTHS)
f32 = np.float32
INF = float("inf")


def nextup(v, k=1):
    v = f32(v)
    for _ in range(k):
        v = np.nextafter(v, f32(INF))
    return float(v)


def nextdown(v, k=1):
    v = f32(v)
    for _ in range(k):
        v = np.nextafter(v, f32(-INF))
    return float(v)


# Signed zeros, infinities and NaN first, so that the short lengths see them;
# then each threshold with its float neighbours.
special = [0.0, -0.0, INF, -INF, float("nan"), 20.0, -20.0, 3.0, -3.0]
for t in (20.0, -20.0, 3.0, -3.0, 0.5, 1.0, -1.5, 2.25, -0.5, 6.0, 17.0, -17.0, 85.0, -85.0, 9.0, 4.0):
    special += [nextdown(t), nextup(t)]
special += [1e-30, -1e-30, 1e-7, -1e-7, 1e-3, -1e-3, 80.0, -100.0, 1e30, -1e30, 3.4e38, -3.4e38]

rng = np.random.default_rng(20261219)
sweep = np.concatenate([
    rng.uniform(-30, 30, N),
    rng.uniform(-3.5, 3.5, N),
    np.sign(rng.uniform(-1, 1, N)) * 10.0 ** rng.uniform(-8, 0, N),
])
rng.shuffle(sweep)
x = sweep[:N].astype(f32)
s = np.array(special, dtype=f32)
# The special values again inside the 1024-element block boundary and at
# the very end, where the kernels run their tails.
x[:len(s)] = s
x[1024 - len(s) // 2:1024 - len(s) // 2 + len(s)] = s
x[N - len(s):] = s
x.tofile(os.path.join(out, "input.bin"))

X = x.astype(np.float64)


def where(c, a, b):
    return np.where(c, a, b)


def vmax(a, b):  # MAX(a, b): a if a > b, else b
    return where(a > b, a, b)


def vmin(a, b):
    return where(a < b, a, b)


def vexp(v):  # the exponential's clamp; a NaN lane becomes 85
    return np.exp(vmax(vmin(v, 85.0), -85.0))


VLOG1 = 1.09e-6  # the vector logarithm at 1


def fused(a, b, c):  # a*b + c rounded once (the product of two floats is exact in float64)
    return (np.float64(a) * np.float64(b) + np.float64(c)).astype(f32).astype(np.float64)


SIXTH = float(np.frombuffer(np.array([0x3E2AAAAB], dtype=np.uint32).tobytes(), dtype=f32)[0])
SELU_A, SELU_G = float(f32(1.67326)), float(f32(1.0507))
SELU_AG = float(f32(f32(SELU_A) * f32(SELU_G)))
erf = np.vectorize(math.erf)


def hard_sigmoid(a, b):
    t = fused(X, f32(a), f32(b))
    return vmax(vmin(t, 1.0), 0.0)


def hard_swish():
    t = fused(X, f32(SIXTH), 0.5)
    v = vmax(vmin(t, 1.0), 0.0)
    return (x * v.astype(f32)).astype(np.float64)


def sigmoid():
    return 1.0 / (1.0 + vexp(-X))


def tanh():
    y = np.tanh(X)
    return where(np.isnan(X), 1.0, y)  # the clamp turns NaN into 85


def softplus():
    # The vector form keeps x from 20 up (and NaN); below, log(e^x + 1) whose
    # logarithm of 1 is VLOG1, not 0: the abs bound of the case covers that.
    return where(X < 20, np.log1p(vexp(X)), X)


def softsign():
    return (x / (np.abs(x) + f32(1))).astype(np.float64)


def clip(lo, hi):
    return vmin(vmax(X, lo), hi)


# Bounds of the smooth operators. The vector exponential is a degree-5 Taylor
# polynomial on |r| <= 0.35 without a split ln 2, good to about 20 units in
# the last place, which e^x - 1, tanh and sigmoid widen: 128 units in the
# last place covers them. Near their zeros the error is absolute: e^x - 1
# close to 0 cancels (2 units of 1, times alpha), tanh likewise, the error
# function's rational approximation is good to 1.5e-7 (5e-7 once 1 - q w
# cancels in single precision), and softplus carries the 1.1e-6 of the vector
# logarithm at 1.
EXP_ULP = 128

# (case, op, opset, attributes, initializers [(name, value)], node inputs,
#  expected, ulp, abs)
cases = [
    ("relu", "Relu", 14, {}, [], ["x"], vmax(X, 0.0), 0, 0),
    ("leaky_relu", "LeakyRelu", 16, {"alpha": 0.1}, [], ["x"], where(X < 0, X * float(f32(0.1)), X), 0, 0),
    ("thresholded_relu", "ThresholdedRelu", 10, {"alpha": 0.5}, [], ["x"], where(0.5 < X, X, 0.0), 0, 0),
    ("clip_attributes", "Clip", 6, {"min": -1.5, "max": 2.25}, [], ["x"], clip(-1.5, 2.25), 0, 0),
    ("clip_inputs", "Clip", 13, {}, [("lo", -0.5), ("hi", 6.0)], ["x", "lo", "hi"], clip(-0.5, 6.0), 0, 0),
    ("clip_upper_input", "Clip", 11, {}, [("hi", 1.0)], ["x", "", "hi"], clip(float(f32(-3.40282347e38)), 1.0), 0, 0),
    ("prelu", "PRelu", 9, {}, [("slope", 0.25)], ["x", "slope"], where(X < 0, X * 0.25, X), 0, 0),
    ("softsign", "Softsign", 1, {}, [], ["x"], softsign(), 0, 0),
    ("hard_sigmoid", "HardSigmoid", 6, {"alpha": 0.25, "beta": 0.4}, [], ["x"], hard_sigmoid(0.25, 0.4), 1, 0),
    ("hard_swish", "HardSwish", 14, {}, [], ["x"], hard_swish(), 1, 0),
    ("elu", "Elu", 6, {"alpha": 0.5}, [], ["x"], where(X <= 0, 0.5 * (vexp(X) - 1), X), EXP_ULP, 0.5 * 2.4e-7),
    ("celu", "Celu", 12, {"alpha": 2.0}, [], ["x"],
     vmax(0.0, X) + np.minimum(0.0, 2.0 * (vexp(X / 2.0) - 1)), EXP_ULP, 2.0 * 2.4e-7),
    ("selu", "Selu", 7, {}, [], ["x"], where(X < 0, SELU_AG * vexp(X) - SELU_AG, SELU_G * X), EXP_ULP, SELU_AG * 2.4e-7),
    ("sigmoid", "Sigmoid", 13, {}, [], ["x"], sigmoid(), EXP_ULP, 1e-37),
    ("tanh", "Tanh", 13, {}, [], ["x"], tanh(), EXP_ULP, 1.2e-7),
    ("erf", "Erf", 13, {}, [], ["x"], erf(X), EXP_ULP, 5e-7),
    ("softplus", "Softplus", 1, {}, [], ["x"], softplus(), EXP_ULP, 1.5e-6),
]


def chain():
    # LeakyRelu, Tanh, Clip, Sigmoid in a row: the graph may run the later
    # layers in place over the earlier ones' outputs.
    a = where(x < 0, x * f32(0.1), x).astype(np.float64)
    t = where(np.isnan(a), 1.0, np.tanh(a)).astype(f32).astype(np.float64)
    c = vmin(vmax(t, -0.5), 0.75).astype(f32).astype(np.float64)
    return 1.0 / (1.0 + np.exp(-c))


CHAIN = [("LeakyRelu", {"alpha": 0.1}, ["x"], ["a"]), ("Tanh", {}, ["a"], ["t"]),
         ("Clip", {"min": -0.5, "max": 0.75}, ["t"], ["c"]), ("Sigmoid", {}, ["c"], ["y"])]

cases.append(("chain", CHAIN, 6, {}, [], [], chain(), EXP_ULP, 0))

lines = []
for name, op, opset, attributes, inits, inputs, expected, ulp, tol in cases:
    expected = np.asarray(expected, dtype=np.float64).astype(f32)
    expected.tofile(os.path.join(out, name + ".bin"))
    lines.append("%s %d %.9g" % (name, ulp, tol))
    for n in LENGTHS:
        if isinstance(op, list):
            nodes = [helper.make_node(o, i, y, name="n_" + y[0], **a) for o, a, i, y in op]
        else:
            nodes = [helper.make_node(op, inputs, ["y"], name="n_" + name, **attributes)]
        initializers = [numpy_helper.from_array(np.array([v], dtype=f32), k) for k, v in inits]
        graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [n])],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [n])],
                                  initializer=initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        model.ir_version = 8
        onnx.save(model, os.path.join(out, "%s_%d.onnx" % (name, n)))
with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
