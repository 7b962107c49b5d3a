"""Writes one-node ONNX models of Conv and ConvTranspose with their inputs
and the torch results in float64, for the convolution layer tests.

Into the folder given as the only argument:
- cases.txt: one line per case, "<case> <terms>", terms being the number of
  products summed into one output element;
- <case>.onnx: the node with its weight (and bias) as initializers;
- <case>.x.bin, <case>.y.bin: input and expected output, float32;
- <case>.bound.bin: per output element the sum of |w * x| (+ |b|), float32,
  the scale of its rounding error;
- <case>.shape.txt: the expected output shape.
"""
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


def same_pads(x, k, s, d, upper):
    out_size = -(-x // s)
    total = max(0, (out_size - 1) * s + (k - 1) * d + 1 - x)
    half = total // 2
    return (half, total - half) if upper else (total - half, half)


def write(name, node, x, w, b, y, bound, terms):
    inits = [numpy_helper.from_array(w, "w")]
    if b is not None:
        inits.append(numpy_helper.from_array(b, "b"))
    graph = helper.make_graph(
        [node], name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(y.shape))], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, os.path.join(out, name + ".onnx"))
    x.astype("<f4").tofile(os.path.join(out, name + ".x.bin"))
    y.astype("<f4").tofile(os.path.join(out, name + ".y.bin"))
    bound.astype("<f4").tofile(os.path.join(out, name + ".bound.bin"))
    with open(os.path.join(out, name + ".shape.txt"), "w") as f:
        f.write(" ".join(str(v) for v in y.shape) + "\n")
    cases.append("%s %d" % (name, terms))


def conv(name, xs, ws, bias=True, pads=None, strides=None, dilations=None, group=1, auto_pad=None,
         kernel_attr=False):
    x = rng.uniform(-1, 1, xs).astype(np.float32)
    w = rng.uniform(-1, 1, ws).astype(np.float32)
    b = rng.uniform(-1, 1, ws[0]).astype(np.float32) if bias else None
    n = len(ws) - 2
    s = strides or [1] * n
    d = dilations or [1] * n
    if auto_pad in ("SAME_UPPER", "SAME_LOWER"):
        pb, pe = zip(*[same_pads(xs[2 + i], ws[2 + i], s[i], d[i], auto_pad == "SAME_UPPER") for i in range(n)])
    else:
        p = pads or [0] * (2 * n)
        pb, pe = p[:n], p[n:]
    attrs = {}
    if pads is not None:
        attrs["pads"] = pads
    if strides is not None:
        attrs["strides"] = strides
    if dilations is not None:
        attrs["dilations"] = dilations
    if group != 1:
        attrs["group"] = group
    if auto_pad is not None:
        attrs["auto_pad"] = auto_pad
    if kernel_attr:
        attrs["kernel_shape"] = list(ws[2:])
    node = helper.make_node("Conv", ["x", "w", "b"] if bias else ["x", "w"], ["y"], **attrs)
    fn = [None, F.conv1d, F.conv2d, F.conv3d][n]
    pad_arg = []
    for i in reversed(range(n)):
        pad_arg += [pb[i], pe[i]]
    xt = F.pad(torch.from_numpy(x).double(), pad_arg)
    wt = torch.from_numpy(w).double()
    y = fn(xt, wt, None, stride=s, dilation=d, groups=group)
    bound = fn(xt.abs(), wt.abs(), None, stride=s, dilation=d, groups=group)
    if bias:
        bt = torch.from_numpy(b).double().reshape([1, -1] + [1] * n)
        y = y + bt
        bound = bound + bt.abs()
    write(name, node, x, w, b, y.numpy(), bound.numpy(), int(np.prod(ws[1:])))


