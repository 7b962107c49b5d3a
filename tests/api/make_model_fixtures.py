#!/usr/bin/python3
"""Writes the model files of the C interface's end-to-end tests into the
folder given, each with its input and numpy's output as raw float32 files:

chain.onnx        Relu -> Sigmoid -> Clip -> PRelu on (1,3,8,8), and its
chain.onnxtxt     description in protobuf text form
frozen_a/b.onnx   PRelu alone, with a 1.25 MiB unused initializer in
                  front: both files agree on their first MiB and differ in
                  the PRelu slopes; *.tpkb_name holds the cache file name
act.prototxt      Caffe ReLU (slope 0.1) -> ELU (alpha 0.5) -> Sigmoid and
act.caffemodel    its weight file, which only lists the layers
norm.prototxt     Caffe Scale with bias (in place) -> LRN (local_size 3,
norm.caffemodel   alpha 0.5) -> Softmax over the channels, and its weight
                  file with the scale and bias blobs
bad_slope.onnx    a PRelu whose slopes do not fit its input
dft.onnx          DFT (opset 17) along axis 1 of complex (2,45,2) values,
                  with dft_input.bin and numpy.fft.fft's dft_output.bin
products.onnx     MatMul by a constant (300,40) -> Relu -> Gemm with a
                  constant transposed (24,40) and a bias, on (4,300), with
                  products_input.bin, numpy's products_output.bin and the
                  two matrices as products_w1.bin and products_w2.bin;
                  products_row.* the same on (1,300)
strided.onnx      Conv 3x3, stride 2, pad 1, 3 -> 16 channels with a bias,
                  on (1,3,9,9), with strided_input.bin, numpy's
                  strided_output.bin and the weight as strided_w.bin
pointwise.onnx    Conv 1x1, 300 -> 13 channels with a bias, on (2,300,9,9),
                  with pointwise_input.bin, numpy's pointwise_output.bin and
                  the weight as pointwise_w.bin; pointwise_small.* the same
                  on (2,300,5,7)
winograd.onnx     Conv 3x3, stride 1, pad 1, 5 -> 14 channels with a bias,
                  on (1,5,9,9), with winograd_input.bin, numpy's
                  winograd_output.bin and the weight as winograd_w.bin
"""
import hashlib
import os
import struct
import sys

import numpy as np
from google.protobuf import text_format
import onnx
from onnx import TensorProto, helper, numpy_helper

# The hand-written protobuf wire format of the container fixtures.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "util", "crypto"))
from make_container_fixtures import field, varint  # noqa: E402

SHAPE = (1, 3, 8, 8)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x.astype(np.float64)))


def prelu(x, slope):
    return np.where(x >= 0, x, x * slope)


def save_raw(path, array):
    np.asarray(array, dtype="<f4").tofile(path)


def chain(out, x):
    slope = np.array([0.5, -1.5, 2.0], dtype=np.float32).reshape(3, 1, 1)
    nodes = [
        helper.make_node("Relu", ["x"], ["r"], name="relu"),
        helper.make_node("Sigmoid", ["r"], ["s"], name="sigmoid"),
        helper.make_node("Clip", ["s", "lo", "hi"], ["c"], name="clip"),
        helper.make_node("PRelu", ["c", "slope"], ["y"], name="prelu"),
    ]
    inits = [numpy_helper.from_array(np.array(0.55, np.float32), "lo"),
             numpy_helper.from_array(np.array(0.7, np.float32), "hi"),
             numpy_helper.from_array(slope, "slope")]
    graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)], inits)
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "chain.onnx"))
    with open(os.path.join(out, "chain.onnxtxt"), "w") as f:
        f.write(text_format.MessageToString(model))
    # Sigmoid of a Relu output is at least 0.5, so PRelu passes the clipped
    # values; its slopes show in the frozen pair and the Caffe network.
    y = prelu(np.clip(sigmoid(np.maximum(x, 0)), 0.55, 0.7), slope)
    save_raw(os.path.join(out, "chain_output.bin"), y)


def bad_slope(out):
    # Parses and makes its builders, but PRelu's slopes cannot broadcast to
    # the input: the build fails.
    slope = np.ones((5, 1, 1), dtype=np.float32)
    graph = helper.make_graph([helper.make_node("PRelu", ["x", "slope"], ["y"], name="prelu")], "bad_slope",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)],
                              [numpy_helper.from_array(slope, "slope")])
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, os.path.join(out, "bad_slope.onnx"))


def cache_name(data):
    # SHA-1 of every byte and the size (8 bytes, little-endian); the words in
    # hexadecimal, right-aligned in 8 characters with spaces.
    digest = hashlib.sha1(data + struct.pack("<Q", len(data))).digest()
    words = struct.unpack(">5I", digest)
    return "".join("%8x" % w for w in words) + ".tpkb"


