#!/usr/bin/python3
"""Writes the models of the chained-execution tests into the folder given,
each with one input (chained_<name>_input.bin, raw float32) and numpy's
output (chained_<name>_output.bin):

chained_residual.onnx  Conv 3x3 -> a, Relu -> Conv 1x1 -> c, Add(c, a) (the
                       residual from two layers back) -> Relu, on (1,16,40,40)
chained_clip_mul.onnx  Conv 3x3 -> Clip(0, 6) -> Mul by a (1,16,1,1)
                       constant -> HardSigmoid -> Mul with its own input
                       -> Div by a scalar
chained_output.onnx    Conv 3x3 -> c -> Relu, with c a graph output too
chained_two_readers.onnx  Conv 3x3 -> c -> Relu -> Conv 1x1 -> Add(., c):
                       c has two readers, the second one late
chained_late_reader.onnx  Conv 3x3 -> c, Add(c, x) -> d, Relu -> Conv 1x1 -> Add(., d):
                       the chain's first member's output has a reader after
                       the chain as well as the member after it
chained_blocks.onnx    chained_residual's chain, whose last Relu output e is read by
                       a Conv 1x1 and by the Add after it (resnet's block input)
chained_stages.onnx    resnet's stage change: Conv -> Add(., x) -> Relu gives e; a
                       Conv 1x1 -> Relu -> Conv 1x1 branch and a Conv 1x1
                       shortcut both read e, the shortcut last, then
                       Add -> Relu
chained_matmul.onnx    MatMul (1,64,48) x (48,40) -> Add bias (40) -> Tanh
                       -> Sub a (64,40) constant, on (1,64,48)
chained_widening.onnx  MatMul (1,64,24) x (24,120) -> Add bias (120) -> Tanh
                       -> Sub a (64,120) constant, on (1,64,24): rows widened
chained_over.onnx      Conv 3x3 -> c, HardSigmoid -> Mul(c, .) -> m, which a Conv 1x1
                       and a three-input Sum(x, m, .) after it read, then a Conv 1x1:
                       the Mul writes over c in place, the Sum reads its chained
                       input after its first stage
chained_squeeze.onnx   squeeze-excitation: Conv 3x3 -> c, GlobalAveragePool ->
                       Conv 1x1 -> q (1,16,1,1), Mul(c, q) (q's only reader
                       makes a larger output), Conv 1x1 -> Add(., the Mul's)
chained_wide.onnx      Conv 3x3 -> a (300 channels), Relu -> Conv 1x1 (300 -> 300, its
                       input channels in two blocks) -> c, also a graph output,
                       Add(c, a) -> Relu
chained_planar.onnx    on two frames (1,16,2,40,40): Conv (2,3,3) -> a and Relu ->
                       Conv (2,1,1) -> c, both on one frame, Add(c, a) -> Relu ->
                       Conv (1,1,1)
chained_gates.onnx     Conv 3x3 -> c, Sigmoid -> s (also a graph output), Mul(s, c)
                       -> m, HardSigmoid -> h, Mul(m, h) -> g, Add(g, h): each
                       activation with the product by its input, one with its
                       operands swapped, one whose values a later layer reads
chained_depthwise.onnx depthwise 3x3 -> c, HardSigmoid -> h, Mul(c, h) -> g, then a
                       depthwise 3x3 of stride 2 -> d, HardSigmoid -> Mul(d, .): the
                       depthwise producers' row forms hand the chain their planes
chained_stem.onnx      a stem on (1,3,40,40): Conv 3x3 of stride 2, 3 -> 24 channels
                       -> c, HardSigmoid -> h, Mul(c, h) -> g, Relu: the stem's
                       units (16 channels by a band of rows, on wider planes all
                       channels by a band) hand the chain their blocks
chained_batchnorm.onnx BatchNormalization on (1,37,29,31) -> b, Relu -> r, Concat(b, r):
                       a batch normalisation heads the chain, its planes
                       and channels no multiple of its blocks
chained_bn_add.onnx    BatchNormalization -> b, Add(b, x) -> Relu, on (1,37,29,31)
chained_bn_relu.onnx   BatchNormalization -> b, which the Relu alone reads -> r,
                       Add(r, x): the batch normalisation writes the Relu's
                       output in its own pass, b past the caches on one thread
chained_pointwise_add.onnx  on (1,180,40,40), more than L2 of input: Relu -> a, Conv 1x1
                       -> c, Add(c, a) -> Relu -> r, Conv 1x1 -> e, Add(e, a) -> y:
                       the 1x1 producers sum the Adds (one clamped, one not) in
                       their registers, a read by both and by the first Conv
chained_pointwise_right.onnx  on (1,180,40,40): Relu -> a, Conv 1x1 -> c, Add(a, c)
                       -> Relu: the producer's output the Add's right operand
                       (a ResNet block's projection after its main branch)
chained_pointwise_odd.onnx  on (1,37,29,31): Conv 1x1 -> c, Add(c, x) -> Relu:
                       37 channels (the last register tile one row) over planes
                       ending in steps narrower than 16
chained_pointwise_tall.onnx on (1,1040,16,32): Conv 1x1 -> c, Add(c, x) -> Relu:
                       too many rows a range for the producer to take the
                       Add, which the chain then walks
chained_winograd_add.onnx on (1,20,29,33): Conv 3x3 -> c, Add(c, x) -> Relu -> r,
                       Conv 3x3 -> e, Add(e, x) -> y: the Winograd producers add
                       x as their outputs go out, one Add clamped, one not, x
                       read again after the first; 20 channels end inside a
                       channel tile of either width
chained_strided_add.onnx on (1,24,30,34): Conv 3x3 s2 -> c, Conv 1x1 s2 -> p,
                       Add(c, p) -> Relu -> r, Conv 3x3 s2 -> d, Conv 1x1 s2 -> q,
                       Add(q, d) -> y: the strided 1x1 producers add the main
                       branch as their outputs go out, the skip the left
                       operand then the right, one Add clamped, one not; 76
                       channels (past those the rows take) end inside a
                       register tile, planes of 255 and 72 positions in short
                       last panels
chained_strided_wide.onnx on (1,24,64,40): the same with 134 channels on planes
                       of 640 and 160 positions
chained_joins.onnx     on (1,16,40,40), a dense block with joins: Conv 3x3 -> a,
                       Relu -> Conv 1x1 -> f1, Concat(a, f1) -> d1, BatchNormalization
                       -> Relu -> Conv 1x1 -> f2 (also a graph output), Concat(a, f1,
                       f2) -> d2, Conv 1x1 -> m, Add(f1, m) -> l (f1 read after both
                       joins), Conv 1x1 of x -> g, Concat(d2, l, g) -> q (a join of a
                       join), Concat(g, f2) -> v (g in two joins, f2 an output), Relu(q)
                       -> y, ReduceMean -> Mul(a, .) -> w (a read after q's reader)
chained_inverted.onnx  on (1,24,28,28), residual Adds with no clamp after them, the
                       sums read by the next block: three blocks of Conv 1x1 (24 -> 96)
                       -> Clip(0, 6) -> Conv 1x1 (96 -> 24) -> c, Add with the block's
                       input, then two of Conv 3x3 -> c, Add: c's only reader the Add
                       (blocks 1, 2 and 5), the skip the left operand (2 and 5), c also
                       read after the chain (3, by the last Add) or a graph output (4)
chained_projection.onnx on (1,16,40,40): two bottleneck blocks with a projection
                       each. Conv 3x3 -> Relu -> e; Conv 1x1 -> Relu -> g, Conv 3x3
                       s2 -> Relu -> h, Conv 1x1 -> c, Conv 1x1 s2 of e -> p, Add(c,
                       p) -> Relu -> r; Conv 1x1 -> Relu -> k, Conv 3x3 -> Relu -> m,
                       Conv 1x1 -> n, Conv 1x1 of r -> q, Add(q, n) -> Relu -> y: the
                       projections run right after their input's writer, before
                       the other readers of that input, while the layer list keeps
                       them after the other branch
The gates HardSigmoid·x take a slope of 0.2, which is no HardSwish (with 1/6
the pair would be fused into one layer), except in chained_gates, whose
HardSigmoid output a later layer reads.
Layers take the names of their outputs; those beginning with "cpu_" are the
ones the Vulkan test keeps on the CPU (in chained_residual every layer but
the last Relu, whose output is y).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(72)
C, H, W = 16, 40, 40


# The slope of the gates' HardSigmoid.
GATE = 0.2


def conv_weight(out, inp, k):
    return (rng.standard_normal((out, inp, k, k)) * (1.0 / np.sqrt(inp * k * k))).astype(np.float32)


def conv(x, w, b, pad):
    n, ci, h, wd = x.shape
    co, _, k, _ = w.shape
    xp = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    out = np.zeros((n, co, h, wd))
    for dy in range(k):
        for dx in range(k):
            out += np.einsum("oi,nihw->nohw", w[:, :, dy, dx], xp[:, :, dy:dy + h, dx:dx + wd])
    return out + b.reshape(1, -1, 1, 1)


def save(folder, name, nodes, inits, x, outputs, results):
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
        [helper.make_tensor_value_info(o, TensorProto.FLOAT, list(results.shape)) for o in outputs],
        [numpy_helper.from_array(v, k) for k, v in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "chained_%s.onnx" % name))
    x.astype(np.float32).tofile(os.path.join(folder, "chained_%s_input.bin" % name))
    results.astype(np.float32).tofile(os.path.join(folder, "chained_%s_output.bin" % name))


def conv_node(name, x, w, b, out, k):
    return helper.make_node("Conv", [x, w, b], [out], name=name, kernel_shape=[k, k], pads=[k // 2] * 4)


def save_strided(folder, name, shape, channels):
    xs = rng.standard_normal(shape).astype(np.float32)
    wsc, bsc = conv_weight(channels, shape[1], 3), rng.standard_normal(channels).astype(np.float32)
    wsp, bsp = conv_weight(channels, shape[1], 1), rng.standard_normal(channels).astype(np.float32)
    wsd, bsd = conv_weight(channels, channels, 3), rng.standard_normal(channels).astype(np.float32)
    wsq, bsq = conv_weight(channels, channels, 1), rng.standard_normal(channels).astype(np.float32)

    def strided(name, x, w, b, out, k):
        return helper.make_node("Conv", [x, w, b], [out], name=name, kernel_shape=[k, k], pads=[k // 2] * 4,
                                strides=[2, 2])

    rs = np.maximum(conv(xs, wsc, bsc, 1)[:, :, ::2, ::2] + conv(xs, wsp, bsp, 0)[:, :, ::2, ::2], 0)
    save(folder, name, [
        strided("cpu_conv_c", "x", "wsc", "bsc", "cpu_c", 3),
        strided("cpu_conv_p", "x", "wsp", "bsp", "cpu_p", 1),
        helper.make_node("Add", ["cpu_c", "cpu_p"], ["cpu_s"], name="cpu_add1"),
        helper.make_node("Relu", ["cpu_s"], ["cpu_r"], name="cpu_relu"),
        strided("cpu_conv_d", "cpu_r", "wsd", "bsd", "cpu_d", 3),
        strided("cpu_conv_q", "cpu_r", "wsq", "bsq", "cpu_q", 1),
        helper.make_node("Add", ["cpu_q", "cpu_d"], ["y"], name="cpu_add2"),
    ], {"wsc": wsc, "bsc": bsc, "wsp": wsp, "bsp": bsp, "wsd": wsd, "bsd": bsd, "wsq": wsq, "bsq": bsq}, xs, ["y"],
        conv(rs, wsq, bsq, 0)[:, :, ::2, ::2] + conv(rs, wsd, bsd, 1)[:, :, ::2, ::2])


def save_matmul(folder, name, rows, k, n, scale):
    """MatMul by a constant B of k x n, its bias Add, Tanh and a Sub, on rows x k."""
    m = rng.standard_normal((1, rows, k)).astype(np.float32)
    wm = (rng.standard_normal((k, n)) / scale).astype(np.float32)
    bm = rng.standard_normal(n).astype(np.float32)
    sub = rng.standard_normal((rows, n)).astype(np.float32)
    save(folder, name, [
        helper.make_node("MatMul", ["x", "wm"], ["cpu_p"], name="cpu_matmul"),
        helper.make_node("Add", ["cpu_p", "bm"], ["cpu_q"], name="cpu_bias"),
        helper.make_node("Tanh", ["cpu_q"], ["cpu_t"], name="cpu_tanh"),
        helper.make_node("Sub", ["cpu_t", "sub"], ["y"], name="cpu_sub"),
    ], {"wm": wm, "bm": bm, "sub": sub}, m, ["y"],
        np.tanh(m.astype(np.float64) @ wm + bm) - sub)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    x = rng.standard_normal((1, C, H, W)).astype(np.float32)
    w1, b1 = conv_weight(C, C, 3), rng.standard_normal(C).astype(np.float32)
    w2, b2 = conv_weight(C, C, 1), rng.standard_normal(C).astype(np.float32)
    w3, b3 = conv_weight(C, C, 1), rng.standard_normal(C).astype(np.float32)

    a = conv(x, w1, b1, 1)
    c = conv(np.maximum(a, 0), w2, b2, 0)
    save(folder, "residual", [
        conv_node("cpu_conv1", "x", "w1", "b1", "cpu_a", 3),
        helper.make_node("Relu", ["cpu_a"], ["cpu_r"], name="cpu_relu1"),
        conv_node("cpu_conv2", "cpu_r", "w2", "b2", "cpu_c", 1),
        helper.make_node("Add", ["cpu_c", "cpu_a"], ["cpu_d"], name="cpu_add"),
        helper.make_node("Relu", ["cpu_d"], ["y"], name="relu_out"),
    ], {"w1": w1, "b1": b1, "w2": w2, "b2": b2}, x, ["y"], np.maximum(c + a, 0))

    s = (rng.standard_normal((1, C, 1, 1)) + 1.5).astype(np.float32)
    two = np.array(2.0, dtype=np.float32)
    e = np.clip(a, 0, 6) * s
    f = np.clip(GATE * e + 0.5, 0, 1)
    save(folder, "clip_mul", [
        conv_node("cpu_conv", "x", "w1", "b1", "cpu_c", 3),
        helper.make_node("Clip", ["cpu_c", "lo", "hi"], ["cpu_d"], name="cpu_clip"),
        helper.make_node("Mul", ["cpu_d", "s"], ["cpu_e"], name="cpu_scale"),
        helper.make_node("HardSigmoid", ["cpu_e"], ["cpu_f"], name="cpu_hsig", alpha=GATE, beta=0.5),
        helper.make_node("Mul", ["cpu_e", "cpu_f"], ["cpu_g"], name="cpu_hswish"),
        helper.make_node("Div", ["cpu_g", "two"], ["y"], name="cpu_half"),
    ], {"w1": w1, "b1": b1, "s": s, "two": two, "lo": np.array(0, np.float32), "hi": np.array(6, np.float32)},
        x, ["y"], e * f / 2)

    save(folder, "output", [
        conv_node("cpu_conv", "x", "w1", "b1", "cpu_c", 3),
        helper.make_node("Relu", ["cpu_c"], ["y"], name="cpu_relu"),
    ], {"w1": w1, "b1": b1}, x, ["y", "cpu_c"], np.maximum(a, 0))

    save(folder, "two_readers", [
        conv_node("cpu_conv1", "x", "w1", "b1", "cpu_c", 3),
        helper.make_node("Relu", ["cpu_c"], ["cpu_r"], name="cpu_relu"),
        conv_node("cpu_conv2", "cpu_r", "w2", "b2", "cpu_e", 1),
        helper.make_node("Add", ["cpu_e", "cpu_c"], ["y"], name="cpu_add"),
    ], {"w1": w1, "b1": b1, "w2": w2, "b2": b2}, x, ["y"], c + a)

    d = a + x
    save(folder, "late_reader", [
        conv_node("cpu_conv1", "x", "w1", "b1", "cpu_c", 3),
        helper.make_node("Add", ["cpu_c", "x"], ["cpu_d"], name="cpu_add1"),
        helper.make_node("Relu", ["cpu_d"], ["cpu_r"], name="cpu_relu"),
        conv_node("cpu_conv2", "cpu_r", "w2", "b2", "cpu_e", 1),
        helper.make_node("Add", ["cpu_e", "cpu_d"], ["y"], name="cpu_add2"),
    ], {"w1": w1, "b1": b1, "w2": w2, "b2": b2}, x, ["y"], conv(np.maximum(d, 0), w2, b2, 0) + d)

    e = np.maximum(c + a, 0)
    save(folder, "blocks", [
        conv_node("cpu_conv1", "x", "w1", "b1", "cpu_a", 3),
        helper.make_node("Relu", ["cpu_a"], ["cpu_r"], name="cpu_relu1"),
        conv_node("cpu_conv2", "cpu_r", "w2", "b2", "cpu_c", 1),
        helper.make_node("Add", ["cpu_c", "cpu_a"], ["cpu_d"], name="cpu_add"),
        helper.make_node("Relu", ["cpu_d"], ["cpu_e"], name="cpu_relu2"),
        conv_node("cpu_conv3", "cpu_e", "w2", "b2", "cpu_f", 1),
        helper.make_node("Add", ["cpu_f", "cpu_e"], ["y"], name="cpu_add2"),
    ], {"w1": w1, "b1": b1, "w2": w2, "b2": b2}, x, ["y"], conv(e, w2, b2, 0) + e)

    p = conv(x, w1, b1, 1)
    e = np.maximum(p + x, 0)
    u = conv(np.maximum(conv(e, w2, b2, 0), 0), w2, b2, 0)
    save(folder, "stages", [
        conv_node("cpu_conv0", "x", "w1", "b1", "cpu_p", 3),
        helper.make_node("Add", ["cpu_p", "x"], ["cpu_q"], name="cpu_add0"),
        helper.make_node("Relu", ["cpu_q"], ["cpu_e"], name="cpu_relu0"),
        conv_node("cpu_conv1", "cpu_e", "w2", "b2", "cpu_g", 1),
        helper.make_node("Relu", ["cpu_g"], ["cpu_h"], name="cpu_relu1"),
        conv_node("cpu_conv2", "cpu_h", "w2", "b2", "cpu_u", 1),
        conv_node("cpu_short", "cpu_e", "w3", "b3", "cpu_s", 1),
        helper.make_node("Add", ["cpu_u", "cpu_s"], ["cpu_z"], name="cpu_add1"),
        helper.make_node("Relu", ["cpu_z"], ["y"], name="cpu_relu2"),
    ], {"w1": w1, "b1": b1, "w2": w2, "b2": b2, "w3": w3, "b3": b3}, x, ["y"],
        np.maximum(u + conv(e, w3, b3, 0), 0))

    save_matmul(folder, "matmul", 64, 48, 40, 7)

    q = conv(a.mean(axis=(2, 3), keepdims=True), w2, b2, 0)
    save(folder, "squeeze", [
        conv_node("cpu_conv1", "x", "w1", "b1", "cpu_c", 3),
        helper.make_node("GlobalAveragePool", ["cpu_c"], ["cpu_p"], name="cpu_pool"),
        conv_node("cpu_conv2", "cpu_p", "w2", "b2", "cpu_q", 1),
        helper.make_node("Mul", ["cpu_c", "cpu_q"], ["cpu_m"], name="cpu_scale"),
        conv_node("cpu_conv3", "cpu_m", "w3", "b3", "cpu_r", 1),
        helper.make_node("Add", ["cpu_r", "cpu_m"], ["y"], name="cpu_add"),
    ], {"w1": w1, "b1": b1, "w2": w2, "b2": b2, "w3": w3, "b3": b3}, x, ["y"], conv(a * q, w3, b3, 0) + a * q)

    m = a * np.clip(GATE * a + 0.5, 0, 1)
    save(folder, "over", [
        conv_node("cpu_conv1", "x", "w1", "b1", "cpu_c", 3),
        helper.make_node("HardSigmoid", ["cpu_c"], ["cpu_h"], name="cpu_hsig", alpha=GATE, beta=0.5),
        helper.make_node("Mul", ["cpu_c", "cpu_h"], ["cpu_m"], name="cpu_hswish"),
        conv_node("cpu_conv2", "cpu_m", "w2", "b2", "cpu_n", 1),
        helper.make_node("Sum", ["x", "cpu_m", "cpu_n"], ["cpu_s"], name="cpu_sum"),
        conv_node("cpu_conv3", "cpu_s", "w3", "b3", "y", 1),
    ], {"w1": w1, "b1": b1, "w2": w2, "b2": b2, "w3": w3, "b3": b3}, x, ["y"],
        conv(x + m + conv(m, w2, b2, 0), w3, b3, 0))

    wide = 300
    wa, ba = conv_weight(wide, C, 3), rng.standard_normal(wide).astype(np.float32)
    wc, bc = conv_weight(wide, wide, 1), rng.standard_normal(wide).astype(np.float32)
    a = conv(x, wa, ba, 1)
    c = conv(np.maximum(a, 0), wc, bc, 0)
    save(folder, "wide", [
        conv_node("cpu_conv1", "x", "wa", "ba", "cpu_a", 3),
        helper.make_node("Relu", ["cpu_a"], ["cpu_r"], name="cpu_relu1"),
        conv_node("cpu_conv2", "cpu_r", "wc", "bc", "cpu_c", 1),
        helper.make_node("Add", ["cpu_c", "cpu_a"], ["cpu_d"], name="cpu_add"),
        helper.make_node("Relu", ["cpu_d"], ["y"], name="cpu_relu2"),
    ], {"wa": wa, "ba": ba, "wc": wc, "bc": bc}, x, ["y", "cpu_c"], np.maximum(c + a, 0))

    # Two frames, which each Conv's window takes whole: both run on one
    # frame's plane.
    x3 = rng.standard_normal((1, C, 2, H, W)).astype(np.float32)
    w3a = (rng.standard_normal((C, C, 2, 3, 3)) / np.sqrt(C * 18)).astype(np.float32)
    w3c = (rng.standard_normal((C, C, 2, 1, 1)) / np.sqrt(C * 2)).astype(np.float32)
    a = sum(conv(x3[:, :, t], w3a[:, :, t], np.zeros(C), 1) for t in range(2)) + b1.reshape(1, -1, 1, 1)
    r3 = np.maximum(x3, 0)
    c = sum(conv(r3[:, :, t], w3c[:, :, t], np.zeros(C), 0) for t in range(2)) + b2.reshape(1, -1, 1, 1)
    save(folder, "planar", [
        helper.make_node("Conv", ["x", "w3a", "b1"], ["cpu_a"], name="cpu_conv1", kernel_shape=[2, 3, 3],
                         pads=[0, 1, 1, 0, 1, 1]),
        helper.make_node("Relu", ["x"], ["cpu_r"], name="cpu_relu1"),
        helper.make_node("Conv", ["cpu_r", "w3c", "b2"], ["cpu_c"], name="cpu_conv2", kernel_shape=[2, 1, 1]),
        helper.make_node("Add", ["cpu_c", "cpu_a"], ["cpu_d"], name="cpu_add"),
        helper.make_node("Relu", ["cpu_d"], ["cpu_e"], name="cpu_relu2"),
        helper.make_node("Conv", ["cpu_e", "w3e", "b3"], ["y"], name="cpu_conv3", kernel_shape=[1, 1, 1]),
    ], {"w3a": w3a, "b1": b1, "w3c": w3c, "b2": b2, "w3e": w3.reshape(C, C, 1, 1, 1), "b3": b3}, x3, ["y"],
        conv(np.maximum(c + a, 0), w3, b3, 0)[:, :, None])

    a = conv(x, w1, b1, 1)
    sig = 1 / (1 + np.exp(-a))
    m = sig * a
    h = np.clip(m / 6 + 0.5, 0, 1)
    save(folder, "gates", [
        conv_node("cpu_conv", "x", "w1", "b1", "cpu_c", 3),
        helper.make_node("Sigmoid", ["cpu_c"], ["cpu_s"], name="cpu_sig"),
        helper.make_node("Mul", ["cpu_s", "cpu_c"], ["cpu_m"], name="cpu_silu"),
        helper.make_node("HardSigmoid", ["cpu_m"], ["cpu_h"], name="cpu_hsig", alpha=1.0 / 6, beta=0.5),
        helper.make_node("Mul", ["cpu_m", "cpu_h"], ["cpu_g"], name="cpu_hswish"),
        helper.make_node("Add", ["cpu_g", "cpu_h"], ["y"], name="cpu_add"),
    ], {"w1": w1, "b1": b1}, x, ["y", "cpu_s"], m * h + h)

    def depthwise(v, w, b, stride):
        vp = np.pad(v.astype(np.float64), ((0, 0), (0, 0), (1, 1), (1, 1)))
        h, wd = (v.shape[2] - 1) // stride + 1, (v.shape[3] - 1) // stride + 1
        out = np.zeros((v.shape[0], v.shape[1], h, wd))
        for dy in range(3):
            for dx in range(3):
                out += w[None, :, 0, dy, dx, None, None] * vp[:, :, dy:dy + stride * h:stride, dx:dx + stride * wd:stride]
        return out + b.reshape(1, -1, 1, 1)

    def hard_sigmoid(v):
        return np.clip(GATE * v + 0.5, 0, 1)

    wd1, wd2 = conv_weight(C, 1, 3), conv_weight(C, 1, 3)
    c = depthwise(x, wd1, b1, 1)
    g = c * hard_sigmoid(c)
    d = depthwise(g, wd2, b2, 2)

    def dw_node(name, v, w, b, out, stride):
        return helper.make_node("Conv", [v, w, b], [out], name=name, kernel_shape=[3, 3], pads=[1] * 4,
                                strides=[stride] * 2, group=C)

    save(folder, "depthwise", [
        dw_node("cpu_dw1", "x", "wd1", "b1", "cpu_c", 1),
        helper.make_node("HardSigmoid", ["cpu_c"], ["cpu_h"], name="cpu_hsig1", alpha=GATE, beta=0.5),
        helper.make_node("Mul", ["cpu_c", "cpu_h"], ["cpu_g"], name="cpu_hswish1"),
        dw_node("cpu_dw2", "cpu_g", "wd2", "b2", "cpu_d", 2),
        helper.make_node("HardSigmoid", ["cpu_d"], ["cpu_k"], name="cpu_hsig2", alpha=GATE, beta=0.5),
        helper.make_node("Mul", ["cpu_d", "cpu_k"], ["y"], name="cpu_hswish2"),
    ], {"wd1": wd1, "wd2": wd2, "b1": b1, "b2": b2}, x, ["y"], d * hard_sigmoid(d))

    xs = rng.standard_normal((1, 3, H, W)).astype(np.float32)
    ws, bs = conv_weight(24, 3, 3), rng.standard_normal(24).astype(np.float32)
    c = conv(xs, ws, bs, 1)[:, :, ::2, ::2]
    save(folder, "stem", [
        helper.make_node("Conv", ["x", "ws", "bs"], ["cpu_c"], name="cpu_stem", kernel_shape=[3, 3], pads=[1] * 4,
                         strides=[2, 2]),
        helper.make_node("HardSigmoid", ["cpu_c"], ["cpu_h"], name="cpu_hsig", alpha=GATE, beta=0.5),
        helper.make_node("Mul", ["cpu_c", "cpu_h"], ["cpu_g"], name="cpu_hswish"),
        helper.make_node("Relu", ["cpu_g"], ["y"], name="cpu_relu"),
    ], {"ws": ws, "bs": bs}, xs, ["y"], np.maximum(c * hard_sigmoid(c), 0))

    xb = rng.standard_normal((1, 37, 29, 31)).astype(np.float32)
    gamma, beta = rng.standard_normal(37).astype(np.float32), rng.standard_normal(37).astype(np.float32)
    mean, var = rng.standard_normal(37).astype(np.float32), (rng.random(37) + 0.5).astype(np.float32)
    bn_inits = {"gamma": gamma, "beta": beta, "mean": mean, "var": var}
    per = lambda v: v.astype(np.float64).reshape(1, -1, 1, 1)
    b = (xb - per(mean)) * (per(gamma) / np.sqrt(per(var) + 1e-5)) + per(beta)

    def bn_node(v, out):
        return helper.make_node("BatchNormalization", [v, "gamma", "beta", "mean", "var"], [out], name="cpu_bn",
                                epsilon=1e-5)

    save(folder, "batchnorm", [
        bn_node("x", "cpu_b"),
        helper.make_node("Relu", ["cpu_b"], ["cpu_r"], name="cpu_relu"),
        helper.make_node("Concat", ["cpu_b", "cpu_r"], ["y"], name="cpu_concat", axis=1),
    ], bn_inits, xb, ["y"], np.concatenate([b, np.maximum(b, 0)], axis=1))

    save(folder, "bn_add", [
        bn_node("x", "cpu_b"),
        helper.make_node("Add", ["cpu_b", "x"], ["cpu_d"], name="cpu_add"),
        helper.make_node("Relu", ["cpu_d"], ["y"], name="cpu_relu"),
    ], bn_inits, xb, ["y"], np.maximum(b + xb, 0))

    save(folder, "bn_relu", [
        bn_node("x", "cpu_b"),
        helper.make_node("Relu", ["cpu_b"], ["cpu_r"], name="cpu_relu"),
        helper.make_node("Add", ["cpu_r", "x"], ["y"], name="cpu_add"),
    ], bn_inits, xb, ["y"], np.maximum(b, 0) + xb)

    xp = rng.standard_normal((1, 180, 40, 40)).astype(np.float32)
    wp, bp = conv_weight(180, 180, 1), rng.standard_normal(180).astype(np.float32)
    wq, bq = conv_weight(180, 180, 1), rng.standard_normal(180).astype(np.float32)
    ap = np.maximum(xp, 0)
    rp = np.maximum(conv(ap, wp, bp, 0) + ap, 0)
    save(folder, "pointwise_add", [
        helper.make_node("Relu", ["x"], ["cpu_a"], name="cpu_relu0"),
        conv_node("cpu_conv1", "cpu_a", "wp", "bp", "cpu_c", 1),
        helper.make_node("Add", ["cpu_c", "cpu_a"], ["cpu_d"], name="cpu_add1"),
        helper.make_node("Relu", ["cpu_d"], ["cpu_r"], name="cpu_relu1"),
        conv_node("cpu_conv2", "cpu_r", "wq", "bq", "cpu_e", 1),
        helper.make_node("Add", ["cpu_e", "cpu_a"], ["y"], name="cpu_add2"),
    ], {"wp": wp, "bp": bp, "wq": wq, "bq": bq}, xp, ["y"], conv(rp, wq, bq, 0) + ap)

    save(folder, "pointwise_right", [
        helper.make_node("Relu", ["x"], ["cpu_a"], name="cpu_relu0"),
        conv_node("cpu_conv", "cpu_a", "wp", "bp", "cpu_c", 1),
        helper.make_node("Add", ["cpu_a", "cpu_c"], ["cpu_d"], name="cpu_add"),
        helper.make_node("Relu", ["cpu_d"], ["y"], name="cpu_relu"),
    ], {"wp": wp, "bp": bp}, xp, ["y"], np.maximum(ap + conv(ap, wp, bp, 0), 0))

    wo, bo = conv_weight(37, 37, 1), rng.standard_normal(37).astype(np.float32)
    save(folder, "pointwise_odd", [
        conv_node("cpu_conv", "x", "wo", "bo", "cpu_c", 1),
        helper.make_node("Add", ["cpu_c", "x"], ["cpu_d"], name="cpu_add"),
        helper.make_node("Relu", ["cpu_d"], ["y"], name="cpu_relu"),
    ], {"wo": wo, "bo": bo}, xb, ["y"], np.maximum(conv(xb, wo, bo, 0) + xb, 0))

    xt = rng.standard_normal((1, 1040, 16, 32)).astype(np.float32)
    wt, bt = conv_weight(1040, 1040, 1), rng.standard_normal(1040).astype(np.float32)
    save(folder, "pointwise_tall", [
        conv_node("cpu_conv", "x", "wt", "bt", "cpu_c", 1),
        helper.make_node("Add", ["cpu_c", "x"], ["cpu_d"], name="cpu_add"),
        helper.make_node("Relu", ["cpu_d"], ["y"], name="cpu_relu"),
    ], {"wt": wt, "bt": bt}, xt, ["y"], np.maximum(conv(xt, wt, bt, 0) + xt, 0))

    xw = rng.standard_normal((1, 20, 29, 33)).astype(np.float32)
    ww1, bw1 = conv_weight(20, 20, 3), rng.standard_normal(20).astype(np.float32)
    ww2, bw2 = conv_weight(20, 20, 3), rng.standard_normal(20).astype(np.float32)
    rw = np.maximum(conv(xw, ww1, bw1, 1) + xw, 0)
    save(folder, "winograd_add", [
        conv_node("cpu_conv1", "x", "ww1", "bw1", "cpu_c", 3),
        helper.make_node("Add", ["cpu_c", "x"], ["cpu_d"], name="cpu_add1"),
        helper.make_node("Relu", ["cpu_d"], ["cpu_r"], name="cpu_relu"),
        conv_node("cpu_conv2", "cpu_r", "ww2", "bw2", "cpu_e", 3),
        helper.make_node("Add", ["cpu_e", "x"], ["y"], name="cpu_add2"),
    ], {"ww1": ww1, "bw1": bw1, "ww2": ww2, "bw2": bw2}, xw, ["y"], conv(rw, ww2, bw2, 1) + xw)

    save_strided(folder, "strided_add", (1, 24, 30, 34), 76)

    # Only the model: the inference-sequence table compares with a fresh network.
    wa, ba = conv_weight(16, 16, 3), rng.standard_normal(16).astype(np.float32)
    wf1, bf1 = conv_weight(8, 16, 1), rng.standard_normal(8).astype(np.float32)
    wf2, bf2 = conv_weight(8, 24, 1), rng.standard_normal(8).astype(np.float32)
    wm, bm = conv_weight(8, 32, 1), rng.standard_normal(8).astype(np.float32)
    wg, bg = conv_weight(16, 16, 1), rng.standard_normal(16).astype(np.float32)
    joins = {"wa": wa, "ba": ba, "wf1": wf1, "bf1": bf1, "wf2": wf2, "bf2": bf2, "wm": wm, "bm": bm, "wg": wg,
             "bg": bg, "gamma": rng.standard_normal(24).astype(np.float32),
             "beta": rng.standard_normal(24).astype(np.float32), "mean": rng.standard_normal(24).astype(np.float32),
             "var": (rng.random(24) + 0.5).astype(np.float32)}
    nodes = [
        conv_node("cpu_conva", "x", "wa", "ba", "cpu_a", 3),
        helper.make_node("Relu", ["cpu_a"], ["cpu_ra"], name="cpu_relua"),
        conv_node("cpu_convf1", "cpu_ra", "wf1", "bf1", "cpu_f1", 1),
        helper.make_node("Concat", ["cpu_a", "cpu_f1"], ["cpu_d1"], name="cpu_d1", axis=1),
        helper.make_node("BatchNormalization", ["cpu_d1", "gamma", "beta", "mean", "var"], ["cpu_n1"],
                         name="cpu_bn", epsilon=1e-5),
        helper.make_node("Relu", ["cpu_n1"], ["cpu_r1"], name="cpu_relu1"),
        conv_node("cpu_convf2", "cpu_r1", "wf2", "bf2", "f2", 1),
        helper.make_node("Concat", ["cpu_a", "cpu_f1", "f2"], ["cpu_d2"], name="cpu_d2", axis=1),
        conv_node("cpu_convm", "cpu_d2", "wm", "bm", "cpu_m", 1),
        helper.make_node("Add", ["cpu_f1", "cpu_m"], ["cpu_l"], name="cpu_add"),
        conv_node("cpu_convg", "x", "wg", "bg", "cpu_g", 1),
        helper.make_node("Concat", ["cpu_d2", "cpu_l", "cpu_g"], ["cpu_q"], name="cpu_q", axis=1),
        helper.make_node("Concat", ["cpu_g", "f2"], ["v"], name="cpu_v", axis=1),
        helper.make_node("Relu", ["cpu_q"], ["y"], name="cpu_reluq"),
        helper.make_node("ReduceMean", ["y"], ["cpu_s"], name="cpu_mean", axes=[1, 2, 3], keepdims=1),
        helper.make_node("Mul", ["cpu_a", "cpu_s"], ["w"], name="cpu_mul"),
    ]
    shapes = {"y": [1, 56, H, W], "v": [1, 24, H, W], "f2": [1, 8, H, W], "w": [1, 16, H, W]}
    graph = helper.make_graph(
        nodes, "joins", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, C, H, W])],
        [helper.make_tensor_value_info(o, TensorProto.FLOAT, v) for o, v in shapes.items()],
        [numpy_helper.from_array(v, k) for k, v in joins.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, "chained_joins.onnx"))

    save_strided(folder, "strided_wide", (1, 24, 64, 40), 134)

    pw = {}
    for name, out, inp, k in (("w0", C, C, 3), ("wg", 12, C, 1), ("wh", 12, 12, 3), ("wc", 24, 12, 1),
                              ("wp", 24, C, 1), ("wk", 20, 24, 1), ("wm", 20, 20, 3), ("wn", 32, 20, 1),
                              ("wq", 32, 24, 1)):
        pw[name] = conv_weight(out, inp, k)
        pw["b" + name[1:]] = rng.standard_normal(out).astype(np.float32)
    relu = lambda v: np.maximum(v, 0)
    e = relu(conv(x, pw["w0"], pw["b0"], 1))
    g = relu(conv(e, pw["wg"], pw["bg"], 0))
    h = relu(conv(g, pw["wh"], pw["bh"], 1)[:, :, ::2, ::2])
    r = relu(conv(h, pw["wc"], pw["bc"], 0) + conv(e, pw["wp"], pw["bp"], 0)[:, :, ::2, ::2])
    k = relu(conv(r, pw["wk"], pw["bk"], 0))
    m = relu(conv(k, pw["wm"], pw["bm"], 1))
    y = relu(conv(r, pw["wq"], pw["bq"], 0) + conv(m, pw["wn"], pw["bn"], 0))

    def proj_node(name, v, w, b, out, k, stride=1):
        return helper.make_node("Conv", [v, w, "b" + w[1:]], [out], name=name, kernel_shape=[k, k],
                                pads=[k // 2] * 4, strides=[stride, stride])

    save(folder, "projection", [
        proj_node("cpu_conv0", "x", "w0", "b0", "cpu_a", 3),
        helper.make_node("Relu", ["cpu_a"], ["cpu_e"], name="cpu_relu0"),
        proj_node("cpu_conv_g", "cpu_e", "wg", "bg", "cpu_g0", 1),
        helper.make_node("Relu", ["cpu_g0"], ["cpu_g"], name="cpu_relu_g"),
        proj_node("cpu_conv_h", "cpu_g", "wh", "bh", "cpu_h0", 3, 2),
        helper.make_node("Relu", ["cpu_h0"], ["cpu_h"], name="cpu_relu_h"),
        proj_node("cpu_conv_c", "cpu_h", "wc", "bc", "cpu_c", 1),
        proj_node("cpu_conv_p", "cpu_e", "wp", "bp", "cpu_p", 1, 2),
        helper.make_node("Add", ["cpu_c", "cpu_p"], ["cpu_s"], name="cpu_add1"),
        helper.make_node("Relu", ["cpu_s"], ["cpu_r"], name="cpu_relu1"),
        proj_node("cpu_conv_k", "cpu_r", "wk", "bk", "cpu_k0", 1),
        helper.make_node("Relu", ["cpu_k0"], ["cpu_k"], name="cpu_relu_k"),
        proj_node("cpu_conv_m", "cpu_k", "wm", "bm", "cpu_m0", 3),
        helper.make_node("Relu", ["cpu_m0"], ["cpu_m"], name="cpu_relu_m"),
        proj_node("cpu_conv_n", "cpu_m", "wn", "bn", "cpu_n", 1),
        proj_node("cpu_conv_q", "cpu_r", "wq", "bq", "cpu_q", 1),
        helper.make_node("Add", ["cpu_q", "cpu_n"], ["cpu_t"], name="cpu_add2"),
        helper.make_node("Relu", ["cpu_t"], ["y"], name="cpu_relu2"),
    ], pw, x, ["y"], y)

    save_matmul(folder, "widening", 64, 24, 120, 5)

    xi = rng.standard_normal((1, 24, 28, 28)).astype(np.float32)
    iw = {}
    for name, out, inp, k in (("we1", 96, 24, 1), ("wc1", 24, 96, 1), ("we2", 96, 24, 1), ("wc2", 24, 96, 1),
                              ("we3", 96, 24, 1), ("wc3", 24, 96, 1), ("wc4", 24, 24, 3), ("wc5", 24, 24, 3),
                              ("wc6", 24, 24, 1)):
        iw[name] = conv_weight(out, inp, k)
        iw["b" + name[1:]] = rng.standard_normal(out).astype(np.float32)
    iw["lo"], iw["hi"] = np.array(0, np.float32), np.array(6, np.float32)

    def inv(v, w, k=1):
        return conv(v, iw[w], iw["b" + w[1:]], k // 2)

    def expand(v, w):
        return np.clip(inv(v, w), 0, 6)

    c1 = inv(expand(xi, "we1"), "wc1")
    s1 = c1 + xi
    s2 = s1 + inv(expand(s1, "we2"), "wc2")
    c3 = inv(expand(s2, "we3"), "wc3")
    s3 = c3 + s2
    s4 = inv(s3, "wc4", 3) + s3
    s5 = s4 + inv(s4, "wc5", 3)

    def block(i, v, out, skip_first, k=1):
        nodes = []
        if k == 1:
            nodes += [conv_node("cpu_conv_e%d" % i, v, "we%d" % i, "be%d" % i, "cpu_p%d" % i, 1),
                      helper.make_node("Clip", ["cpu_p%d" % i, "lo", "hi"], ["cpu_e%d" % i], name="cpu_clip%d" % i)]
            v = "cpu_e%d" % i
        nodes.append(conv_node("cpu_conv_c%d" % i, v, "wc%d" % i, "bc%d" % i, "cpu_c%d" % i, k))
        skip = "x" if i == 1 else "cpu_s%d" % (i - 1)
        operands = [skip, "cpu_c%d" % i] if skip_first else ["cpu_c%d" % i, skip]
        nodes.append(helper.make_node("Add", operands, [out], name="cpu_add%d" % i))
        return nodes

    save(folder, "inverted",
         block(1, "x", "cpu_s1", False) + block(2, "cpu_s1", "cpu_s2", True) +
         block(3, "cpu_s2", "cpu_s3", False) + block(4, "cpu_s3", "cpu_s4", False, 3) +
         block(5, "cpu_s4", "cpu_s5", True, 3) + [
             conv_node("cpu_conv_c6", "cpu_s5", "wc6", "bc6", "cpu_c6", 1),
             helper.make_node("Add", ["cpu_c6", "cpu_c3"], ["y"], name="cpu_add6"),
         ], iw, xi, ["y", "cpu_c4"], inv(s5, "wc6") + c3)


if __name__ == "__main__":
    main(sys.argv[1])
