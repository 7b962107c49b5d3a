"""Writes Caffe networks as prototxt with a caffemodel (the layers, and the
weight blobs where a layer has them), the values to feed, and the outputs
of OpenCV's dnn module on the same network:

- SSD heads (Input layers, PriorBox layers, a Concat of the priors and
  DetectionOutput), checked "rows": they keep to what both sides define
  alike (integer box sizes, clip set in every PriorBox, as OpenCV's default
  differs, one image and a keep_top_k above the count of detections), so
  the rows are compared as sets;
- BatchNorm with stored statistics and InnerProduct, checked "values".

cases.txt has the format of make_pooling_models.py, with the prototxt and
caffemodel of each case beside it; inputs are fed by graph input index in
the order of the Input layers."""
import os
import sys

import cv2
import numpy as np

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261219)
blocks = []


def varint(v):
    b = bytearray()
    while True:
        c = v & 0x7F
        v >>= 7
        if v:
            b.append(c | 0x80)
        else:
            b.append(c)
            return bytes(b)


def field(number, payload):
    return varint((number << 3) | 2) + varint(len(payload)) + payload


def floats(a):
    return np.asarray(a, "<f4").tobytes()


def blob(a):
    """A BlobProto: its shape (packed dims) and packed float data."""
    a = np.asarray(a, np.float32)
    return field(7, field(1, b"".join(varint(d) for d in a.shape))) + field(5, floats(a.reshape(-1)))


def tensor_line(kind, index, a):
    a = np.asarray(a)
    dims = " ".join(str(d) for d in a.shape)
    flat = a.astype(np.float64).reshape(-1)
    return "%s %d %d %s %d %s" % (kind, index, a.ndim, dims, flat.size, " ".join("%.9g" % v for v in flat))


def input_layer(name, dims):
    return 'layer { name: "%s" type: "Input" top: "%s" input_param { shape { %s } } }\n' % (
        name, name, " ".join("dim: %d" % d for d in dims))


def prior_box(name, feature, params):
    return 'layer { name: "%s" type: "PriorBox" bottom: "%s" bottom: "data" top: "%s" prior_box_param { %s } }\n' % (
        name, feature, name, params)


def count_priors(min_sizes, max_sizes, ratios, flip):
    used = [1.0]
    for r in ratios:
        if any(abs(r - e) < 1e-6 for e in used):
            continue
        used.append(r)
        if flip:
            used.append(1.0 / r)
    return len(used) * len(min_sizes) + len(max_sizes)


def head(name, image, features, detection, classes, share_location):
    """features: (feature dims, min sizes, max sizes, ratios, flip, extra
    prior_box_param text)."""
    text = 'name: "%s"\n' % name
    layers = []
    inputs = [("data", image)]
    for k, f in enumerate(features):
        inputs.append(("f%d" % k, f[0]))
    priors = sum(f[0][2] * f[0][3] * count_priors(f[1], f[2], f[3], f[4]) for f in features)
    location_classes = 1 if share_location else classes
    inputs.append(("loc", (1, priors * location_classes * 4)))
    inputs.append(("conf", (1, priors * classes)))
    for n, dims in inputs:
        text += input_layer(n, dims)
        layers.append((n, "Input"))
    tops = []
    for k, (dims, mins, maxs, ratios, flip, extra) in enumerate(features):
        params = " ".join(["min_size: %d" % v for v in mins] + ["max_size: %d" % v for v in maxs] +
                          ["aspect_ratio: %g" % v for v in ratios] +
                          ["flip: %s" % ("true" if flip else "false"), extra])
        text += prior_box("p%d" % k, "f%d" % k, params)
        layers.append(("p%d" % k, "PriorBox"))
        tops.append("p%d" % k)
    text += 'layer { name: "priors" type: "Concat" %s top: "priors" concat_param { axis: 2 } }\n' % (
        " ".join('bottom: "%s"' % t for t in tops))
    layers.append(("priors", "Concat"))
    text += ('layer { name: "det" type: "DetectionOutput" bottom: "loc" bottom: "conf" bottom: "priors" top: "det" '
             'detection_output_param { num_classes: %d share_location: %s code_type: CENTER_SIZE %s } }\n' % (
                 classes, "true" if share_location else "false", detection))
    layers.append(("det", "DetectionOutput"))
    path = os.path.join(out, name + ".prototxt")
    with open(path, "w") as f:
        f.write(text)
    with open(os.path.join(out, name + ".caffemodel"), "wb") as f:
        f.write(field(1, name.encode()) + b"".join(
            field(100, field(1, n.encode()) + field(2, t.encode())) for n, t in layers))

    values = []
    for n, dims in inputs:
        if n == "loc":
            v = (rng.standard_normal(dims) * 0.5).astype(np.float32)
        elif n == "conf":
            # Distinct scores, so that the suppression order has no ties.
            v = rng.permutation(np.prod(dims)).reshape(dims).astype(np.float32) / np.float32(np.prod(dims))
        else:
            v = rng.uniform(-1, 1, dims).astype(np.float32)
        values.append(v)
    net = cv2.dnn.readNetFromCaffe(path)
    for (n, _), v in zip(inputs, values):
        net.setInput(v, n)
    rows = net.forward("det").reshape(-1, 7)
    # The rows past the detections are zero.
    rows = rows[rows[:, 2] > 0]
    assert len(rows) > 10, (name, len(rows))
    lines = ["case %s 1 rows 1e-5" % name, "run"]
    lines += [tensor_line("in", i, v) for i, v in enumerate(values)]
    lines.append(tensor_line("out", 0, rows.reshape(1, 1, -1, 7)))
    blocks.append("\n".join(lines))


