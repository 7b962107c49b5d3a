"""Writes the small ONNX graphs of the layer fusion tests with their
expected outputs, computed in float64 by torch from the graph itself, and the
layer table each fused build must show.

Into the folder given as the only argument:
- <model>.onnx, <model>.in<i>.bin (inputs, float32), <model>.out<i>.bin
  (expected outputs, float64);
- cases.txt: one block per case, tab-separated lines:
    case <name> <model> <force-cpu prefix or ->
    in <blob> <dims...>        one per graph input, in order
    out <blob>                 one per graph output, in order
    row <layer> <type> <inputs, comma-separated> <outputs>   the fused build's
                               layer table in order ("" marks an empty slot);
    declined                   instead of rows: the fused build keeps the
                               unfused build's layers
    end
"""
import math
import os
import sys

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261219)
cases = []

# ---------------------------------------------------------------- reference


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def pool_avg(x, kernel, strides, pb, pe, ceil_mode, include_pad):
    """ONNX AveragePool in float64: windows over the padded extent, divided by
    the elements inside the input (or inside input and pads)."""
    spatial = x.shape[2:]
    outs = []
    for i, n in enumerate(spatial):
        v = n + pb[i] + pe[i] - kernel[i]
        o = (math.ceil(v / strides[i]) if ceil_mode else v // strides[i]) + 1
        if ceil_mode and (o - 1) * strides[i] >= n + pb[i]:
            o -= 1
        outs.append(o)
    y = torch.zeros(x.shape[:2] + tuple(outs), dtype=torch.float64)
    for idx in np.ndindex(*outs):
        lo, hi, plo, phi = [], [], [], []
        for i, o in enumerate(idx):
            s = o * strides[i] - pb[i]
            e = s + kernel[i]
            lo.append(max(s, 0))
            hi.append(min(e, spatial[i]))
            plo.append(max(s, -pb[i]))
            phi.append(min(e, spatial[i] + pe[i]))
        window = x[(slice(None), slice(None)) + tuple(slice(a, b) for a, b in zip(lo, hi))]
        count = np.prod([b - a for a, b in zip(plo, phi)]) if include_pad else np.prod(
            [b - a for a, b in zip(lo, hi)])
        y[(slice(None), slice(None)) + idx] = window.sum(dim=tuple(range(2, x.dim()))) / count
    return y


def auto_pads(node, x, kernel, strides):
    n = len(kernel)
    mode = attr(node, "auto_pad", b"NOTSET").decode()
    pads = attr(node, "pads", [0] * (2 * n))
    pb, pe = list(pads[:n]), list(pads[n:])
    if mode == "VALID":
        return [0] * n, [0] * n
    if mode.startswith("SAME"):
        for i in range(n):
            e = x.shape[2 + i]
            total = max(0, (math.ceil(e / strides[i]) - 1) * strides[i] + kernel[i] - e)
            small, large = total // 2, total - total // 2
            pb[i], pe[i] = (small, large) if mode == "SAME_UPPER" else (large, small)
    return pb, pe


def run_node(node, v, inits, opset):
    op = node.op_type
    x = [v[n] if n else None for n in node.input]
    a = x[0]
    if op == "Conv":
        w = x[1]
        b = x[2] if len(x) > 2 and x[2] is not None else None
        n = w.dim() - 2
        kernel = list(w.shape[2:])
        strides = attr(node, "strides", [1] * n)
        pb, pe = auto_pads(node, a, kernel, strides)
        pad = []
        for i in reversed(range(n)):
            pad += [pb[i], pe[i]]
        conv = [F.conv1d, F.conv2d, F.conv3d][n - 1]
        return [conv(F.pad(a, pad), w, b, stride=strides, dilation=attr(node, "dilations", [1] * n),
                     groups=attr(node, "group", 1))]
    if op == "BatchNormalization":
        shape = [1, -1] + [1] * (a.dim() - 2)
        g, beta, mean, var = (t.reshape(shape) for t in x[1:5])
        return [(a - mean) / torch.sqrt(var + attr(node, "epsilon", 1e-5)) * g + beta]
    if op == "Relu":
        return [torch.relu(a)]
    if op == "LeakyRelu":
        return [F.leaky_relu(a, attr(node, "alpha", 0.01))]
    if op == "Elu":
        return [F.elu(a, attr(node, "alpha", 1.0))]
    if op == "Celu":
        return [F.celu(a, attr(node, "alpha", 1.0))]
    if op == "Selu":
        al, ga = attr(node, "alpha", 1.67326319217681884765625), attr(node, "gamma", 1.05070102214813232421875)
        return [ga * torch.where(a > 0, a, al * (torch.exp(a) - 1))]
    if op == "Sigmoid":
        return [torch.sigmoid(a)]
    if op == "Tanh":
        return [torch.tanh(a)]
    if op == "Softplus":
        return [torch.log1p(torch.exp(a))]
    if op == "Softsign":
        return [a / (1 + a.abs())]
    if op == "HardSigmoid":
        return [torch.clamp(attr(node, "alpha", 0.2) * a + attr(node, "beta", 0.5), 0, 1)]
    if op == "HardSwish":
        return [a * torch.clamp(a / 6 + 0.5, 0, 1)]
    if op == "ThresholdedRelu":
        return [torch.where(a > attr(node, "alpha", 1.0), a, torch.zeros_like(a))]
    if op == "Erf":
        return [torch.erf(a)]
    if op == "Clip":
        lo = x[1] if len(x) > 1 and x[1] is not None else attr(node, "min", -3.4e38)
        hi = x[2] if len(x) > 2 and x[2] is not None else attr(node, "max", 3.4e38)
        return [torch.minimum(torch.maximum(a, torch.as_tensor(lo, dtype=torch.float64)),
                              torch.as_tensor(hi, dtype=torch.float64))]
    if op == "PRelu":
        return [torch.where(a < 0, a * x[1], a)]
    if op == "Add":
        return [x[0] + x[1]]
    if op == "Sub":
        return [x[0] - x[1]]
    if op == "Pow":
        return [torch.pow(x[0], x[1])]
    if op == "Sqrt":
        return [torch.sqrt(a)]
    if op == "ReduceMean":
        return [a.mean(dim=tuple(attr(node, "axes")), keepdim=bool(attr(node, "keepdims", 1)))]
    if op == "Mul":
        return [x[0] * x[1]]
    if op == "Div":
        return [x[0] / x[1]]
    if op == "Identity":
        return [a]
    if op == "Transpose":
        return [a.permute(*attr(node, "perm"))]
    if op == "MatMul":
        return [torch.matmul(x[0], x[1])]
    if op == "Einsum":
        return [torch.einsum(attr(node, "equation").decode(), *x)]
    if op == "Gemm":
        A = x[0].T if attr(node, "transA", 0) else x[0]
        B = x[1].T if attr(node, "transB", 0) else x[1]
        y = attr(node, "alpha", 1.0) * (A @ B)
        if len(x) > 2:
            y = y + attr(node, "beta", 1.0) * x[2]
        return [y]
    if op == "Pad":
        if opset >= 11:
            pads = [int(p) for p in x[1].tolist()]
            value = float(x[2]) if len(x) > 2 and x[2] is not None else 0.0
        else:
            pads = attr(node, "pads")
            value = attr(node, "value", 0.0)
        mode = attr(node, "mode", b"constant").decode()
        r = a.dim()
        pad = []
        for i in reversed(range(r)):
            pad += [pads[i], pads[r + i]]
        if mode == "constant":
            return [F.pad(a, pad, value=value)]
        # reflect/edge on the spatial axes only
        return [F.pad(a, pad[:2 * (r - 2)], mode="reflect" if mode == "reflect" else "replicate")]
    if op == "AveragePool":
        kernel = attr(node, "kernel_shape")
        strides = attr(node, "strides", [1] * len(kernel))
        pb, pe = auto_pads(node, a, kernel, strides)
        return [pool_avg(a, kernel, strides, pb, pe, attr(node, "ceil_mode", 0),
                         attr(node, "count_include_pad", 0))]
    if op == "GlobalAveragePool":
        return [a.mean(dim=tuple(range(2, a.dim())), keepdim=True)]
    if op == "MaxPool":
        kernel = attr(node, "kernel_shape")
        n = len(kernel)
        pool = [F.max_pool1d, F.max_pool2d][n - 1]
        return [pool(a, kernel, attr(node, "strides", [1] * n))]
    raise NotImplementedError(op)


def reference(model, feeds):
    v = {}
    inits = {}
    for t in model.graph.initializer:
        v[t.name] = torch.from_numpy(numpy_helper.to_array(t).astype(np.float64))
        inits[t.name] = True
    for name, arr in feeds.items():
        v[name] = torch.from_numpy(arr.astype(np.float64))
    opset = model.opset_import[0].version
    for node in model.graph.node:
        if node.op_type == "Constant":
            v[node.output[0]] = torch.from_numpy(numpy_helper.to_array(attr(node, "value")).astype(np.float64))
            continue
        for o, r in zip(node.output, run_node(node, v, inits, opset)):
            v[o] = r
    return [v[o.name].numpy() for o in model.graph.output]


# ------------------------------------------------------------------ writing


def tensor(name, arr):
    arr = np.asarray(arr)
    return numpy_helper.from_array(arr if arr.dtype == np.int64 else arr.astype(np.float32), name)


def write_model(model_name, nodes, inputs, outputs, inits, opset=13, symbolic=None, seed_inputs=None):
    """inputs: (name, shape); symbolic: input names whose axis 0 is declared
    as a symbolic dimension. Returns the expected outputs."""
    value_inputs = []
    for name, shape in inputs:
        dims = list(shape)
        if symbolic and name in symbolic:
            dims[0] = "N"
        value_inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, dims))
    def build(output_shapes):
        value_outputs = [helper.make_tensor_value_info(o, TensorProto.FLOAT, shape)
                         for o, shape in zip(outputs, output_shapes)]
        graph = helper.make_graph(nodes, model_name, value_inputs, value_outputs,
                                  [tensor(k, v) for k, v in inits.items()])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        model.ir_version = 7
        return model

    feeds = {}
    for i, (name, shape) in enumerate(inputs):
        arr = (seed_inputs or {}).get(name)
        if arr is None:
            arr = rng.uniform(-3, 3, shape).astype(np.float32)
        feeds[name] = arr
        arr.astype("<f4").tofile(os.path.join(out, "%s.in%d.bin" % (model_name, i)))
    ys = reference(build([[]] * len(outputs)), feeds)
    shapes = [list(y.shape) for y in ys]
    if symbolic:
        for shape in shapes:
            shape[0] = "N"
    model = build(shapes)
    layer_names[model_name] = {n.name: n.output[0] for n in nodes}
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, model_name + ".onnx"))
    for i, y in enumerate(ys):
        y.astype("<f8").tofile(os.path.join(out, "%s.out%d.bin" % (model_name, i)))


