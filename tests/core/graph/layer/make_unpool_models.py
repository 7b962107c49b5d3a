"""Writes one-node ONNX models of MaxUnpool with the inputs to feed and
torch's max_unpool outputs (or a numpy scatter), or the refusal to meet; the
format of cases.txt is that of make_pooling_models.py."""
import os
import sys

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261221)
blocks = []
NAMES = set()
F32, I64 = TensorProto.FLOAT, TensorProto.INT64


def tensor_line(kind, index, a):
    a = np.asarray(a)
    dims = " ".join(str(d) for d in a.shape)
    flat = a.astype(np.float64).reshape(-1)
    return "%s %d %d %s %d %s" % (kind, index, a.ndim, dims, flat.size, " ".join("%.9g" % v for v in flat))


def case(name, inputs, expects, attrs, opset=11, threads=1, error=None, pool=None):
    """inputs: (name, type, value, constant); pool: MaxPool attributes of a
    node that makes the values and indices from input "x" first."""
    assert name not in NAMES, name
    NAMES.add(name)
    graph_inputs, inits, node_inputs, fed = [], [], [], []
    for iname, itype, value, constant in inputs:
        node_inputs.append(iname)
        value = np.asarray(value, dtype=np.float32 if itype == F32 else np.int64)
        if constant:
            inits.append(numpy_helper.from_array(value, iname))
        else:
            graph_inputs.append(helper.make_tensor_value_info(iname, itype, list(value.shape)))
            fed.append(value)
    nodes = [helper.make_node("MaxUnpool", node_inputs, ["y"], name="n", **attrs)]
    if pool is not None:
        nodes.insert(0, helper.make_node("MaxPool", ["x"], ["v", "i"], name="p", **pool))
        nodes[1].input[:1] = ["v", "i"]
    graph = helper.make_graph(nodes, name, graph_inputs, [helper.make_tensor_value_info("y", F32, None)],
                              initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))
    lines = ["case %s %d %s 0" % (name, threads, "error" if error else "values")]
    if error:
        lines.append("error %d %s" % error)
    lines.append("run")
    for i, v in enumerate(fed):
        lines.append(tensor_line("in", i, v))
    for i, v in enumerate(expects):
        lines.append(tensor_line("exact", i, v))
    lines.append("end")
    blocks.append("\n".join(lines))


def pooled(shape, k, s, p):
    x = torch.from_numpy(rng.standard_normal(shape).astype(np.float32))
    v, idx = torch.nn.functional.max_pool2d(x, k, s, p, return_indices=True)
    plane = shape[2] * shape[3]
    base = (np.arange(shape[0])[:, None] * shape[1] + np.arange(shape[1])[None, :]) * plane
    return v, idx, idx.numpy() + base[:, :, None, None]


# MaxPool with indices, then MaxUnpool, without and with output_shape, against torch.
for tag, shape, k, s, p in (("k2s2", [2, 3, 8, 6], 2, 2, 0), ("k3s2p1", [1, 4, 9, 7], 3, 2, 1)):
    v, idx, flat = pooled(shape, k, s, p)
    attrs = {"kernel_shape": [k, k], "strides": [s, s], "pads": [p] * 4}
    for threads in (1, 3, 8):
        want = torch.nn.functional.max_unpool2d(v, idx, k, s, p, output_size=shape[2:]).numpy()
        case("unpool_%s_output_shape_t%d" % (tag, threads),
             [("x", F32, v.numpy(), False), ("i", I64, flat, False), ("s", I64, shape, True)], [want], attrs,
             threads=threads)
    formula = [(v.shape[2 + a] - 1) * s + k - 2 * p for a in range(2)]
    small = list(shape[:2]) + formula
    v2, idx2, flat2 = pooled(small, k, s, p)
    want = torch.nn.functional.max_unpool2d(v2, idx2, k, s, p).numpy()
    case("unpool_%s_formula" % tag, [("x", F32, v2.numpy(), False), ("i", I64, flat2, False)], [want], attrs)

# The same through a MaxPool node with indices in front of the MaxUnpool node,
# with and without output_shape.
for tag, shape, k, s, p in (("k2s2", [2, 3, 8, 6], 2, 2, 0), ("k3s2p1", [1, 4, 9, 7], 3, 2, 1)):
    x = torch.from_numpy(rng.standard_normal(shape).astype(np.float32))
    v, idx = torch.nn.functional.max_pool2d(x, k, s, p, return_indices=True)
    attrs = {"kernel_shape": [k, k], "strides": [s, s], "pads": [p] * 4}
    want = torch.nn.functional.max_unpool2d(v, idx, k, s, p, output_size=shape[2:]).numpy()
    case("pool_then_unpool_%s_output_shape" % tag, [("x", F32, x.numpy(), False), ("s", I64, shape, True)], [want],
         attrs, pool=attrs)
    case("pool_then_unpool_%s" % tag, [("x", F32, x.numpy(), False)], [want], attrs, pool=attrs)

# The shape examples: 2 x 2 -> 4 x 4; 3 with kernel 2 -> 4; pads [1, 1], kernel 3, stride 2 on 2 -> 3.
x = np.array([[[[5, 6], [7, 8]]]], np.float32)
i = np.array([[[[0, 3], [9, 15]]]])
y = np.zeros(16, np.float32)
y[[0, 3, 9, 15]] = [5, 6, 7, 8]
case("unpool_2x2_to_4x4", [("x", F32, x, False), ("i", I64, i, False)], [y.reshape(1, 1, 4, 4)],
     {"kernel_shape": [2, 2], "strides": [2, 2]})