# Two feature maps of a 48 x 64 image, shared locations, background 0.
head("ssd_shared", (1, 3, 48, 64),
     [((1, 2, 6, 8), [8], [16], [2.0], True, "variance: 0.1 variance: 0.1 variance: 0.2 variance: 0.2 clip: false"),
      ((1, 2, 3, 4), [20], [36], [2.0, 3.0], True,
       "variance: 0.1 variance: 0.1 variance: 0.2 variance: 0.2 offset: 0.5 clip: false")],
     "background_label_id: 0 confidence_threshold: 0.3 keep_top_k: 1000 "
     "nms_param { nms_threshold: 0.45 top_k: 100 }", 4, True)
# Locations per class, a set step, clipped priors, a single variance.
head("ssd_per_class", (1, 3, 40, 40),
     [((1, 1, 5, 5), [10, 16], [14, 24], [2.0], False, "variance: 0.15 clip: true step: 8"),
      ((1, 1, 2, 2), [24], [32], [3.0], True, "variance: 0.15 clip: true")],
     "background_label_id: 1 confidence_threshold: 0.2 keep_top_k: 1000 "
     "nms_param { nms_threshold: 0.3 top_k: 60 }", 3, False)



def weighted(name, shape, layer_text, layer_type, blobs, tol):
    """One Input "x" and one layer "y" carrying the blobs."""
    text = 'name: "%s"\n' % name + input_layer("x", shape)
    text += 'layer { name: "y" type: "%s" bottom: "x" top: "y" %s }\n' % (layer_type, layer_text)
    path = os.path.join(out, name + ".prototxt")
    with open(path, "w") as f:
        f.write(text)
    model = field(1, name.encode()) + field(100, field(1, b"x") + field(2, b"Input"))
    model += field(100, field(1, b"y") + field(2, layer_type.encode()) + b"".join(field(7, blob(b)) for b in blobs))
    with open(os.path.join(out, name + ".caffemodel"), "wb") as f:
        f.write(model)
    x = rng.standard_normal(shape).astype(np.float32)
    net = cv2.dnn.readNetFromCaffe(path, os.path.join(out, name + ".caffemodel"))
    net.setInput(x, "x")
    y = net.forward("y")
    blocks.append("\n".join(["case %s 1 values %g" % (name, tol), "run", tensor_line("in", 0, x),
                             tensor_line("out", 0, y)]))


C = 5
mean, var = rng.standard_normal(C), rng.uniform(0.5, 2.0, C)
weighted("batchnorm", (2, C, 4, 3), "batch_norm_param { eps: 0.001 }", "BatchNorm",
         [mean * 0.8, var * 0.8, [0.8]], 1e-5)
weighted("innerproduct", (3, 4, 2, 3), "inner_product_param { num_output: 6 }", "InnerProduct",
         [rng.standard_normal((6, 24)), rng.standard_normal(6)], 1e-5)
weighted("innerproduct_no_bias", (2, 10), "inner_product_param { num_output: 3 bias_term: false }",
         "InnerProduct", [rng.standard_normal((3, 10))], 1e-5)

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(blocks) + "\n")