def frozen(out, x, tag, slope_values, doc):
    # The big initializer comes first in the file and feeds nothing.
    frozen_block = np.arange(327680, dtype=np.float32) * 1e-3
    slope = np.array(slope_values, dtype=np.float32).reshape(3, 1, 1)
    nodes = [helper.make_node("PRelu", ["x", "slope"], ["y"], name="prelu")]
    graph = helper.make_graph(nodes, "frozen", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)],
                              [numpy_helper.from_array(frozen_block, "frozen"),
                               numpy_helper.from_array(slope, "slope")])
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    model.doc_string = doc
    data = model.SerializeToString()
    with open(os.path.join(out, "frozen_%s.onnx" % tag), "wb") as f:
        f.write(data)
    with open(os.path.join(out, "frozen_%s.tpkb_name" % tag), "w") as f:
        f.write(cache_name(data))
    save_raw(os.path.join(out, "frozen_%s_output.bin" % tag), prelu(x, slope))
    return data


def caffe(out, x):
    with open(os.path.join(out, "act.prototxt"), "w") as f:
        f.write('name: "act"\n'
                'layer { name: "data" type: "Input" top: "data"\n'
                '  input_param { shape { dim: 1 dim: 3 dim: 8 dim: 8 } } }\n'
                'layer { name: "relu" type: "ReLU" bottom: "data" top: "r" relu_param { negative_slope: 0.1 } }\n'
                'layer { name: "elu" type: "ELU" bottom: "r" top: "e" elu_param { alpha: 0.5 } }\n'
                'layer { name: "sigmoid" type: "Sigmoid" bottom: "e" top: "s" }\n')
    # The weight file lists the layers; activations carry no blobs.
    layers = b"".join(field(100, field(1, name) + field(2, kind))
                      for name, kind in ((b"relu", b"ReLU"), (b"elu", b"ELU"), (b"sigmoid", b"Sigmoid")))
    with open(os.path.join(out, "act.caffemodel"), "wb") as f:
        f.write(field(1, b"act") + layers)
    r = np.where(x >= 0, x, 0.1 * x).astype(np.float64)
    e = np.where(r > 0, r, 0.5 * np.expm1(r))
    save_raw(os.path.join(out, "act_output.bin"), sigmoid(e))


def caffe_norm(out, x):
    with open(os.path.join(out, "norm.prototxt"), "w") as f:
        f.write('name: "norm"\n'
                'layer { name: "data" type: "Input" top: "data"\n'
                '  input_param { shape { dim: 1 dim: 3 dim: 8 dim: 8 } } }\n'
                'layer { name: "scale" type: "Scale" bottom: "data" top: "data" scale_param { bias_term: true } }\n'
                'layer { name: "lrn" type: "LRN" bottom: "data" top: "n" lrn_param { local_size: 3 alpha: 0.5 } }\n'
                'layer { name: "prob" type: "Softmax" bottom: "n" top: "prob" }\n')
    scale = np.array([0.5, -1.25, 2.0], "<f4")
    bias = np.array([0.25, 1.0, -0.5], "<f4")

    def blob(data):
        return field(7, field(7, field(1, varint(data.size))) + field(5, data.tobytes()))

    layers = field(100, field(1, b"scale") + field(2, b"Scale") + blob(scale) + blob(bias))
    layers += b"".join(field(100, field(1, name) + field(2, kind)) for name, kind in ((b"lrn", b"LRN"),
                                                                                    (b"prob", b"Softmax")))
    with open(os.path.join(out, "norm.caffemodel"), "wb") as f:
        f.write(field(1, b"norm") + layers)
    s = x.astype(np.float64) * scale.reshape(1, 3, 1, 1) + bias.reshape(1, 3, 1, 1)
    n = np.zeros_like(s)
    for c in range(3):
        lo, hi = max(0, c - 1), min(2, c + 1)
        n[:, c] = s[:, c] * (1.0 + 0.5 / 3 * (s[:, lo:hi + 1] ** 2).sum(axis=1)) ** -0.75
    e = np.exp(n - n.max(axis=1, keepdims=True))
    save_raw(os.path.join(out, "norm_output.bin"), e / e.sum(axis=1, keepdims=True))


def dft(out, rng):
    x = rng.standard_normal((2, 45, 2)).astype(np.float32)
    node = helper.make_node("DFT", ["x"], ["y"], name="dft", axis=1)
    graph = helper.make_graph([node], "dft", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, x.shape)])
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 17)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "dft.onnx"))
    save_raw(os.path.join(out, "dft_input.bin"), x)
    y = np.fft.fft(x[..., 0].astype(np.float64) + 1j * x[..., 1], axis=1)
    save_raw(os.path.join(out, "dft_output.bin"), np.stack([y.real, y.imag], axis=-1))