# The builder names each layer after its node's first output; rows and
# prefixes name nodes, and are written with the layer names.
layer_names = {}
FUSED_PREFIXES = ["gelu_fused_", "swish_fused_", "mish_fused_", "hardswish_fused_", "UniversalGemm_fused_",
                  "LayerNormalization_fused_"]


def layer_name(model_name, name):
    names = layer_names[model_name]
    for p in FUSED_PREFIXES:
        if name.startswith(p) and name[len(p):] in names:
            return p + names[name[len(p):]]
    return names.get(name, name)


def blob_name(model_name, name):
    for suffix in ["_cw_fuser_created", "_cb_fuser_created", "_min_const", "_max_const"]:
        if suffix in name:
            base, rest = name.split(suffix)
            return layer_name(model_name, base) + suffix + rest
    return name


def add_case(name, model_name, inputs, outputs, rows=None, prefix="-"):
    if prefix != "-":
        prefix = layer_name(model_name, prefix)
    lines = ["case\t%s\t%s\t%s" % (name, model_name, prefix)]
    for n, shape in inputs:
        lines.append("\t".join(["in", n] + [str(d) for d in shape]))
    for o in outputs:
        lines.append("out\t" + o)
    if rows is None:
        lines.append("declined")
    else:
        for layer, kind, ins, outs in rows:
            lines.append("row\t%s\t%s\t%s\t%s" % (layer_name(model_name, layer), kind,
                                                     ",".join(blob_name(model_name, b) for b in ins),
                                                     ",".join(outs)))
    lines.append("end")
    cases.append("\n".join(lines))


def case(name, nodes, inputs, outputs, inits, rows=None, opset=13, symbolic=None, prefix="-", seed_inputs=None):
    write_model(name, nodes, inputs, outputs, inits, opset, symbolic, seed_inputs)
    add_case(name, name, inputs, outputs, rows, prefix)


def node(op, ins, outs, name, **attrs):
    return helper.make_node(op, ins, outs, name=name, **attrs)


def uni(*shape, lo=-1.0, hi=1.0):
    return rng.uniform(lo, hi, shape).astype(np.float32)