def deconv(name, xs, ws, bias=True, pads=None, strides=None, output_padding=None, output_shape=None, group=1):
    x = rng.uniform(-1, 1, xs).astype(np.float32)
    w = rng.uniform(-1, 1, ws).astype(np.float32)
    n = len(ws) - 2
    cout = ws[1] * group
    b = rng.uniform(-1, 1, cout).astype(np.float32) if bias else None
    s = strides or [1] * n
    op = output_padding or [0] * n
    if output_shape is not None:
        os_ = output_shape[-n:]
        total = [ws[2 + i] + (xs[2 + i] - 1) * s[i] - os_[i] for i in range(n)]
        pb = [t // 2 for t in total]
        pe = [t - t // 2 for t in total]
    else:
        p = pads or [0] * (2 * n)
        pb, pe = p[:n], p[n:]
    attrs = {}
    for key, value in (("pads", pads), ("strides", strides), ("output_padding", output_padding),
                       ("output_shape", output_shape)):
        if value is not None:
            attrs[key] = value
    if group != 1:
        attrs["group"] = group
    node = helper.make_node("ConvTranspose", ["x", "w", "b"] if bias else ["x", "w"], ["y"], **attrs)
    fn = [None, F.conv_transpose1d, F.conv_transpose2d, F.conv_transpose3d][n]
    xt = torch.from_numpy(x).double()
    wt = torch.from_numpy(w).double()
    full = fn(xt, wt, None, stride=s, groups=group).numpy()
    fullb = fn(xt.abs(), wt.abs(), None, stride=s, groups=group).numpy()
    ysp = [ws[2 + i] + op[i] + (xs[2 + i] - 1) * s[i] - pb[i] - pe[i] for i in range(n)]
    y = np.zeros([xs[0], cout] + ysp)
    bound = np.zeros_like(y)
    # Output position p reads the full result at p + begin pad, zero outside.
    src = tuple([slice(None), slice(None)] + [slice(pb[i], min(pb[i] + ysp[i], full.shape[2 + i])) for i in range(n)])
    dst = tuple([slice(None), slice(None)] + [slice(0, min(pb[i] + ysp[i], full.shape[2 + i]) - pb[i])
                                              for i in range(n)])
    y[dst] = full[src]
    bound[dst] = fullb[src]
    if bias:
        y += b.astype(np.float64).reshape([1, -1] + [1] * n)
        bound += np.abs(b.astype(np.float64)).reshape([1, -1] + [1] * n)
    terms = (ws[0] // group) * int(np.prod([-(-ws[2 + i] // s[i]) for i in range(n)]))
    write(name, node, x, w, b, y, bound, terms)


conv("no_attributes", [1, 3, 9, 9], [8, 3, 3, 3])
conv("pads_1234", [1, 3, 9, 10], [4, 3, 3, 3], pads=[1, 2, 3, 4])
conv("same_upper_x7", [1, 2, 7, 7], [3, 2, 3, 3], strides=[2, 2], auto_pad="SAME_UPPER")
conv("same_upper_x8", [1, 2, 8, 8], [3, 2, 3, 3], strides=[2, 2], auto_pad="SAME_UPPER")
conv("same_lower_x7", [1, 2, 7, 7], [3, 2, 3, 3], strides=[2, 2], auto_pad="SAME_LOWER")
conv("same_lower_x8", [1, 2, 8, 8], [3, 2, 3, 3], strides=[2, 2], auto_pad="SAME_LOWER")
conv("same_upper_k1_s2", [1, 3, 8, 8], [4, 3, 1, 1], strides=[2, 2], auto_pad="SAME_UPPER")
conv("strides_2_1", [1, 3, 9, 9], [4, 3, 3, 3], pads=[1, 1, 1, 1], strides=[2, 1])
conv("dilation2", [1, 3, 11, 11], [4, 3, 3, 3], pads=[2, 2, 2, 2], dilations=[2, 2])
conv("extent1_dilated", [1, 2, 5, 5], [3, 2, 3, 3], dilations=[2, 2])
conv("pads_beyond_kernel", [1, 2, 5, 5], [3, 2, 3, 3], pads=[4, 4, 4, 4])
conv("groups2", [1, 6, 8, 8], [10, 3, 3, 3], pads=[1, 1, 1, 1], group=2)
conv("depthwise32", [1, 32, 10, 10], [32, 1, 3, 3], pads=[1, 1, 1, 1], group=32)
conv("depthwise32_s2", [1, 32, 10, 10], [32, 1, 3, 3], pads=[1, 1, 1, 1], strides=[2, 2], group=32)
conv("no_bias", [1, 4, 7, 7], [5, 4, 3, 3], bias=False, kernel_attr=True)
conv("batch3", [3, 4, 7, 7], [5, 4, 3, 3], pads=[1, 1, 1, 1])
conv("pointwise", [1, 32, 14, 14], [48, 32, 1, 1])
conv("k5", [1, 8, 16, 16], [8, 8, 5, 5], pads=[2, 2, 2, 2])
conv("stem7_s2", [1, 3, 32, 32], [16, 3, 7, 7], pads=[3, 3, 3, 3], strides=[2, 2])
conv("c16_3x3", [1, 16, 28, 28], [32, 16, 3, 3], pads=[1, 1, 1, 1])
conv("conv1d_k3", [1, 4, 50], [6, 4, 3], pads=[1, 1])
conv("conv1d_k8", [1, 4, 64], [6, 4, 8], pads=[16, 16])
conv("conv1d_k33_end", [1, 3, 70], [5, 3, 33], pads=[0, 32])
conv("conv1d_k33", [1, 3, 70], [5, 3, 33], pads=[32, 32])
conv("conv3d_333", [1, 2, 6, 6, 6], [3, 2, 3, 3, 3], pads=[1, 1, 1, 1, 1, 1])
conv("conv3d_332", [1, 2, 6, 6, 5], [3, 2, 3, 3, 2])
conv("tail_w1", [1, 8, 32, 1], [6, 8, 3, 1])
conv("tail_3d_w1", [1, 4, 16, 16, 1], [5, 4, 3, 3, 1])
# 1x1 kernels of every rank; end pads make the output larger than the input.
conv("pointwise_r50_64_256_56", [1, 64, 56, 56], [256, 64, 1, 1])
conv("pointwise_tail_w1", [1, 8, 32, 1], [6, 8, 1, 1])
conv("pointwise_1d_two_blocks", [2, 300, 70], [9, 300, 1])
conv("pointwise_3d", [1, 7, 3, 4, 5], [10, 7, 1, 1, 1])
conv("pointwise_end_pads", [1, 4, 5, 5], [6, 4, 1, 1], pads=[0, 0, 1, 2])
# Kernels of 5x5 and more at stride 1: partial tiles, pads beyond the kernel,
# end pads larger than the begin pads.
conv("large_k5_batch2", [2, 3, 13, 17], [5, 3, 5, 5], pads=[2, 2, 2, 2])
conv("large_k5x9_pads_beyond", [1, 2, 3, 4], [4, 2, 5, 9], pads=[6, 9, 6, 9])
conv("large_k7_end_pads", [1, 4, 9, 11], [6, 4, 7, 7], pads=[1, 0, 5, 7])
conv("large_k11", [1, 2, 14, 19], [3, 2, 11, 11], pads=[5, 5, 5, 5], bias=False)
# Three spatial axes with more than 26 taps: groups whose channel blocks take
# each lane form, stride with dilation, pads beyond the kernel.
conv("indirect_k333_groups", [1, 4, 5, 9, 9], [40, 2, 3, 3, 3], pads=[1, 1, 1, 1, 1, 1], group=2)
conv("indirect_s2_d2", [1, 2, 11, 12, 13], [5, 2, 3, 3, 3], pads=[2, 2, 2, 2, 2, 2], strides=[2, 2, 2],
     dilations=[2, 2, 2])
conv("indirect_k227_pads_beyond", [2, 3, 2, 3, 5], [9, 3, 2, 2, 7], pads=[3, 3, 8, 3, 3, 8])

# 3x3 stride-1 convolutions, the Winograd kernels: several input-channel
# passes with odd output sizes, begin and end pads that differ, depthwise
# planes one and two columns wide.
conv("winograd_c70_odd", [1, 70, 9, 13], [33, 70, 3, 3], pads=[1, 1, 1, 1])
conv("winograd_pads_2_0_1_3", [2, 5, 8, 11], [7, 5, 3, 3], pads=[2, 0, 1, 3])
conv("winograd_depthwise_w1", [2, 5, 7, 1], [5, 1, 3, 3], pads=[1, 1, 1, 1], group=5)
conv("winograd_depthwise_w2_pads0", [1, 6, 9, 4], [6, 1, 3, 3], group=6)

deconv("convtranspose_k2_s2_c16", [1, 16, 7, 9], [16, 8, 2, 2], strides=[2, 2])
deconv("convtranspose_strides_3_2", [2, 3, 4, 11], [3, 5, 3, 3], pads=[1, 0, 1, 1], strides=[3, 2],
       output_padding=[2, 1])
deconv("convtranspose_k3_s2_p1_op1", [1, 4, 5, 5], [4, 6, 3, 3], pads=[1, 1, 1, 1], strides=[2, 2],
       output_padding=[1, 1])
deconv("convtranspose_k7_s3", [1, 2, 4, 4], [2, 3, 7, 7], strides=[3, 3])
deconv("convtranspose_k1_s2", [1, 3, 4, 4], [3, 2, 1, 1], strides=[2, 2])
deconv("convtranspose_depthwise", [1, 4, 5, 5], [4, 1, 3, 3], strides=[2, 2], group=4)
deconv("convtranspose_groups2", [1, 4, 5, 5], [4, 3, 3, 3], pads=[1, 1, 1, 1], group=2, bias=False)
deconv("convtranspose_output_shape_1d", [1, 1, 4], [1, 2, 3], strides=[2], output_shape=[8])
deconv("convtranspose_output_shape_2d", [1, 2, 4, 4], [2, 16, 3, 3], strides=[2, 2], output_shape=[1, 16, 8, 8])
deconv("convtranspose_3d", [1, 2, 3, 3, 3], [2, 3, 3, 3, 3], strides=[2, 2, 2])
deconv("convtranspose_1d_pads", [1, 3, 9], [3, 2, 4], pads=[1, 2], strides=[2])
deconv("convtranspose_k4_s2_p1", [2, 8, 6, 6], [8, 4, 4, 4], pads=[1, 1, 1, 1], strides=[2, 2])

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(cases) + "\n")