def products(out, rng, name="products", rows=4):
    x = rng.standard_normal((rows, 300)).astype(np.float32)
    w1 = rng.standard_normal((300, 40)).astype(np.float32)
    w2 = rng.standard_normal((24, 40)).astype(np.float32)
    b = rng.standard_normal(24).astype(np.float32)
    nodes = [helper.make_node("MatMul", ["x", "w1"], ["h"], name="matmul"),
             helper.make_node("Relu", ["h"], ["r"], name="relu"),
             helper.make_node("Gemm", ["r", "w2", "b"], ["y"], name="gemm", transB=1)]
    inits = [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(w2, "w2"), numpy_helper.from_array(b, "b")]
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, (rows, 24))], inits)
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))
    h = np.maximum(x.astype(np.float64) @ w1, 0.0)
    save_raw(os.path.join(out, name + "_input.bin"), x)
    save_raw(os.path.join(out, name + "_output.bin"), h @ w2.T.astype(np.float64) + b)
    save_raw(os.path.join(out, name + "_w1.bin"), w1)
    save_raw(os.path.join(out, name + "_w2.bin"), w2)


def strided(out, rng):
    x = rng.standard_normal((1, 3, 9, 9)).astype(np.float32)
    w = rng.standard_normal((16, 3, 3, 3)).astype(np.float32)
    b = rng.standard_normal(16).astype(np.float32)
    node = helper.make_node("Conv", ["x", "w", "b"], ["y"], name="conv", kernel_shape=[3, 3], strides=[2, 2],
                            pads=[1, 1, 1, 1])
    graph = helper.make_graph([node], "strided", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, (1, 16, 5, 5))],
                              [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "strided.onnx"))
    padded = np.pad(x[0].astype(np.float64), ((0, 0), (1, 1), (1, 1)))
    y = np.empty((16, 5, 5))
    for i in range(5):
        for j in range(5):
            patch = padded[:, 2 * i:2 * i + 3, 2 * j:2 * j + 3]
            y[:, i, j] = np.tensordot(w.astype(np.float64), patch, axes=3) + b
    save_raw(os.path.join(out, "strided_input.bin"), x)
    save_raw(os.path.join(out, "strided_output.bin"), y)
    save_raw(os.path.join(out, "strided_w.bin"), w)


def pointwise(out, rng, name="pointwise", plane=(9, 9)):
    # Two input-channel blocks and output channels past a multiple of 4.
    x = rng.standard_normal((2, 300) + plane).astype(np.float32)
    w = rng.standard_normal((13, 300, 1, 1)).astype(np.float32)
    b = rng.standard_normal(13).astype(np.float32)
    node = helper.make_node("Conv", ["x", "w", "b"], ["y"], name="conv", kernel_shape=[1, 1])
    graph = helper.make_graph([node], name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, (2, 13) + plane)],
                              [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))
    y = np.einsum("oc,nchw->nohw", w[:, :, 0, 0].astype(np.float64), x.astype(np.float64)) + b.reshape(1, 13, 1, 1)
    save_raw(os.path.join(out, name + "_input.bin"), x)
    save_raw(os.path.join(out, name + "_output.bin"), y)
    save_raw(os.path.join(out, name + "_w.bin"), w)


def winograd(out, rng):
    # Output channels past one register tile; a -0.0 at a corner and at an
    # inner position of a kernel.
    x = rng.standard_normal((1, 5, 9, 9)).astype(np.float32)
    w = rng.standard_normal((14, 5, 3, 3)).astype(np.float32)
    w[3, 2, 0, 2] = w[13, 4, 1, 1] = -0.0
    b = rng.standard_normal(14).astype(np.float32)
    node = helper.make_node("Conv", ["x", "w", "b"], ["y"], name="conv", kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    graph = helper.make_graph([node], "winograd", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, (1, 14, 9, 9))],
                              [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, producer_name="tovra-tests", opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "winograd.onnx"))
    padded = np.pad(x[0].astype(np.float64), ((0, 0), (1, 1), (1, 1)))
    y = np.empty((14, 9, 9))
    for i in range(9):
        for j in range(9):
            y[:, i, j] = np.tensordot(w.astype(np.float64), padded[:, i:i + 3, j:j + 3], axes=3) + b
    save_raw(os.path.join(out, "winograd_input.bin"), x)
    save_raw(os.path.join(out, "winograd_output.bin"), y)
    save_raw(os.path.join(out, "winograd_w.bin"), w)


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(11)
    x = (rng.standard_normal(SHAPE) * 3).astype(np.float32)
    save_raw(os.path.join(out, "input.bin"), x)
    chain(out, x)
    # A model text that gives the first file a name with a space in it, as a
    # digest word below 0x10000000 does.
    doc = next("frozen %d" % k for k in range(1000)
               if " " in cache_name(frozen(out, x, "a", [0.5, -1.5, 2.0], "frozen %d" % k)))
    a = frozen(out, x, "a", [0.5, -1.5, 2.0], doc)
    b = frozen(out, x, "b", [0.25, 4.0, -3.0], doc)
    assert a[:1 << 20] == b[:1 << 20] and a != b
    caffe(out, x)
    caffe_norm(out, x)
    bad_slope(out)
    dft(out, rng)
    products(out, rng)
    strided(out, rng)
    pointwise(out, rng)
    winograd(out, rng)
    pointwise(out, rng, "pointwise_small", (5, 7))
    products(out, rng, "products_row", 1)