def bn_params(prefix, c):
    return {prefix + "_g": uni(c, lo=0.5, hi=1.5), prefix + "_b": uni(c), prefix + "_m": uni(c),
            prefix + "_v": uni(c, lo=0.5, hi=2.0)}


def bn(name, x, y, prefix):
    return node("BatchNormalization", [x, prefix + "_g", prefix + "_b", prefix + "_m", prefix + "_v"], [y], name)


CONV = "Convolution"
X = ("x", (1, 3, 8, 8))

# ------------------------------------------------------------ Conv and BN

inits = {"w": uni(4, 3, 3, 3), **bn_params("bn", 4)}
case("conv_nobias_bn",
     [node("Conv", ["x", "w"], ["c"], "conv1"), bn("bn1", "c", "y", "bn")], [X], ["y"], inits,
     rows=[("conv1", CONV, ["x", "conv1_cw_fuser_created", "conv1_cb_fuser_created"], ["y"])])

# One weight read by two convolutions, only the first followed by BN.
inits = {"w": uni(4, 3, 3, 3), **bn_params("bn", 4)}
case("shared_weight_bn",
     [node("Conv", ["x", "w"], ["c"], "conv1"), bn("bn1", "c", "y", "bn"),
      node("Conv", ["x", "w"], ["z"], "conv2")], [X], ["y", "z"], inits,
     rows=[("conv1", CONV, ["x", "conv1_cw_fuser_created", "conv1_cb_fuser_created"], ["y"]),
           ("conv2", CONV, ["x", "w"], ["z"])])

# BN statistics computed by another layer: not fused.
inits = {"w": uni(4, 3, 3, 3), **bn_params("bn", 4)}
case("bn_computed_stats",
     [node("Conv", ["x", "w"], ["c"], "conv1"), node("Sigmoid", ["v"], ["v2"], "var"),
      node("BatchNormalization", ["c", "bn_g", "bn_b", "bn_m", "v2"], ["y"], "bn1")], [X, ("v", (4,))], ["y"],
     inits)

# A BN after a convolution whose output is also a graph output: not fused.
inits = {"w": uni(4, 3, 3, 3), **bn_params("bn", 4)}
case("conv_output_is_graph_output_bn",
     [node("Conv", ["x", "w"], ["c"], "conv1"), bn("bn1", "c", "y", "bn")], [X], ["c", "y"], inits)

# ---------------------------------------------------- Conv and activations

ACTIVATIONS = [
    ("Relu", {}, "Relu"), ("LeakyRelu", {"alpha": 0.1}, "LeakyRelu"), ("Elu", {"alpha": 0.7}, "ELU"),
    ("Celu", {"alpha": 1.3}, "Celu"), ("Selu", {}, "Selu"), ("Sigmoid", {}, "Sigmoid"), ("Tanh", {}, "TanH"),
    ("Softplus", {}, "Softplus"), ("Softsign", {}, "Softsign"), ("HardSigmoid", {"alpha": 0.3}, "HardSigmoid"),
    ("ThresholdedRelu", {"alpha": 0.4}, "ThresholdedRelu"), ("Erf", {}, "Erf"),
]
for op, attrs, kind in ACTIVATIONS:
    inits = {"w": uni(4, 3, 3, 3), "b": uni(4)}
    case("conv_" + op.lower(),
         [node("Conv", ["x", "w", "b"], ["c"], "conv1"), node(op, ["c"], ["y"], "act1", **attrs)], [X], ["y"],
         inits, rows=[("conv1", CONV + "/" + kind + "[FUSED]", ["x", "w", "b"], ["y"])])

inits = {"w": uni(4, 3, 3, 3), "b": uni(4)}
case("conv_hardswish_opset14",
     [node("Conv", ["x", "w", "b"], ["c"], "conv1"), node("HardSwish", ["c"], ["y"], "act1")], [X], ["y"], inits,
     opset=14, rows=[("conv1", CONV + "/HardSwish[FUSED]", ["x", "w", "b"], ["y"])])

# Clip with attribute bounds on a convolution without bias: five slots.
inits = {"w": uni(4, 3, 3, 3)}
case("conv_clip_attributes",
     [node("Conv", ["x", "w"], ["c"], "conv1"), node("Clip", ["c"], ["y"], "clip1", min=0.0, max=0.5)], [X], ["y"],
     inits, opset=6,
     rows=[("conv1", CONV + "/Clip[FUSED]", ["x", "w", "", "clip1_min_const", "clip1_max_const"], ["y"])])

inits = {"w": uni(4, 3, 3, 3), "b": uni(4), "lo": np.array(-0.2, np.float32), "hi": np.array(0.6, np.float32)}
case("conv_clip_inputs",
     [node("Conv", ["x", "w", "b"], ["c"], "conv1"), node("Clip", ["c", "lo", "hi"], ["y"], "clip1")], [X], ["y"],
     inits, rows=[("conv1", CONV + "/Clip[FUSED]", ["x", "w", "b", "lo", "hi"], ["y"])])

# A Clip bound computed by another layer: not fused.
inits = {"w": uni(4, 3, 3, 3), "hi": np.array(0.6, np.float32)}
case("conv_clip_computed_bound",
     [node("Conv", ["x", "w"], ["c"], "conv1"), node("Sigmoid", ["lo"], ["lo2"], "lower"),
      node("Clip", ["c", "lo2", "hi"], ["y"], "clip1")], [X, ("lo", (1,))], ["y"], inits)

# A Clip whose own bound would join the graph under a name a blob already has.
inits = {"w": uni(4, 3, 3, 3), "y_min_const": uni(4, 1, 1)}
case("conv_clip_bound_name_taken",
     [node("Conv", ["x", "w"], ["c"], "conv1"), node("Clip", ["c"], ["y"], "clip1", min=0.0, max=0.5),
      node("Add", ["y", "y_min_const"], ["z"], "add")], [("x", (1, 3, 8, 4))], ["z"], inits, opset=10)

inits = {"w": uni(4, 3, 3, 3), "b": uni(4), "s": uni(4, 1, 1, lo=0.05, hi=0.5)}
case("conv_prelu_per_channel",
     [node("Conv", ["x", "w", "b"], ["c"], "conv1"), node("PRelu", ["c", "s"], ["y"], "prelu1")], [X], ["y"], inits,
     rows=[("conv1", CONV + "/PRelu[FUSED]", ["x", "w", "b", "s"], ["y"])])

# PRelu after a 3-D convolution and after a 2-D one that loses its trivial
# last axis, with a symbolic batch axis: never fused, the model runs.
inits = {"w": uni(4, 3, 3, 3, 3), "s": uni(4, 1, 1, 1, lo=0.05, hi=0.5)}
case("conv3d_prelu_symbolic",
     [node("Conv", ["x", "w"], ["c"], "conv1"), node("PRelu", ["c", "s"], ["y"], "prelu1")],
     [("x", (1, 3, 5, 6, 6))], ["y"], inits, symbolic={"x"})