case("unpool_3_k2_to_4", [("x", F32, np.array([[[1, 2, 3]]], np.float32), False),
                          ("i", I64, np.array([[[0, 2, 3]]]), False)],
     [np.array([[[1, 0, 2, 3]]], np.float32)], {"kernel_shape": [2]})
case("unpool_pads_to_3", [("x", F32, np.array([[[4, 9]]], np.float32), False),
                          ("i", I64, np.array([[[2, 0]]]), False)],
     [np.array([[[9, 0, 4]]], np.float32)], {"kernel_shape": [3], "strides": [2], "pads": [1, 1]})
# Indices naming another plane: the later value stays, at every thread count.
x = np.arange(1, 33, dtype=np.float32).reshape(1, 8, 2, 2)
i = (np.arange(32) % 5).reshape(1, 8, 2, 2)
y = np.zeros(8 * 16, np.float32)
for j in range(32):
    y[i.reshape(-1)[j]] = x.reshape(-1)[j]
for threads in (1, 8):
    case("unpool_other_planes_t%d" % threads, [("x", F32, x, False), ("i", I64, i, False)],
         [y.reshape(1, 8, 4, 4)], {"kernel_shape": [2, 2], "strides": [2, 2]}, threads=threads)

# Refusals, hostile indices and shapes included.
x = np.ones([1, 2, 2, 2], np.float32)
ok = np.array([[[[0, 1], [2, 3]], [[16, 17], [18, 19]]]])
A = {"kernel_shape": [2, 2], "strides": [2, 2]}
E = -10
refusals = [
    ("opset_8", [("x", F32, x, False), ("i", I64, ok, False)], A, 8, "Supported opset is 9-19"),
    ("opset_20", [("x", F32, x, False), ("i", I64, ok, False)], A, 20, "Supported opset is 9-19"),
    ("unknown_attribute", [("x", F32, x, False), ("i", I64, ok, False)], dict(A, dilations=[1, 1]), 11,
     "Unknown attribute 'dilations' is found."),
    ("no_kernel", [("x", F32, x, False), ("i", I64, ok, False)], {"strides": [2, 2]}, 11,
     "Required attribute (name=kernel_shape) is not provided."),
    ("strides_length", [("x", F32, x, False), ("i", I64, ok, False)], {"kernel_shape": [2, 2], "strides": [2]}, 11,
     "Invalid strides parameter (strides.size=1 != kernel_shape.size=2)"),
    ("pads_length", [("x", F32, x, False), ("i", I64, ok, False)], {"kernel_shape": [2, 2], "pads": [0, 0]}, 11,
     "Invalid pads parameter (pads.size=2 != (kernel_shape.size*2)=4)"),
    ("index_type", [("x", F32, x, False), ("i", F32, ok, False)], A, 11,
     "Unexpected input[1] datatype. Expected is int64 but actual is float32 ."),
    ("shape_mismatch", [("x", F32, x, False), ("i", I64, ok.reshape(1, 2, 1, 4), False)], A, 11,
     "Shape mismatch between input[0].shape=(1,2,2,2) (stride:(8,4,2,1)) and input[1].shape=(1,2,1,4) "
     "(stride:(8,4,4,1)) ."),
    ("rank", [("x", F32, x.reshape(1, 2, 2, 2, 1), False), ("i", I64, ok.reshape(1, 2, 2, 2, 1), False)], A, 11,
     "Unexpected input shape. input[0] dim=5 isn't match kernel shape dim=2 + 2."),
    ("output_shape_length", [("x", F32, x, False), ("i", I64, ok, False), ("s", I64, [1, 2, 4], True)], A, 11,
     "Unexpected input[2] shape. input[2] shape=(3) (stride:(1)), expected=(4) (stride:(1))"),
    ("index_past_end", [("x", F32, x, False), ("i", I64, ok.reshape(-1).tolist()[:7] + [32 + 5], False)], A, 11,
     None),
    ("output_shape_other_n", [("x", F32, x, False), ("i", I64, ok, False), ("s", I64, [2, 2, 4, 4], True)], A, 11,
     "output_shape must keep the batch and channel sizes of input[0]."),
    ("output_shape_negative", [("x", F32, x, False), ("i", I64, ok, False), ("s", I64, [1, 2, -4, 4], True)], A, 11,
     "output_shape[2] is out of range."),
    ("formula_below_1", [("x", F32, np.ones([1, 1, 1], np.float32), False), ("i", I64, [[[0]]], False)],
     {"kernel_shape": [1], "pads": [1, 1]}, 11, "Output extent -1 of spatial axis 0 is out of range."),
]
for tag, ins, attrs, opset, text in refusals:
    if tag == "index_past_end":
        ins = [("x", F32, x, False), ("i", I64, np.array(ins[1][2]).reshape(1, 2, 2, 2), False)]
        text = "Index 37 is outside the output of 32 elements."
    case("refuse_" + tag, ins, [], attrs, opset=opset, error=(E, text))

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(blocks) + "\n")