inits = {"w": uni(4, 8, 3, 1), "s": uni(4, 1, 1, lo=0.05, hi=0.5)}
case("conv_k3x1_prelu_symbolic",
     [node("Conv", ["x", "w"], ["c"], "conv1"), node("PRelu", ["c", "s"], ["y"], "prelu1")],
     [("x", (1, 8, 32, 1))], ["y"], inits, symbolic={"x"})

# Declined by the connection conditions.
inits = {"w": uni(4, 3, 3, 3)}
case("conv_output_read_twice",
     [node("Conv", ["x", "w"], ["c"], "conv1"), node("Relu", ["c"], ["r"], "relu1"),
      node("Add", ["c", "r"], ["y"], "add")], [X], ["y"], inits)
case("conv_output_is_graph_output",
     [node("Conv", ["x", "w"], ["c"], "conv1"), node("Relu", ["c"], ["y"], "relu1")], [X], ["c", "y"], inits)
case("conv_second_activation",
     [node("Conv", ["x", "w"], ["c"], "conv1"), node("Relu", ["c"], ["r"], "relu1"),
      node("Sigmoid", ["r"], ["y"], "sig1")], [X], ["y"], inits,
     rows=[("conv1", CONV + "/Relu[FUSED]", ["x", "w"], ["r"]), ("sig1", "Sigmoid", ["r"], ["y"])])

# ------------------------------------------------ Conv, BN and activation

inits = {"w": uni(4, 3, 3, 3), "b": uni(4), **bn_params("bn", 4)}
case("conv_bn_relu",
     [node("Conv", ["x", "w", "b"], ["c"], "conv1", pads=[1, 1, 1, 1]), bn("bn1", "c", "n", "bn"),
      node("Relu", ["n"], ["y"], "relu1")], [X], ["y"], inits,
     rows=[("conv1", CONV + "/Relu[FUSED]", ["x", "conv1_cw_fuser_created", "conv1_cb_fuser_created"], ["y"])])

inits = {"w": uni(4, 3, 3, 3), "b": uni(4), **bn_params("bn", 4), **bn_params("bm", 4)}
case("conv_bn_bn_relu",
     [node("Conv", ["x", "w", "b"], ["c"], "conv1"), bn("bn1", "c", "n", "bn"), bn("bn2", "n", "m", "bm"),
      node("Relu", ["m"], ["y"], "relu1")], [X], ["y"], inits,
     rows=[("conv1", CONV + "/Relu[FUSED]", ["x", "conv1_cw_fuser_created_1", "conv1_cb_fuser_created_1"],
            ["y"])])

# Force-CPU prefix on Conv -> BN -> Relu.
inits = {"w": uni(4, 3, 3, 3), "b": uni(4), **bn_params("bn", 4)}
write_model("prefix_conv_bn_relu",
            [node("Conv", ["x", "w", "b"], ["c"], "conv1", pads=[1, 1, 1, 1]), bn("bn1", "c", "n", "bn"),
             node("Relu", ["n"], ["y"], "relu1")], [X], ["y"], inits)
add_case("prefix_conv_keeps_all", "prefix_conv_bn_relu", [X], ["y"], prefix="conv1")
add_case("prefix_bn_is_taken_in", "prefix_conv_bn_relu", [X], ["y"], prefix="bn1",
         rows=[("conv1", CONV + "/Relu[FUSED]", ["x", "conv1_cw_fuser_created", "conv1_cb_fuser_created"],
                ["y"])])

# ---------------------------------------------------------- weight fetch
# Weights of 32767 stored bytes (int8, read in the serial step) and 32768
# (float32, the parallel step), a float_data initializer (converted only),
# y0 = x0 + cast(b8) + cast(e8), y1 = x1 + f32 + e32, y2 = x2 + fd. The inline
# model keeps all in the file; the external one keeps e8 and e32 in a file of
# their own, and the truncated one names a cut copy of that file.


def fetch_model(name, external, data_file):
    b8 = rng.integers(-100, 100, 32767).astype(np.int8)
    e8 = rng.integers(-100, 100, 32767).astype(np.int8)
    f32 = rng.uniform(-1, 1, 8192).astype(np.float32)
    e32 = rng.uniform(-1, 1, 8192).astype(np.float32)
    fd = np.array([0.5, -1.5, 2.0, 3.25], np.float32)
    inits = [numpy_helper.from_array(b8, "b8"), numpy_helper.from_array(f32, "f32"),
             numpy_helper.from_array(e8, "e8"), numpy_helper.from_array(e32, "e32"),
             helper.make_tensor("fd", TensorProto.FLOAT, [4], fd.tolist())]
    assert not inits[4].raw_data
    if external:
        offset = 0
        blob = b""
        for t in (inits[2], inits[3]):
            data = t.raw_data
            t.ClearField("raw_data")
            t.data_location = TensorProto.EXTERNAL
            for k, v in (("location", data_file), ("offset", str(offset)), ("length", str(len(data)))):
                entry = t.external_data.add()
                entry.key, entry.value = k, v
            blob += data
            offset += len(data)
        with open(os.path.join(out, data_file), "wb") as f:
            f.write(blob)
    nodes = [node("Cast", ["b8"], ["b8f"], "cast_b", to=TensorProto.FLOAT),
             node("Cast", ["e8"], ["e8f"], "cast_e", to=TensorProto.FLOAT),
             node("Add", ["x0", "b8f"], ["s0"], "add0"), node("Add", ["s0", "e8f"], ["y0"], "add1"),
             node("Add", ["x1", "f32"], ["s1"], "add2"), node("Add", ["s1", "e32"], ["y1"], "add3"),
             node("Add", ["x2", "fd"], ["y2"], "add4")]
    shapes = [(32767,), (8192,), (4,)]
    graph = helper.make_graph(nodes, name,
                              [helper.make_tensor_value_info("x%d" % i, TensorProto.FLOAT, s)
                               for i, s in enumerate(shapes)],
                              [helper.make_tensor_value_info("y%d" % i, TensorProto.FLOAT, s)
                               for i, s in enumerate(shapes)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.save(model, os.path.join(out, name + ".onnx"))
    xs = [rng.uniform(-3, 3, s).astype(np.float32) for s in shapes]
    ys = [xs[0].astype(np.float64) + b8 + e8, xs[1].astype(np.float64) + f32 + e32, xs[2].astype(np.float64) + fd]
    for i in range(3):
        xs[i].astype("<f4").tofile(os.path.join(out, "%s.in%d.bin" % (name, i)))
        ys[i].astype("<f8").tofile(os.path.join(out, "%s.out%d.bin" % (name, i)))


fetch_model("fetch_inline", False, None)
fetch_model("fetch_external", True, "fetch_external.bin")
fetch_model("fetch_truncated", True, "fetch_truncated.bin")
with open(os.path.join(out, "fetch_truncated.bin"), "r+b") as f:
    f.truncate(40000)

# ------------------------------------------------------------------- GELU


def gelu_nodes(anchor_out, scale_op, scale_const, const_first=False, half_first=False):
    s = [scale_const, anchor_out] if const_first and scale_op == "Mul" else [anchor_out, scale_const]
    return [node(scale_op, s, ["g1"], "g_scale"), node("Erf", ["g1"], ["g2"], "g_erf"),
            node("Add", ["one", "g2"] if const_first else ["g2", "one"], ["g3"], "g_add"),
            node("Mul", ["g3", anchor_out] if const_first else [anchor_out, "g3"], ["g4"], "g_mul"),
            node("Mul", ["half", "g4"] if const_first else ["g4", "half"], ["y"], "g_half")]


GELU_CONSTS = {"one": np.array(1.0, np.float32), "half": np.array(0.5, np.float32)}
XS = ("x", (2, 3, 5))
for label, op, value, first in [("div", "Div", 1.4142135, False), ("div141421", "Div", 1.41421, False),
                                ("mul", "Mul", 0.70710677, False), ("mul_const_first", "Mul", 0.70710677, True),
                                ("div_const_first", "Div", 1.4142135, True)]:
    inits = {"k": np.array(value, np.float32), **GELU_CONSTS}
    case("gelu_" + label, [node("Relu", ["x"], ["a"], "anchor")] + gelu_nodes("a", op, "k", first), [XS], ["y"],
         inits, rows=[("anchor", "Relu", ["x"], ["a"]), ("gelu_fused_anchor", "Gelu", ["a"], ["y"])])

inits = {"w": uni(4, 3, 3, 3), "b": uni(4), "k": np.array(1.4142135, np.float32), **GELU_CONSTS}
case("conv_gelu", [node("Conv", ["x", "w", "b"], ["a"], "conv1")] + gelu_nodes("a", "Div", "k"), [X], ["y"], inits,
     rows=[("conv1", CONV + "/Gelu[FUSED]", ["x", "w", "b"], ["y"])])

for label, value in [("divisor_1414", 1.414)]:
    inits = {"k": np.array(value, np.float32), **GELU_CONSTS}
    case("gelu_" + label, [node("Relu", ["x"], ["a"], "anchor")] + gelu_nodes("a", "Div", "k"), [XS], ["y"], inits)

# Div(sqrt 2, x): the constant is the dividend.
inits = {"k": np.array(1.4142135, np.float32), **GELU_CONSTS}
nodes = [node("Relu", ["x"], ["a"], "anchor")] + gelu_nodes("a", "Div", "k")
nodes[1] = node("Div", ["k", "a"], ["g1"], "g_scale")
case("gelu_sqrt2_dividend", nodes, [XS], ["y"], inits)

# Mul(x, 0.5) first, then the product with 1 + erf.
inits = {"k": np.array(1.4142135, np.float32), **GELU_CONSTS}
case("gelu_half_first",
     [node("Relu", ["x"], ["a"], "anchor"), node("Div", ["a", "k"], ["g1"], "g_scale"),
      node("Erf", ["g1"], ["g2"], "g_erf"), node("Add", ["g2", "one"], ["g3"], "g_add"),
      node("Mul", ["a", "half"], ["h"], "g_half"), node("Mul", ["h", "g3"], ["y"], "g_mul")], [XS], ["y"], inits)

# x read by a third layer; an intermediate declared a graph output.
inits = {"k": np.array(1.4142135, np.float32), **GELU_CONSTS}
case("gelu_x_read_thrice", [node("Relu", ["x"], ["a"], "anchor")] + gelu_nodes("a", "Div", "k") +
     [node("Sigmoid", ["a"], ["z"], "other")], [XS], ["y", "z"], inits)
case("gelu_intermediate_output", [node("Relu", ["x"], ["a"], "anchor")] + gelu_nodes("a", "Div", "k"), [XS],
     ["y", "g2"], inits)

# The mended faults: a per-channel divisor whose first element is sqrt 2,
# and a model that already has a layer named like the fused one.
inits = {"k": np.array([1.4142135, 2, 2, 2], np.float32).reshape(1, 4, 1, 1), **GELU_CONSTS}
case("gelu_per_channel_divisor", [node("Relu", ["x"], ["a"], "anchor")] + gelu_nodes("a", "Div", "k"),
     [("x", (1, 4, 3, 3))], ["y"], inits)
inits = {"k": np.array([1.4142135], np.float32).reshape(1, 1, 1, 1), **GELU_CONSTS}
case("gelu_divisor_of_higher_rank", [node("Relu", ["x"], ["a"], "anchor")] + gelu_nodes("a", "Div", "k"),
     [("x", (4, 3))], ["y"], inits)
inits = {"k": np.array(1.4142135, np.float32), **GELU_CONSTS}
case("gelu_name_taken", [node("Relu", ["x"], ["a"], "anchor")] + gelu_nodes("a", "Div", "k") +
     [node("Sigmoid", ["y"], ["gelu_fused_a"], "taken")], [XS], ["gelu_fused_a"], inits)

# Force-CPU prefix on the GELU chain: only its Div matches, or its anchor.
inits = {"k": np.array(1.4142135, np.float32), **GELU_CONSTS}
write_model("prefix_gelu", [node("Relu", ["x"], ["a"], "anchor")] + gelu_nodes("a", "Div", "k"), [XS], ["y"], inits)
add_case("prefix_gelu_div_taken_in", "prefix_gelu", [XS], ["y"], prefix="g_scale",
         rows=[("anchor", "Relu", ["x"], ["a"]), ("gelu_fused_anchor", "Gelu", ["a"], ["y"])])
add_case("prefix_gelu_anchor_kept", "prefix_gelu", [XS], ["y"], prefix="anchor")

# ----------------------------------------------------------- Swish, Mish

for label, order in [("x_first", ["a", "s"]), ("x_second", ["s", "a"])]:
    case("swish_" + label,
         [node("Relu", ["x"], ["a"], "anchor"), node("Sigmoid", ["a"], ["s"], "sig"),
          node("Mul", order, ["y"], "mul")], [XS], ["y"], {},
         rows=[("anchor", "Relu", ["x"], ["a"]), ("swish_fused_anchor", "Swish", ["a"], ["y"])])
case("mish",
     [node("Relu", ["x"], ["a"], "anchor"), node("Softplus", ["a"], ["p"], "sp"), node("Tanh", ["p"], ["t"], "th"),
      node("Mul", ["a", "t"], ["y"], "mul")], [XS], ["y"], {},
     rows=[("anchor", "Relu", ["x"], ["a"]), ("mish_fused_anchor", "Mish", ["a"], ["y"])])
inits = {"w": uni(4, 3, 3, 3), "b": uni(4)}
case("conv_swish",
     [node("Conv", ["x", "w", "b"], ["a"], "conv1"), node("Sigmoid", ["a"], ["s"], "sig"),
      node("Mul", ["s", "a"], ["y"], "mul")], [X], ["y"], inits,
     rows=[("conv1", CONV + "/Swish[FUSED]", ["x", "w", "b"], ["y"])])
case("swish_hard_sigmoid",
     [node("Relu", ["x"], ["a"], "anchor"), node("HardSigmoid", ["a"], ["s"], "sig"),
      node("Mul", ["a", "s"], ["y"], "mul")], [XS], ["y"], {})
case("swish_sigmoid_output",
     [node("Relu", ["x"], ["a"], "anchor"), node("Sigmoid", ["a"], ["s"], "sig"),
      node("Mul", ["a", "s"], ["y"], "mul")], [XS], ["y", "s"], {})
case("mish_tanh_alone",
     [node("Relu", ["x"], ["a"], "anchor"), node("Tanh", ["a"], ["t"], "th"), node("Mul", ["a", "t"], ["y"], "mul")],
     [XS], ["y"], {},
     rows=[("anchor", "Relu", ["x"], ["a"]), ("th", "TanH", ["a"], ["t"]), ("mul", "Eltwise", ["a", "t"], ["y"])])

# -------------------------------------------------------------- HardSwish


def hswish_nodes(add_first=False, clip_inputs=False, div_as_mul=False, six_first=False):
    ns = [node("Add", ["three", "a"] if add_first else ["a", "three"], ["h1"], "h_add")]
    if clip_inputs:
        ns.append(node("Clip", ["h1", "zero", "six_c"], ["h2"], "h_clip"))
    else:
        ns.append(node("Clip", ["h1"], ["h2"], "h_clip", min=0.0, max=6.0))
    if div_as_mul:
        ns.append(node("Mul", ["h2", "sixth"], ["h3"], "h_div"))
    else:
        ns.append(node("Div", ["six", "h2"] if six_first else ["h2", "six"], ["h3"], "h_div"))
    ns.append(node("Mul", ["a", "h3"], ["y"], "h_mul"))
    return ns


HS = {"three": np.array(3.0, np.float32), "six": np.array(6.0, np.float32), "zero": np.array(0.0, np.float32),
      "six_c": np.array(6.0, np.float32), "sixth": np.array(0.16666667, np.float32)}
HS_ROWS = [("anchor", "Relu", ["x"], ["a"]), ("hardswish_fused_anchor", "HardSwish", ["a"], ["y"])]
case("hardswish_attributes", [node("Relu", ["x"], ["a"], "anchor")] + hswish_nodes(), [XS], ["y"], HS, opset=10,
     rows=HS_ROWS)
case("hardswish_inputs_three_first", [node("Relu", ["x"], ["a"], "anchor")] + hswish_nodes(True, True), [XS], ["y"],
     HS, rows=HS_ROWS)
case("hardswish_bound_600005", [node("Relu", ["x"], ["a"], "anchor")] + hswish_nodes(clip_inputs=True), [XS], ["y"],
     {**HS, "six_c": np.array(6.00005, np.float32)}, rows=HS_ROWS)
case("hardswish_bound_65", [node("Relu", ["x"], ["a"], "anchor")] + hswish_nodes(clip_inputs=True), [XS], ["y"],
     {**HS, "six_c": np.array(6.5, np.float32)})
case("hardswish_div_as_mul", [node("Relu", ["x"], ["a"], "anchor")] + hswish_nodes(div_as_mul=True), [XS], ["y"],
     HS, opset=10)
case("hardswish_six_dividend", [node("Relu", ["x"], ["a"], "anchor")] + hswish_nodes(six_first=True), [XS], ["y"],
     HS, opset=10)
nodes = [node("Relu", ["x"], ["a"], "anchor")] + hswish_nodes(clip_inputs=True)
nodes.insert(1, node("Relu", ["lo"], ["zero2"], "lower"))
nodes[3] = node("Clip", ["h1", "zero2", "six_c"], ["h2"], "h_clip")
case("hardswish_computed_bound", nodes, [XS, ("lo", (1,))], ["y"], HS,
     seed_inputs={"lo": np.array([-1.0], np.float32)})

# ---------------------------------------------------------- UniversalGemm

W = {"w": uni(5, 4)}
for label, op, const, alpha_const in [("mul_scalar", "Mul", np.array(0.5, np.float32), False),
                                      ("mul_one_element", "Mul", np.array([0.5], np.float32), False),
                                      ("div_four", "Div", np.array(4.0, np.float32), False)]:
    case("gemm_" + label,
         [node("Relu", ["x"], ["a"], "anchor"), node("MatMul", ["a", "w"], ["m"], "mm"),
          node(op, ["m", "c"], ["y"], "scale")], [("x", (2, 3, 5))], ["y"], {**W, "c": const},
         rows=[("anchor", "Relu", ["x"], ["a"]), ("UniversalGemm_fused_anchor", "UniversalGemm", ["a", "w"], ["y"])])
case("gemm_div_dividend",
     [node("Relu", ["x"], ["a"], "anchor"), node("MatMul", ["a", "w"], ["m"], "mm"),
      node("Div", ["c", "m"], ["y"], "scale")], [("x", (2, 3, 5))], ["y"], {**W, "c": np.array(4.0, np.float32)})
case("gemm_mul_two_values",
     [node("Relu", ["x"], ["a"], "anchor"), node("MatMul", ["a", "w"], ["m"], "mm"),
      node("Mul", ["m", "c"], ["y"], "scale")], [("x", (2, 3, 5))], ["y"], {**W, "c": np.array([0.5, 2.0, 1.0, 3.0],
                                                                                              np.float32)})
case("gemm_gemm_mul",
     [node("Relu", ["x"], ["a"], "anchor"), node("Gemm", ["a", "w"], ["m"], "gemm"),
      node("Mul", ["m", "c"], ["y"], "scale")], [("x", (3, 5))], ["y"], {**W, "c": np.array(0.5, np.float32)})
case("gemm_both_graph_inputs",
     [node("MatMul", ["x", "x2"], ["m"], "mm"), node("Mul", ["m", "c"], ["y"], "scale")],
     [("x", (3, 5)), ("x2", (5, 4))], ["y"], {"c": np.array(0.5, np.float32)})
case("gemm_vector_operand",
     [node("Relu", ["x"], ["a"], "anchor"), node("MatMul", ["a", "w"], ["m"], "mm"),
      node("Mul", ["m", "c"], ["y"], "scale")], [("x", (5,))], ["y"], {**W, "c": np.array(0.5, np.float32)})
case("gemm_einsum_trans_b",
     [node("Relu", ["q"], ["a"], "anchor"), node("Einsum", ["a", "k"], ["m"], "es", equation="bhqd,bhkd->bhqk"),
      node("Div", ["m", "c"], ["y"], "scale")], [("q", (1, 2, 3, 4)), ("k", (1, 2, 5, 4))], ["y"],
     {"c": np.array(8.0, np.float32)},
     rows=[("anchor", "Relu", ["q"], ["a"]), ("UniversalGemm_fused_anchor", "UniversalGemm", ["a", "k"], ["y"])])
case("gemm_einsum_swapped",
     [node("Relu", ["x"], ["a"], "anchor"), node("Einsum", ["a", "b"], ["m"], "es", equation="jk,ij->ik"),
      node("Mul", ["m", "c"], ["y"], "scale")], [("x", (4, 5)), ("b", (3, 4))], ["y"],
     {"c": np.array(0.25, np.float32)},
     rows=[("anchor", "Relu", ["x"], ["a"]), ("UniversalGemm_fused_anchor", "UniversalGemm", ["b", "a"], ["y"])])
case("gemm_einsum_outer",
     [node("Relu", ["x"], ["a"], "anchor"), node("Einsum", ["a", "b"], ["m"], "es", equation="ij,kl->il"),
      node("Mul", ["m", "c"], ["y"], "scale")], [("x", (2, 3)), ("b", (4, 5))], ["y"],
     {"c": np.array(0.25, np.float32)})

# -------------------------------------------------------------- Pad-pool

PAD2 = [0, 0, 1, 1, 0, 0, 1, 1]


def pad_pool(name, pads, pool_attrs, shape, value=0.0, mode="constant", pool="AveragePool", rows=None, opset=10,
             kernel=None):
    n = len(shape) - 2
    inits = {}
    pad_attrs = {"pads": pads, "mode": mode}
    if mode == "constant":
        pad_attrs["value"] = value
    nodes = [node("Relu", ["x"], ["a"], "anchor"), node("Pad", ["a"], ["p"], "pad", **pad_attrs)]
    if pool == "GlobalAveragePool":
        nodes.append(node(pool, ["p"], ["y"], "pool"))
    else:
        nodes.append(node(pool, ["p"], ["y"], "pool", kernel_shape=kernel or [3] * n, **pool_attrs))
    case(name, nodes, [("x", shape)], ["y"], inits, rows=rows, opset=opset)


POOL_ROWS = [("anchor", "Relu", ["x"], ["a"]), ("pool", "Pooling", ["a"], ["y"])]
pad_pool("padpool_2d_notset", PAD2, {"count_include_pad": 0}, (1, 2, 6, 6), rows=POOL_ROWS)
pad_pool("padpool_2d_valid", PAD2, {"auto_pad": "VALID"}, (1, 2, 6, 7), rows=POOL_ROWS)
pad_pool("padpool_2d_strided", PAD2, {"strides": [2, 2]}, (1, 2, 7, 7), rows=POOL_ROWS)
pad_pool("padpool_1d_notset", [0, 0, 2, 0, 0, 1], {"count_include_pad": 0}, (1, 2, 9), rows=POOL_ROWS)
pad_pool("padpool_1d_valid", [0, 0, 1, 0, 0, 1], {"auto_pad": "VALID"}, (1, 2, 9), rows=POOL_ROWS)
# Ceil mode: a last window that overhangs the padded end is counted
# differently once the pads are the pool's own (the uneven case differs),
# so ceil mode is declined throughout.
pad_pool("padpool_2d_ceil", PAD2, {"strides": [2, 2], "ceil_mode": 1}, (1, 2, 6, 6))
pad_pool("padpool_2d_ceil_uneven", [0, 0, 1, 2, 0, 0, 0, 1], {"strides": [2, 3], "ceil_mode": 1}, (1, 2, 7, 8))
pad_pool("padpool_1d_ceil", [0, 0, 2, 0, 0, 1], {"strides": [2], "ceil_mode": 1}, (1, 2, 8))
pad_pool("padpool_maxpool", PAD2, {}, (1, 2, 6, 6), pool="MaxPool")
pad_pool("padpool_value_half", PAD2, {}, (1, 2, 6, 6), value=0.5)
pad_pool("padpool_reflect", PAD2, {}, (1, 2, 6, 6), mode="reflect")
pad_pool("padpool_channel_pad", [0, 1, 1, 1, 0, 0, 1, 1], {}, (1, 2, 6, 6))
pad_pool("padpool_same_upper", PAD2, {"auto_pad": "SAME_UPPER"}, (1, 2, 6, 6))
pad_pool("padpool_3d", [0, 0, 1, 1, 1, 0, 0, 1, 1, 1], {}, (1, 2, 5, 5, 5))
pad_pool("padpool_negative_pad", [0, 0, 1, -1, 0, 0, 1, 1], {}, (1, 2, 6, 6))
pad_pool("padpool_global", PAD2, {}, (1, 2, 6, 6), pool="GlobalAveragePool")
# Pads of the kernel's extent or more, which the pool itself refuses.
pad_pool("padpool_begin_pad_of_kernel", [0, 0, 0, 2, 0, 0, 0, 0], {}, (1, 1, 2, 5), kernel=[1, 2])
pad_pool("padpool_end_pad_over_kernel", [0, 0, 1, 0, 0, 0, 4, 0], {}, (1, 1, 5, 3), kernel=[3, 1])
case("padpool_opset11",
     [node("Relu", ["x"], ["a"], "anchor"), node("Pad", ["a", "pads"], ["p"], "pad"),
      node("AveragePool", ["p"], ["y"], "pool", kernel_shape=[3, 3])], [("x", (1, 2, 6, 6))], ["y"],
     {"pads": np.array(PAD2, np.int64)}, opset=11, rows=POOL_ROWS)


def pad_input_pool(name, pads, value=None, shape=(1, 2, 6, 6), rows=None, kernel=(3, 3), strides=(1, 1),
                   pads_node=False):
    """Pad with its pads (and value) as inputs, as an initializer or a
    Constant node, into an AveragePool."""
    inits = {}
    nodes = [node("Relu", ["x"], ["a"], "anchor")]
    pad_ins = ["a", "pads"]
    if pads_node:
        nodes.append(node("Constant", [], ["pads"], "pads_c", value=tensor("pads_v", np.array(pads, np.int64))))
    else:
        inits["pads"] = np.array(pads, np.int64)
    if value is not None:
        inits["value"] = np.array(value, np.float32)
        pad_ins.append("value")
    nodes += [node("Pad", pad_ins, ["p"], "pad", mode="constant"),
              node("AveragePool", ["p"], ["y"], "pool", kernel_shape=list(kernel), strides=list(strides))]
    case(name, nodes, [("x", shape)], ["y"], inits, rows=rows, opset=13)


# All-zero pads from a Constant node before a 2x2 stride-2 pool (dense
# networks' transitions), pads and a zero value as initializers; a nonzero
# value and a channel pad are declined; a 1-D pool takes them too.
pad_input_pool("padpool_input_zero_pads", [0] * 8, shape=(1, 3, 8, 10), kernel=(2, 2), strides=(2, 2),
               pads_node=True, rows=POOL_ROWS)
pad_input_pool("padpool_input_value_zero", PAD2, value=0.0, shape=(1, 2, 7, 6), rows=POOL_ROWS)
pad_input_pool("padpool_input_value_half", PAD2, value=0.5)
pad_input_pool("padpool_input_channel_pad", [0, 1, 1, 1, 0, 0, 1, 1], pads_node=True)
pad_input_pool("padpool_input_1d", [0, 0, 1, 0, 0, 1], shape=(1, 2, 9), kernel=(3,),
               strides=(1,), rows=POOL_ROWS)


# x * HardSigmoid(x) is HardSwish where alpha is the float nearest 1/6 and
# beta 1/2, and nothing else reads the HardSigmoid.
SIXTH = float(np.float32(1 / 6))
for label, order in [("x_first", ["a", "s"]), ("x_second", ["s", "a"])]:
    case("hardswish_hard_sigmoid_" + label,
         [node("Relu", ["x"], ["a"], "anchor"), node("HardSigmoid", ["a"], ["s"], "sig", alpha=SIXTH),
          node("Mul", order, ["y"], "mul")], [XS], ["y"], {}, rows=HS_ROWS)
for label, attrs in [("beta_06", {"alpha": SIXTH, "beta": 0.6}), ("alpha_017", {"alpha": 0.17})]:
    case("hardswish_hard_sigmoid_" + label,
         [node("Relu", ["x"], ["a"], "anchor"), node("HardSigmoid", ["a"], ["s"], "sig", **attrs),
          node("Mul", ["a", "s"], ["y"], "mul")], [XS], ["y"], {})
case("hardswish_hard_sigmoid_output",
     [node("Relu", ["x"], ["a"], "anchor"), node("HardSigmoid", ["a"], ["s"], "sig", alpha=SIXTH),
      node("Mul", ["a", "s"], ["y"], "mul")], [XS], ["y", "s"], {})
case("hardswish_hard_sigmoid_read_again",
     [node("Relu", ["x"], ["a"], "anchor"), node("HardSigmoid", ["a"], ["s"], "sig", alpha=SIXTH),
      node("Mul", ["a", "s"], ["m"], "mul"), node("Add", ["m", "s"], ["y"], "add")], [XS], ["y"], {})
inits = {"w": uni(4, 3, 3, 3), "b": uni(4)}
case("conv_hard_sigmoid_mul",
     [node("Conv", ["x", "w", "b"], ["a"], "conv1"), node("HardSigmoid", ["a"], ["s"], "sig", alpha=SIXTH),
      node("Mul", ["s", "a"], ["y"], "mul")], [X], ["y"], inits,
     rows=[("conv1", CONV + "/HardSwish[FUSED]", ["x", "w", "b"], ["y"])])

# Layer normalisation over the last axis spelled out: one LayerNormalization
# where the mean, variance and scale are over that axis alone, x minus its
# mean is squared, and no intermediate is read elsewhere.


def layer_norm_nodes(axes=(-1,), exponent="two", sub=("x", "mu"), graph_var=False):
    return [node("ReduceMean", ["x"], ["mu"], "mean", axes=list(axes)),
            node("Sub", list(sub), ["d"], "centre"), node("Pow", ["d", exponent], ["d2"], "square"),
            node("ReduceMean", ["d2"], ["var"], "variance", axes=list(axes)),
            node("Add", ["var", "eps"], ["ve"], "eps_add"), node("Sqrt", ["ve"], ["sd"], "deviation"),
            node("Div", ["d", "sd"], ["n"], "normalise"), node("Mul", ["n", "gamma"], ["g"], "scale"),
            node("Add", ["g", "beta"], ["y"], "shift")]


LN = {"two": np.array(2.0, np.float32), "four": np.array(4.0, np.float32), "eps": np.array(1e-5, np.float32),
      "gamma": uni(8, lo=0.5, hi=1.5), "beta": uni(8)}
LN_X = ("x", (2, 3, 8))
LN_ROWS = [("LayerNormalization_fused_mean", "LayerNormalization", ["x", "gamma", "beta"], ["y"])]
case("layernorm", layer_norm_nodes(), [LN_X], ["y"], LN, rows=LN_ROWS)
case("layernorm_axis_two", layer_norm_nodes(axes=(2,)), [LN_X], ["y"], LN, rows=LN_ROWS)
# The input read again after the normalisation, as a residual stream is.
case("layernorm_residual", layer_norm_nodes() + [node("Add", ["y", "x"], ["z"], "residual")], [LN_X], ["z"], LN,
     rows=LN_ROWS + [("residual", "Eltwise", ["y", "x"], ["z"])])
case("layernorm_middle_axis", layer_norm_nodes(axes=(1,)), [("x", (2, 8, 8))], ["y"], LN)
case("layernorm_fourth_power", layer_norm_nodes(exponent="four"), [LN_X], ["y"], LN)
case("layernorm_mean_minus_x", layer_norm_nodes(sub=("mu", "x")), [LN_X], ["y"], LN)
case("layernorm_scalar_scale", layer_norm_nodes(), [LN_X], ["y"], {**LN, "gamma": np.array([1.5], np.float32)})
case("layernorm_variance_output", layer_norm_nodes(), [LN_X], ["y", "var"], LN)

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(cases) + "\n")
