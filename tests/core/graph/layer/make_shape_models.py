"""Writes one-node ONNX models of the shape and data-movement operators with
the inputs to feed and the outputs numpy gives, or the status and detail
text the model must be refused with.

Into the folder given as the only argument: <case>.onnx per case and
cases.txt, a list of blocks:
  case <name> <threads> <check>    check: values, alias (output shares the
                                   input's buffer) or error
  error <status> <detail>          (error cases; the detail runs to the end
                                   of the line, trailing blanks included)
  run                              starts one inference
  in <index> <rank> <dims...> <count> <values...>
  out <index> <rank> <dims...> <count> <values...>
  end
A rank-0 entry with count 0 is the empty shape, with count 1 a scalar.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261219)
blocks = []
NAMES = set()

I64 = TensorProto.INT64
I32 = TensorProto.INT32
F32 = TensorProto.FLOAT
BOOL = TensorProto.BOOL
BIG = 2**63 - 1


def arr(values, dtype=np.float32):
    return np.array(values, dtype=dtype)


EMPTY = "empty"  # the empty shape: rank 0 without an element


def tensor_line(kind, index, a):
    if isinstance(a, str) and a == EMPTY:
        return "%s %d 0 0" % (kind, index)
    a = np.asarray(a)
    dims = " ".join(str(d) for d in a.shape)
    flat = a.astype(np.float32).reshape(-1)
    vals = " ".join("%.9g" % v for v in flat)
    return "%s %d %d %s %d %s" % (kind, index, a.ndim, dims, flat.size, vals)


def case(name, op, opset, inputs, outputs, attrs=None, runs=None, threads=1, check="values", error=None,
         n_outputs=None, output_types=None):
    """inputs: list of (name, onnx type, array or shape, constant?) — constant
    inputs become initializers, the others graph inputs fed at each run
    (array: its values for the single run). runs: list of ([arrays of the fed
    inputs], [expected outputs]); outputs: the expected outputs of the single
    run when runs is None."""
    assert name not in NAMES, name
    NAMES.add(name)
    graph_inputs, inits, node_inputs, fed = [], [], [], []
    for entry in inputs:
        if entry is None:
            node_inputs.append("")
            continue
        iname, itype, value, constant = entry
        node_inputs.append(iname)
        np_type = {F32: np.float32, I64: np.int64, I32: np.int32, BOOL: np.bool_}[itype]
        if constant:
            inits.append(numpy_helper.from_array(np.asarray(value).astype(np_type), iname))
        else:
            shape = list(np.asarray(value).shape) if not isinstance(value, tuple) else list(value)
            graph_inputs.append(helper.make_tensor_value_info(iname, itype, shape))
            fed.append(value)
    count = n_outputs if n_outputs is not None else max(1, len(outputs))
    out_names = ["y%d" % i for i in range(count)]
    node = helper.make_node(op, node_inputs, out_names, name="n", **(attrs or {}))
    types = output_types or [F32] * count
    graph_outputs = [helper.make_tensor_value_info(o, t, None) for o, t in zip(out_names, types)]
    graph = helper.make_graph([node], name, graph_inputs, graph_outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))
    if error is not None:
        check = "error"
    lines = ["case %s %d %s" % (name, threads, check)]
    if error is not None:
        lines.append("error %d %s" % error)
    if runs is None:
        runs = [([v for v in fed if not isinstance(v, tuple)], outputs)]
    for feeds, expects in runs:
        lines.append("run")
        for i, v in enumerate(feeds):
            lines.append(tensor_line("in", i, v))
        for i, v in enumerate(expects):
            lines.append(tensor_line("out", i, v))
    lines.append("end")
    blocks.append("\n".join(lines))


def data(shape):
    return np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape) + 1


def X(a, name="x"):
    return (name, F32, a, False)


def C(name, values, t=I64):
    return (name, t, np.asarray(values), True)


# ---- Reshape, Flatten, Squeeze, Unsqueeze
x = data([2, 3, 4])
for tag, target in [("zero_neg", [0, -1]), ("neg", [-1]), ("zero_mid", [4, 0, -1]), ("neg2", [-2, 6])]:
    want = x.reshape([2 if t == 0 and i == 0 else 3 if t == 0 and i == 1 else t for i, t in enumerate(target)]
                     if tag != "neg2" else [4, 6])
    case("reshape_" + tag, "Reshape", 13, [X(x), C("s", target)], [want], check="alias")
case("reshape_two_negative", "Reshape", 13, [X(x), C("s", [-1, -1])], [], error=(-4, "Multiple negative shape element."))
case("reshape_zero_past_rank", "Reshape", 13, [X(x), C("s", [0, 0, 0, 0])], [],
     error=(-4, "Index of 0 is equal to or greater than rank of input shape."))
case("reshape_size_mismatch", "Reshape", 13, [X(data([2, 3])), C("s", [3, 0])], [],
     error=(-10, "The input size doesn't match the output size (input_shape=(2,3) (stride:(3,1)), "
                 "output_shape=(3,3) (stride:(3,1)))."))
case("reshape_empty_list_scalar", "Reshape", 13, [X(arr([7.0])), C("s", np.zeros([0], np.int64))],
     [np.float32(7.0)])
case("reshape_empty_input", "Reshape", 13, [X(np.zeros([0, 3], np.float32)), C("s", [-1, 3])],
     [np.zeros([0, 3], np.float32)])
case("reshape_allowzero", "Reshape", 14, [X(np.zeros([0, 3], np.float32)), C("s", [3, 0])],
     [np.zeros([3, 0], np.float32)], attrs={"allowzero": 1})
case("reshape_without_allowzero", "Reshape", 14, [X(np.zeros([0, 3], np.float32)), C("s", [3, 0])], [],
     error=(-10, "The input size doesn't match the output size (input_shape=(0,3) (stride:(3,1)), "
                 "output_shape=(3,3) (stride:(3,1)))."))
case("reshape_opset1_attribute", "Reshape", 4, [X(x)], [x.reshape(6, 4)], attrs={"shape": [6, -1]}, check="alias")
case("reshape_shape_type", "Reshape", 13, [X(x), C("s", [24], I32)], [],
     error=(-10, "Unexpected input[1] datatype. Expected is int64 but actual is int32 ."))
case("reshape_opset20", "Reshape", 20, [X(x), C("s", [24])], [], error=(-10, "Supported opset is 1-19"))
case("reshape_unknown_attribute", "Reshape", 13, [X(x), C("s", [24])], [], attrs={"shape": [24]},
     error=(-10, "Unknown attribute 'shape' is found."))
# A shape computed per run (a graph input) is read again at every run.
case("reshape_shape_per_run", "Reshape", 13, [X(x), ("s", I64, (2,), False)], [],
     runs=[([x, arr([2, 12])], [x.reshape(2, 12)]), ([x, arr([6, 4])], [x.reshape(6, 4)])])
for a in (0, 3, -1):
    case("flatten_axis_%d" % a if a >= 0 else "flatten_axis_m1", "Flatten", 13, [X(x)],
         [x.reshape(int(np.prod(x.shape[:a])), -1)], attrs={"axis": a}, check="alias")
case("flatten_axis_4", "Flatten", 13, [X(x)], [], attrs={"axis": 4}, error=(-10, "axis 4 is not in range(-3..3)."))
case("flatten_one_element", "Flatten", 13, [X(arr([[5.0]]))], [arr([[5.0]])])
s = data([1, 3, 1, 2])
case("squeeze_all", "Squeeze", 11, [X(s)], [s.reshape(3, 2)], check="alias")
case("squeeze_axis_m2", "Squeeze", 11, [X(s)], [s.reshape(1, 3, 2)], attrs={"axes": [-2]})
case("squeeze_input_axes", "Squeeze", 13, [X(s), C("a", [0, 2])], [s.reshape(3, 2)])
case("squeeze_size3_axis", "Squeeze", 11, [X(s)], [], attrs={"axes": [1]},
     error=(-10, "Cannot squeeze axis 1 of size 3."))
case("squeeze_axis_4", "Squeeze", 11, [X(s)], [], attrs={"axes": [4]}, error=(-10, "axis 4 is not in range(-4..3)."))
case("squeeze_to_scalar", "Squeeze", 13, [X(arr([[4.5]]))], [np.float32(4.5)])
u = data([3, 4])
case("unsqueeze_0_3", "Unsqueeze", 11, [X(u)], [u.reshape(1, 3, 4, 1)], attrs={"axes": [0, 3]}, check="alias")
case("unsqueeze_m1", "Unsqueeze", 13, [X(u), C("a", [-1])], [u.reshape(3, 4, 1)])
case("unsqueeze_axis_3", "Unsqueeze", 11, [X(u)], [], attrs={"axes": [3]},
     error=(-10, "axis 3 is not in range(-3..2)."))
case("unsqueeze_duplicate", "Unsqueeze", 13, [X(u), C("a", [1, 1])], [], error=(-10, "Duplicate axis 1 in axes."))
case("unsqueeze_one_input", "Unsqueeze", 13, [X(u)], [],
     error=(-7, "Blob lock failed/out of index."))

# ---- Transpose
for rank in range(2, 7):
    for k in range(2):
        shape = list(rng.integers(1, 5, rank))
        perm = list(rng.permutation(rank))
        t = rng.standard_normal(shape).astype(np.float32)
        for threads in (1, 8):
            case("transpose_r%d_%d_t%d" % (rank, k, threads), "Transpose", 13, [X(t)], [t.transpose(perm)],
                 attrs={"perm": [int(p) for p in perm]}, threads=threads)
big = rng.standard_normal([3, 37, 41]).astype(np.float32)
for threads in (1, 8):
    case("transpose_large_t%d" % threads, "Transpose", 13, [X(big)], [big.transpose(2, 0, 1)],
         attrs={"perm": [2, 0, 1]}, threads=threads)
    case("transpose_rows_t%d" % threads, "Transpose", 13, [X(big)], [big.transpose(1, 0, 2)],
         attrs={"perm": [1, 0, 2]}, threads=threads)
ones = data([1, 3, 1, 4])
case("transpose_size1_only", "Transpose", 13, [X(ones)], [ones.transpose(2, 1, 0, 3)], attrs={"perm": [2, 1, 0, 3]},
     check="alias")
case("transpose_default", "Transpose", 13, [X(x)], [x.transpose()])
case("transpose_identity", "Transpose", 13, [X(x)], [x], attrs={"perm": [0, 1, 2]}, check="alias")
case("transpose_short_perm", "Transpose", 13, [X(x)], [], attrs={"perm": [1, 0]},
     error=(-128, "Transpose requires same shape/order rank."))
case("transpose_rank1", "Transpose", 13, [X(arr([1, 2, 3]))], [], error=(-10, "Dimension of input must be 2 or more."))
case("transpose_empty", "Transpose", 13, [X(np.zeros([0, 3], np.float32))], [np.zeros([3, 0], np.float32)],
     attrs={"perm": [1, 0]})
case("transpose_perm_past_rank", "Transpose", 13, [X(u)], [], attrs={"perm": [0, 5]},
     error=(-10, "Invalid permutation entry 5 for rank 2."))
case("transpose_perm_repeated", "Transpose", 13, [X(u)], [], attrs={"perm": [0, 0]},
     error=(-10, "Invalid permutation entry 0 for rank 2."))
case("transpose_no_input", "Transpose", 13, [None], [], error=(-10, "Expected 1 input blob, but 0 blobs specified."))

# ---- Slice
d25 = np.arange(10, dtype=np.float32).reshape(2, 5)
d5 = np.arange(5, dtype=np.float32)


def slice_case(name, d, starts, ends, axes=None, steps=None, want=None, opset=13, t=I64, **kw):
    ins = [X(d), C("st", starts, t), C("en", ends, t)]
    if axes is not None or steps is not None:
        ins.append(C("ax", axes, t) if axes is not None else None)
    if steps is not None:
        ins.append(C("sp", steps, t))
    case(name, "Slice", opset, ins, [want] if want is not None else [], **kw)


slice_case("slice_axis1", d25, [1], [4], axes=[1], want=d25[:, 1:4])
slice_case("slice_reverse_all", d5, [-1], [-2**63], steps=[-1], want=d5[::-1])
slice_case("slice_step2", d5, [0], [5], steps=[2], want=d5[0:5:2])
slice_case("slice_neg_step2", d5, [4], [-6], steps=[-2], want=d5[4::-2])
slice_case("slice_whole", data([2, 3]), [0, 0], [BIG, BIG], want=data([2, 3]), check="alias")
slice_case("slice_past_end", d5, [10], [20], want=d5[10:20])
slice_case("slice_int32", d25, [1], [4], axes=[1], t=I32, want=d25[:, 1:4])
case("slice_attr_last_axis", "Slice", 9, [X(x)], [x[:, :, 1:3]], attrs={"axes": [-1], "starts": [1], "ends": [3]})
case("slice_attr_past_end", "Slice", 9, [X(d5)], [d5[10:20]], attrs={"starts": [10], "ends": [20]})
case("slice_attr_end_max", "Slice", 9, [X(d5)], [d5[1:]], attrs={"starts": [1], "ends": [BIG]})
case("slice_attr_axis_3", "Slice", 9, [X(x)], [], attrs={"axes": [3], "starts": [0], "ends": [1]},
     error=(-10, "axis 3 is not in range(-3..2)."))
case("slice_attr_over_rank", "Slice", 9, [X(x)], [], attrs={"starts": [0] * 4, "ends": [1] * 4},
     error=(-10, "Unacceptable attribute. [ elements count of starts is overinput rank ] "))
case("slice_attr_counts", "Slice", 9, [X(x)], [], attrs={"starts": [0] * 3, "ends": [1] * 2},
     error=(-10, "Unacceptable attribute. [ elements count of starts/ends ]"))
case("slice_attr_axes_count", "Slice", 9, [X(x)], [], attrs={"axes": [0], "starts": [0] * 2, "ends": [1] * 2},
     error=(-10, "Unacceptable attribute. [ elements count of axes/ends ]"))
slice_case("slice_zero_step", d5, [0], [5], steps=[0], opset=11, error=(-10, "Value of steps cannot be zero."))
case("slice_starts_2d", "Slice", 11, [X(d25), C("st", [[0, 0]]), C("en", [1, 1])], [],
     error=(-10, "Unacceptable input shape. [ inputs:1 ] "))
slice_case("slice_ends_short", d25, [0, 0], [1], error=(-10, "Unacceptable input shape. [ shape mismatch [1:2] ] "))
slice_case("slice_axes_short", d25, [0, 0], [1, 1], axes=[0],
           error=(-10, "Unacceptable input shape. [ shape mismatch [1:3] ] "))
slice_case("slice_steps_short", d25, [0, 0], [1, 1], axes=[0, 1], steps=[1],
           error=(-10, "Unacceptable input shape. [ shape mismatch [1:4] ] "))
slice_case("slice_float_starts", d5, [0], [5], t=F32,
           error=(-10, "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 ."))
case("slice_six_inputs", "Slice", 11, [X(d5), C("st", [0]), C("en", [5]), C("ax", [0]), C("sp", [1]), C("z", [1])],
     [], error=(-10, "Expected 3-5 input blobs, but 6 blobs specified."))
case("slice_attr_three_inputs", "Slice", 9, [X(d5), C("st", [0]), C("en", [5])], [],
     attrs={"starts": [0], "ends": [5]}, error=(-10, "Expected 1 input blobs, but 3 blobs specified."))
case("slice_opset20", "Slice", 20, [X(d5), C("st", [0]), C("en", [5])], [], error=(-10, "Supported opset is 1-19"))
tall = rng.standard_normal([4096, 6]).astype(np.float32)
wide = rng.standard_normal([8, 100]).astype(np.float32)
for threads in (1, 4):
    slice_case("slice_tall_t%d" % threads, tall, [1], [5], axes=[1], want=tall[:, 1:5], threads=threads)
    slice_case("slice_wide_t%d" % threads, wide, [7, 99], [-9, 2], steps=[-2, -3], want=wide[7::-2, 99:2:-3],
               threads=threads)
# Axes taken whole after the sliced one are copied as one run with it; a step,
# a reversed axis or a cut last axis keeps them apart; long runs still split.
planes = rng.standard_normal([1, 6, 5, 7]).astype(np.float32)
slice_case("slice_channels_whole_planes", planes, [1], [4], axes=[1], want=planes[:, 1:4])
slice_case("slice_channels_step2", planes, [0], [6], axes=[1], steps=[2], want=planes[:, 0:6:2])
slice_case("slice_rows_reversed", planes, [1, -1], [5, -6], axes=[1, 2], steps=[1, -1], want=planes[:, 1:5, ::-1])
slice_case("slice_last_axis_cut", planes, [1, 2], [4, 7], axes=[1, 3], want=planes[:, 1:4, :, 2:7])
slice_case("slice_last_axis_head", planes, [1, 0], [4, 5], axes=[1, 3], want=planes[:, 1:4, :, 0:5])
batched = rng.standard_normal([3, 4, 2, 3]).astype(np.float32)
slice_case("slice_batch_and_channels", batched, [1, 1], [3, 3], axes=[0, 1], want=batched[1:3, 1:3])
# Long runs: each run's source is fetched while the run before it is copied,
# so every run of every range, the last one included, must still land.
qkv = rng.standard_normal([13, 1, 900]).astype(np.float32)
for threads in (1, 4):
    for k in range(3):
        slice_case("slice_run_thirds_%d_t%d" % (k, threads), qkv, [300 * k], [300 * (k + 1)], axes=[2],
                   want=qkv[:, :, 300 * k:300 * (k + 1)], threads=threads)
    slice_case("slice_run_thirds_rows_t%d" % threads, qkv, [2, 256], [11, 900], axes=[0, 2],
               want=qkv[2:11, :, 256:900], threads=threads)
big = rng.standard_normal([1, 40, 64, 64]).astype(np.float32)
for threads in (1, 4):
    slice_case("slice_long_runs_t%d" % threads, big, [3], [37], axes=[1], want=big[:, 3:37], threads=threads)
    slice_case("slice_merged_run_t%d" % threads, planes, [2], [6], axes=[1], want=planes[:, 2:6], threads=threads)
# Index inputs computed per run are read again at every run.
case("slice_starts_per_run", "Slice", 13, [X(d25), ("st", I64, (1,), False), C("en", [5]), C("ax", [1])], [],
     runs=[([d25, arr([1])], [d25[:, 1:]]), ([d25, arr([3])], [d25[:, 3:]])])

# ---- Split
s27 = data([2, 7])
case("split_equal_three", "Split", 11, [X(s27)], [s27[:, 0:3], s27[:, 3:6], s27[:, 6:7]], attrs={"axis": 1})
s5 = data([5])
case("split_five_in_four", "Split", 11, [X(s5)], [s5[0:2], s5[2:4], s5[4:5], s5[5:5]])
s35 = data([3, 5])
case("split_attr_sizes", "Split", 11, [X(s35)], [s35[:, :1], s35[:, 1:]], attrs={"axis": -1, "split": [1, 4]})
case("split_input_truncated", "Split", 13, [X(s5), ("sz", I64, (2,), False)], [],
     runs=[([s5, arr([2.0, 3.9])], [s5[:2], s5[2:]])], n_outputs=2)
case("split_num_outputs", "Split", 18, [X(s27)], [s27[:, 0:3], s27[:, 3:6], s27[:, 6:7]],
     attrs={"axis": 1, "num_outputs": 3})
case("split_no_num_outputs", "Split", 18, [X(s27)], [], attrs={"axis": 1}, n_outputs=2,
     error=(-7, "Execute layer failed. layer:y0"))
case("split_short_list", "Split", 11, [X(s27)], [], attrs={"axis": 1, "split": [2]}, n_outputs=3,
     error=(-10, "The split list has 1 sizes for 3 outputs."))
case("split_leading_zero", "Split", 11, [X(s27)], [s27[:, 0:0], s27[:, 0:3], s27[:, 3:7]],
     attrs={"axis": 1, "split": [0, 3, 4]})
case("split_scalar", "Split", 11, [X(np.float32(3.0))], [], n_outputs=2, error=(-10, "axis 0 is not in range(0..-1)."))
case("split_axis_2", "Split", 11, [X(s27)], [], attrs={"axis": 2}, n_outputs=2,
     error=(-10, "axis 2 is not in range(-2..1)."))
case("split_opset12_two_inputs", "Split", 12, [X(s5), C("sz", [2, 3])], [], n_outputs=2,
     error=(-10, "Expected 1 input blob, but 2 blobs specified."))
case("split_opset18_attribute", "Split", 18, [X(s5)], [], attrs={"split": [2, 3]}, n_outputs=2,
     error=(-10, "Unknown attribute 'split' is found."))
case("split_empty_axis", "Split", 11, [X(np.zeros([2, 0], np.float32))],
     [np.zeros([2, 0], np.float32), np.zeros([2, 0], np.float32)], attrs={"axis": 1})

# ---- Pad
def pad_case(name, d, pads, mode="constant", value=None, opset=11, **kw):
    r = d.ndim
    begins, ends = pads[:r], pads[r:]
    ins = [X(d), C("p", pads)]
    if value is not None:
        ins.append(C("v", [value], F32))
    attrs = {"mode": mode}
    want = None
    if "error" not in kw:
        crop = tuple(slice(max(-b, 0), d.shape[i] - max(-e, 0)) for i, (b, e) in enumerate(zip(begins, ends)))
        padw = [(max(b, 0), max(e, 0)) for b, e in zip(begins, ends)]
        kwargs = {"constant_values": value or 0.0} if mode == "constant" else {}
        want = np.pad(d[crop], padw, mode=mode, **kwargs)
    case(name, "Pad", opset, ins, [want] if want is not None else [], attrs=attrs, **kw)


# numpy's reflect bounces between the ends with period 2(n - 1), as the layer does.
assert list(np.pad(arr([1, 2, 3]), (4, 0), mode="reflect")) == [1, 2, 3, 2, 1, 2, 3]
for rank in range(1, 6):
    shape = list(rng.integers(2, 5, rank))
    d = rng.standard_normal(shape).astype(np.float32)
    pads = [int(v) for v in rng.integers(0, 4, 2 * rank)]
    for mode in ("constant", "reflect", "edge"):
        for threads in (1, 3):
            pad_case("pad_%s_r%d_t%d" % (mode, rank, threads), d, pads, mode, 2.5 if mode == "constant" else None,
                     threads=threads)
pad_case("pad_negative_crop", arr([1, 2, 3, 4]), [-1, 2], value=9.0)
pad_case("pad_reflect_bounce", arr([1, 2, 3]), [4, 0], "reflect")
pad_case("pad_edge_1d", arr([1, 2, 3]), [2, 1], "edge")
pad_case("pad_reflect_extent1", arr([[5.0]]), [1, 2, 0, 1], "reflect")
pad_case("pad_leading_keeps_nothing", data([2, 3, 3]), [-2, 0, 0, 1, 0, 0], value=7.0, threads=3)
pad_case("pad_all_zero", data([2, 3]), [0, 0, 0, 0], "reflect", check="alias")
pad_case("pad_no_value_input", data([2, 3]), [1, 0, 0, 2])
pad_case("pad_empty_input", np.zeros([0], np.float32), [2, 1], value=4.0)
case("pad_empty_input_values", "Pad", 11, [X(np.zeros([0], np.float32)), C("p", [2, 1]), C("v", [4.0], F32)],
     [arr([4, 4, 4])])
case("pad_opset10_attributes", "Pad", 10, [X(data([2, 3]))], [np.pad(data([2, 3]), ((1, 0), (0, 2)),
     constant_values=3.0)], attrs={"pads": [1, 0, 0, 2], "value": 3.0})
pad_case("pad_reflect_empty_axis", np.zeros([2, 0], np.float32), [0, 1, 0, 0], "reflect",
         error=(-10, "Cannot execute reflect mode pad for axis with size 0."))
pad_case("pad_five_pads", data([2, 2, 2]), [1, 1, 1, 1, 1], error=(-10, "Pads count 5 is not twice the input rank 3."))
pad_case("pad_axis_negative", data([3]), [-2, -2], error=(-10, "Pads make axis 0 negative."))
pad_case("pad_cut_past_axis", data([3]), [-4, 2],
         error=(-10, "Negative pad removes more than the 3 elements of axis 0."))
case("pad_empty_value", "Pad", 11, [X(data([3])), C("p", [1, 1]), C("v", np.zeros([0], np.float32), F32)], [],
     error=(-10, "Constant value input holds no element."))
case("pad_value_type", "Pad", 11, [X(data([3])), C("p", [1, 1]), C("v", [1], I64)], [],
     error=(-10, "Unexpected input[2] datatype. Expected is float32 but actual is int64 ."))
case("pad_pads_type", "Pad", 11, [X(data([3])), C("p", [1, 1], I32)], [],
     error=(-10, "Unexpected input[1] datatype. Expected is int64 but actual is int32 ."))
for opset in (1, 18):
    case("pad_opset%d" % opset, "Pad", opset, [X(data([3]))], [], attrs={"pads": [1, 1]},
         error=(-10, "Supported opset is 2-17"))
case("pad_mode_wrap", "Pad", 10, [X(data([3]))], [], attrs={"pads": [1, 1], "mode": "wrap"},
     error=(-10, "Unexpected attribute(mode). value:wrap"))
for count in (3, 12):
    case("pad_attribute_%d" % count, "Pad", 10, [X(data([3]))], [], attrs={"pads": [1] * count},
         error=(-10, "Unexpected attribute(pad) count."))
ten = data([1, 1, 1, 1, 1])
case("pad_attribute_10", "Pad", 10, [X(ten)], [np.pad(ten, [(0, 1)] * 5)], attrs={"pads": [0] * 5 + [1] * 5})

# ---- Expand
e31 = data([3, 1])
for tag, target, want in [("rank_up", [2, 1, 6], np.broadcast_to(e31, [2, 3, 6])),
                          ("wide", [3, 4], np.broadcast_to(e31, [3, 4])),
                          ("ones", [1, 1], e31), ("negative", [-1, 4], np.broadcast_to(e31, [3, 4]))]:
    case("expand_" + tag, "Expand", 13, [X(e31), C("s", target)], [want])
case("expand_unavailable", "Expand", 13, [X(data([3, 2])), C("s", [3, 4])], [], error=(-10, "Broadcast unavailable."))
case("expand_same_count", "Expand", 13, [X(data([2, 3])), C("s", [1, 1, 2, 3])], [data([1, 1, 2, 3])], check="alias")
case("expand_scalar", "Expand", 13, [X(np.float32(2.5)), C("s", [2, 2])], [np.full([2, 2], 2.5, np.float32)])
case("expand_no_entries", "Expand", 13, [X(e31), C("s", np.zeros([0], np.int64))], [e31])
case("expand_negative_zero", "Expand", 13, [X(arr([[-0.0], [1.0]])), C("s", [2, 3])],
     [np.broadcast_to(arr([[0.0], [1.0]]), [2, 3])])
case("expand_shape_type", "Expand", 13, [X(e31), C("s", [3, 4], I32)], [],
     error=(-10, "Unexpected input[1] datatype. Expected is int64 but actual is int32 ."))
case("expand_opset7", "Expand", 7, [X(e31), C("s", [3, 4])], [], error=(-10, "Supported opset is 8-19"))

# ---- Shape and Size
sh = data([2, 3, 4])
I64OUT = [I64]
for tag, attrs, want in [("all", {}, [2, 3, 4]), ("start_m2", {"start": -2}, [3, 4]),
                         ("start1_end_m1", {"start": 1, "end": -1}, [3]), ("start5", {"start": 5}, []),
                         ("end_m9", {"end": -9}, []), ("start2_end1", {"start": 2, "end": 1}, [])]:
    case("shape_" + tag, "Shape", 15, [X(sh)], [arr(want) if want else EMPTY], attrs=attrs, output_types=I64OUT)
case("shape_scalar", "Shape", 15, [X(np.float32(1.0))], [EMPTY], output_types=I64OUT)
case("shape_empty_tensor", "Shape", 15, [X(np.zeros([2, 0, 3], np.float32))], [arr([2, 0, 3])], output_types=I64OUT)
case("shape_attribute_axis", "Shape", 15, [X(sh)], [], attrs={"axis": 1},
     error=(-10, "Unknown attribute 'axis' is found."))
case("shape_opset20", "Shape", 20, [X(sh)], [], error=(-10, "Supported opset is 1-19"))
case("size_tensor", "Size", 13, [X(sh)], [np.float32(24)], output_types=I64OUT)
case("size_scalar", "Size", 13, [X(np.float32(1.0))], [np.float32(1)], output_types=I64OUT)
case("size_attribute_ignored", "Size", 13, [X(sh)], [np.float32(24)], attrs={"axis": 1}, output_types=I64OUT)
case("size_opset20", "Size", 20, [X(sh)], [], error=(-10, "Supported opset is 1-19"))

# ---- Tile
t23 = data([2, 3])
case("tile_2x2", "Tile", 13, [X(t23), C("r", [2, 2])], [np.tile(t23, [2, 2])])
case("tile_ones", "Tile", 13, [X(t23), C("r", [1, 1])], [t23])
case("tile_zero", "Tile", 13, [X(t23), C("r", [0, 2])], [np.tile(t23, [0, 2])])
case("tile_first_input_unnamed", "Tile", 13, [None, C("r", [2, 2])], [],
     error=(-10, "Expected 1 input blob, but 0 blobs specified."))
t5 = data([2, 1, 3, 1, 2])
case("tile_rank5", "Tile", 13, [X(t5), C("r", [1, 3, 1, 2, 2])], [np.tile(t5, [1, 3, 1, 2, 2])], threads=4)
case("tile_six_entries", "Tile", 13, [X(t23), C("r", [1] * 6)], [], error=(-10, "Unacceptable input shape. [ inputs:1 ]"))
case("tile_2d_repeats", "Tile", 13, [X(t23), C("r", [[1, 1]])], [], error=(-10, "Unacceptable input shape. [ inputs:1 ]"))
case("tile_scalar_repeats", "Tile", 13, [X(t23), C("r", 2)], [], error=(-128, "Axis is out of range."))
case("tile_short_repeats", "Tile", 13, [X(data([2, 2, 2])), C("r", [1, 1])], [], error=(-10, "Unexpected input shape."))
case("tile_float_repeats", "Tile", 13, [X(t23), C("r", [1, 1], F32)], [],
     error=(-10, "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 ."))
case("tile_three_inputs", "Tile", 13, [X(t23), C("r", [1, 1]), C("a", [0, 1])], [],
     error=(-10, "Expected 2 input and 1output blobs, but 3 input and 1 output blobs specified."))
case("tile_form1_1d", "Tile", 5, [X(data([4])), C("r", [3]), C("a", [0])], [np.tile(data([4]), 3)])
case("tile_form1_2d", "Tile", 5, [X(data([2, 2])), C("r", [2, 3]), C("a", [1, 0])], [np.tile(data([2, 2]), [3, 2])])
case("tile_form1_mismatch", "Tile", 5, [X(data([2, 2])), C("r", [2, 3]), C("a", [[1, 0]])], [],
     error=(-10, "Unacceptable input shape. [ shape mismatch [1:2] ]"))
case("tile_form1_axis_7", "Tile", 5, [X(data([4])), C("r", [3]), C("a", [7])], [],
     error=(-10, "axis 7 is not in range(0..0)."))
case("tile_negative_repeat", "Tile", 13, [X(t23), C("r", [1, -2])], [],
     error=(-10, "Negative repeat -2 is not accepted."))
case("tile_attribute", "Tile", 13, [X(t23), C("r", [1, 1])], [], attrs={"axis": 1},
     error=(-10, "Unknown attribute 'axis' is found."))


# ---- SpaceToDepth
def s2d(a, b):
    n, c, h, w = a.shape
    return a.reshape(n, c, h // b, b, w // b, b).transpose(0, 3, 5, 1, 2, 4).reshape(n, c * b * b, h // b, w // b)


for shape, b in [([1, 1, 4, 4], 2), ([2, 3, 6, 4], 2), ([1, 2, 6, 9], 3)]:
    a = data(shape)
    case("s2d_%s_b%d" % ("x".join(map(str, shape)), b), "SpaceToDepth", 13, [X(a)], [s2d(a, b)],
         attrs={"blocksize": b}, threads=4)
case("s2d_width", "SpaceToDepth", 13, [X(data([1, 1, 4, 5]))], [], attrs={"blocksize": 2},
     error=(-10, "Input width must be multiple of blocksize."))
case("s2d_height", "SpaceToDepth", 13, [X(data([1, 1, 5, 4]))], [], attrs={"blocksize": 2},
     error=(-10, "Input height must be multiple of blocksize."))
for b in (0, 1):
    case("s2d_blocksize_%d" % b, "SpaceToDepth", 13, [X(data([1, 1, 4, 4]))], [], attrs={"blocksize": b},
         error=(-10, "Blocksize must be greater than 1."))
case("s2d_no_blocksize", "SpaceToDepth", 13, [X(data([1, 1, 4, 4]))], [],
     error=(-10, "Blocksize must be greater than 1."))
case("s2d_3d", "SpaceToDepth", 13, [X(data([1, 4, 4]))], [], attrs={"blocksize": 2},
     error=(-10, "Input shape must be 4 dims."))
case("s2d_empty", "SpaceToDepth", 13, [X(np.zeros([0, 3, 4, 4], np.float32))], [np.zeros([0, 12, 2, 2])],
     attrs={"blocksize": 2})
case("s2d_no_input", "SpaceToDepth", 13, [None], [], attrs={"blocksize": 2},
     error=(-10, "Expected 1 input blob, but 0 blobs specified."))

# ---- ReverseSequence
rs = np.arange(8, dtype=np.float32).reshape(4, 2)
case("revseq_time0", "ReverseSequence", 10, [X(rs), C("l", [4, 2])], [arr([[6, 3], [4, 1], [2, 5], [0, 7]])],
     attrs={"batch_axis": 1, "time_axis": 0})
rb = np.arange(8, dtype=np.float32).reshape(2, 4)
case("revseq_batch0", "ReverseSequence", 10, [X(rb), C("l", [1, 3])], [arr([[0, 1, 2, 3], [6, 5, 4, 7]])],
     attrs={"batch_axis": 0, "time_axis": 1})
r3 = rng.standard_normal([5, 20, 3]).astype(np.float32)
lens = rng.integers(-2, 8, 20)
want = r3.copy()
for b, n in enumerate(lens):
    n = 5 if n < 0 else min(5, n)
    want[:n, b] = r3[:n, b][::-1]
case("revseq_many_t4", "ReverseSequence", 10, [X(r3), C("l", lens)], [want], threads=4)
case("revseq_batch_axis_2", "ReverseSequence", 10, [X(rs), C("l", [4, 2])], [], attrs={"batch_axis": 2},
     error=(-10, "Invalid batch_axis value."))
case("revseq_pair", "ReverseSequence", 10, [X(rs), C("l", [4, 2])], [], attrs={"batch_axis": 0, "time_axis": 0},
     error=(-10, "Invalid batch_axis/time_axis pair."))
case("revseq_1d", "ReverseSequence", 10, [X(arr([1, 2])), C("l", [1])], [], error=(-10, "Invalid input dim."))
case("revseq_int32", "ReverseSequence", 10, [X(rs), C("l", [4, 2], I32)], [],
     error=(-10, "Unexpected input[1] datatype. Expected is int64 but actual is int32 ."))
case("revseq_three_inputs", "ReverseSequence", 10, [X(rs), C("l", [4, 2]), C("z", [1])], [],
     error=(-10, "Expected 2 input and 1output blobs, but 3 input and 1 output blobs specified."))
case("revseq_empty", "ReverseSequence", 10, [X(np.zeros([0, 3], np.float32)), C("l", [1, 1, 1])],
     [np.zeros([0, 3])])
case("revseq_opset9", "ReverseSequence", 9, [X(rs), C("l", [4, 2])], [], error=(-10, "Supported opset is 10-19"))

# ---- Concat
c23, c25, c43 = data([2, 3]), data([2, 5]) + 100, data([4, 3]) + 100
case("concat_axis1", "Concat", 13, [X(c23, "a"), X(c25, "b")], [np.concatenate([c23, c25], 1)], attrs={"axis": 1})
case("concat_axis_m1", "Concat", 13, [X(c23, "a"), X(c25, "b")], [np.concatenate([c23, c25], -1)],
     attrs={"axis": -1})
case("concat_axis0", "Concat", 13, [X(c23, "a"), X(c43, "b")], [np.concatenate([c23, c43], 0)], attrs={"axis": 0})
case("concat_axis2_rank2", "Concat", 13, [X(c23, "a"), X(c23, "b")], [], attrs={"axis": 2},
     error=(-10, "axis 2 is not in range(-2..1)."))
case("concat_scalar", "Concat", 13, [X(np.float32(1), "a")], [], attrs={"axis": 0},
     error=(-10, "axis 0 is not in range(0..-1)."))
case("concat_rank_mismatch", "Concat", 13, [X(c23, "a"), X(data([2, 3, 1]), "b")], [], attrs={"axis": 1},
     error=(-10, "Invalid input dim."))
case("concat_size_mismatch", "Concat", 13, [X(c23, "a"), X(data([3, 3]), "b")], [], attrs={"axis": 1},
     error=(-10, "Invalid input shape [(2,3) (stride:(3,1)) v.s. (3,3) (stride:(3,1)) - blob=b]."))
e234 = data([2, 3, 4])
case("concat_empty_first", "Concat", 13, [X(np.zeros([2, 0, 4], np.float32), "a"), X(e234, "b")], [e234],
     attrs={"axis": 1})
case("concat_empty_share_zeros", "Concat", 13, [X(np.zeros([0, 5, 4], np.float32), "a"), X(e234, "b")],
     [np.concatenate([e234, np.zeros([2, 5, 4], np.float32)], 1)], attrs={"axis": 1})
case("concat_all_empty", "Concat", 13, [X(np.zeros([0, 3], np.float32), "a"), X(np.zeros([0, 3], np.float32), "b")],
     [np.zeros([0, 3])], attrs={"axis": 0})
case("concat_types", "Concat", 13, [("a", I64, np.zeros([2, 2], np.int64), True), X(data([2, 2]), "b")], [],
     attrs={"axis": 0}, error=(-10, "Unexpected input[1] datatype. Expected is int64 but actual is float32 ."))
r6a, r6b = data([2, 1, 3, 2, 1, 2]), data([2, 1, 2, 2, 1, 2]) + 500
case("concat_rank6", "Concat", 13, [X(r6a, "a"), X(r6b, "b")], [np.concatenate([r6a, r6b], 2)], attrs={"axis": 2})
case("concat_no_axis", "Concat", 13, [X(c23, "a"), X(c23, "b")], [], error=(-10, "Concat requires the attribute 'axis'."))
case("concat_missing_input", "Concat", 13, [X(c23, "a"), None, X(c23, "b")], [], attrs={"axis": 0},
     error=(-10, "Expected 3 input blobs, but 2 blobs specified."))
case("concat_opset3", "Concat", 3, [X(c23, "a")], [], attrs={"axis": 0}, error=(-10, "Supported opset is 4-19"))
case("concat_opset20", "Concat", 20, [X(c23, "a")], [], attrs={"axis": 0}, error=(-10, "Supported opset is 4-19"))
big1, big2 = rng.standard_normal([3, 5000]).astype(np.float32), rng.standard_normal([3, 7000]).astype(np.float32)
one1, one2 = rng.standard_normal([1, 9000]).astype(np.float32), rng.standard_normal([1, 11000]).astype(np.float32)
for threads in (1, 3, 8):
    case("concat_many_blocks_t%d" % threads, "Concat", 13, [X(big1, "a"), X(big2, "b")],
         [np.concatenate([big1, big2], 1)], attrs={"axis": 1}, threads=threads)
    case("concat_one_block_t%d" % threads, "Concat", 13,
         [X(one1, "a"), X(np.zeros([1, 0], np.float32), "e"), X(one2, "b")],
         [np.concatenate([one1, one2], 1)], attrs={"axis": 1}, threads=threads)

# ---- ConstantOfShape
def cos_case(name, shape_values, want, value=None, t=I64, **kw):
    attrs = {"value": value} if value is not None else {}
    # Fed as the graph's input: a model needs one.
    case(name, "ConstantOfShape", 13, [("s", t, np.asarray(shape_values), False)], [want] if want is not None else [],
         attrs=attrs,
         output_types=[value.data_type if value is not None else F32], **kw)


cos_case("cos_zeros", [2, 3], np.full([2, 3], 0, np.float32))
cos_case("cos_int_sevens", [3], np.full([3], 7, np.float32), value=helper.make_tensor("v", I64, [1], [7]))
cos_case("cos_empty_input_scalar", np.zeros([0], np.int64), np.float32(2.5),
         value=helper.make_tensor("v", F32, [1], [2.5]))
cos_case("cos_zero_size", [2, 0], np.zeros([2, 0]))
cos_case("cos_2d_input", [[2, 3]], None, error=(-10, "Input must be dim == 1."))
cos_case("cos_int32_input", [2, 3], None, t=I32,
         error=(-10, "Unexpected input[0] datatype. Expected is int64 but actual is int32 ."))
cos_case("cos_negative", [2, -1], None, error=(-10, "Invalid output size -1."))
cos_case("cos_too_large", [2, 2**33], None, error=(-10, "Invalid output size 8.58993e+09."))
cos_case("cos_empty_value", [2], None, value=helper.make_tensor("v", F32, [0], []),
         error=(-10, "The value tensor of ConstantOfShape holds no element."))
for opset in (8, 20):
    case("cos_opset%d" % opset, "ConstantOfShape", opset, [("s", I64, arr([2]), False)], [],
         error=(-10, "Supported opset is 9-19"))
case("cos_computed_shape", "ConstantOfShape", 13, [("s", I64, (2,), False)], [],
     runs=[([arr([2, 3])], [np.zeros([2, 3])]), ([arr([1, 4])], [np.zeros([1, 4])])])


# ---- DepthToSpace
def d2s(a, b, mode):
    n, c, h, w = a.shape
    if mode == "DCR":
        t = a.reshape(n, b, b, c // (b * b), h, w).transpose(0, 3, 4, 1, 5, 2)
    else:
        t = a.reshape(n, c // (b * b), b, b, h, w).transpose(0, 1, 4, 2, 5, 3)
    return t.reshape(n, c // (b * b), h * b, w * b)


dd = data([1, 8, 2, 3])
case("d2s_dcr", "DepthToSpace", 13, [X(dd)], [d2s(dd, 2, "DCR")], attrs={"blocksize": 2, "mode": "DCR"})
case("d2s_crd", "DepthToSpace", 13, [X(dd)], [d2s(dd, 2, "CRD")], attrs={"blocksize": 2, "mode": "CRD"})
case("d2s_lower_dcr", "DepthToSpace", 13, [X(dd)], [d2s(dd, 2, "CRD")], attrs={"blocksize": 2, "mode": "dcr"})
case("d2s_no_mode", "DepthToSpace", 13, [X(dd)], [d2s(dd, 2, "DCR")], attrs={"blocksize": 2})
d3 = data([2, 18, 3, 2])
case("d2s_b3_t4", "DepthToSpace", 13, [X(d3)], [d2s(d3, 3, "CRD")], attrs={"blocksize": 3, "mode": "CRD"}, threads=4)
case("d2s_ch_small", "DepthToSpace", 13, [X(data([1, 3, 4, 4]))], [], attrs={"blocksize": 2},
     error=(-10, "DepthToSpace CH Size Invalid."))
case("d2s_ch_not_multiple", "DepthToSpace", 13, [X(data([1, 6, 4, 4]))], [], attrs={"blocksize": 2},
     error=(-10, "DepthToSpace CH Size Invalid."))
for b in (0, 1):
    case("d2s_blocksize_%d" % b, "DepthToSpace", 13, [X(dd)], [], attrs={"blocksize": b},
         error=(-10, "blocksize must be greater than 1."))
for shape in ([8, 2, 3], [1, 1, 8, 2, 3]):
    case("d2s_rank%d" % len(shape), "DepthToSpace", 13, [X(data(shape))], [], attrs={"blocksize": 2},
         error=(-10, "Inputs other than 4D are not supported."))
case("d2s_empty", "DepthToSpace", 13, [X(np.zeros([0, 8, 2, 2], np.float32))], [np.zeros([0, 2, 4, 4])],
     attrs={"blocksize": 2})
case("d2s_float_second", "DepthToSpace", 13, [X(dd), C("z", [1.0], F32)], [], attrs={"blocksize": 2},
     error=(-10, "Unexpected input[1] datatype. Expected is int64 but actual is float32 ."))
case("d2s_missing_input", "DepthToSpace", 13, [None], [], attrs={"blocksize": 2},
     error=(-10, "Expected 1 input blob, but 0 blobs specified."))

# ---- Compress
cx = data([3, 2])
TF = lambda *v: (np.array(v, np.bool_))
case("compress_axis0", "Compress", 11, [X(cx), C("c", TF(0, 1, 1), BOOL)], [np.compress([0, 1, 1], cx, 0)],
     attrs={"axis": 0})
case("compress_axis1", "Compress", 11, [X(cx), C("c", TF(0, 1), BOOL)], [np.compress([0, 1], cx, 1)],
     attrs={"axis": 1})
case("compress_flat", "Compress", 11, [X(cx), C("c", TF(0, 1, 1, 0, 0, 1), BOOL)],
     [np.compress([0, 1, 1, 0, 0, 1], cx)])
case("compress_short", "Compress", 11, [X(cx), C("c", TF(1), BOOL)], [np.compress([1], cx, 0)], attrs={"axis": 0})
case("compress_none_true", "Compress", 11, [X(cx), C("c", TF(0, 0, 0), BOOL)], [np.zeros([0, 2])],
     attrs={"axis": 0})
case("compress_axis_m1", "Compress", 11, [X(cx), C("c", TF(1, 0), BOOL)], [np.compress([1, 0], cx, 1)],
     attrs={"axis": -1})
case("compress_axis_long", "Compress", 11, [X(cx), C("c", TF(1, 0, 1, 1), BOOL)], [], attrs={"axis": 0},
     error=(-10, "condition size(4) is exceeded input size(3)."))
case("compress_flat_long", "Compress", 11, [X(cx), C("c", TF(1, 0, 1, 1, 0, 0, 1), BOOL)], [],
     error=(-10, "condition size(7)is exceeded input size(6)."))
case("compress_float_condition", "Compress", 11, [X(cx), C("c", [1.0, 0.0, 1.0], F32)], [], attrs={"axis": 0},
     error=(-10, "Unexpected input[1] datatype. Expected is bool, but actual is float32 ."))
case("compress_attribute", "Compress", 11, [X(cx), C("c", TF(1), BOOL)], [], attrs={"foo": 1},
     error=(-10, "Unknown attribute 'foo' is found."))
for opset in (8, 20):
    case("compress_opset%d" % opset, "Compress", opset, [X(cx), C("c", TF(1), BOOL)], [],
         error=(-10, "Supported opset is 9-19"))


# ---- CumSum
def cumsum_ref(a, axis, exclusive, reverse):
    a = np.moveaxis(a.astype(np.float32), axis, -1)
    out = np.zeros_like(a)
    for idx in np.ndindex(a.shape[:-1]):
        line = a[idx][::-1] if reverse else a[idx]
        acc = np.float32(0)
        res = np.zeros_like(line)
        for k, v in enumerate(line):
            if exclusive:
                res[k] = acc
                acc = np.float32(acc + v)
            else:
                acc = np.float32(acc + v) if k else np.float32(v)
                res[k] = acc
        out[idx] = res[::-1] if reverse else res
    return np.moveaxis(out, -1, axis)


for rank in range(1, 5):
    a = (rng.standard_normal(list(rng.integers(2, 5, rank))) * 100).astype(np.float32)
    for ex in (0, 1):
        for rev in (0, 1):
            for ax in (0, -1):
                case("cumsum_r%d_e%d_r%d_a%d" % (rank, ex, rev, ax + 1), "CumSum", 14, [X(a), C("ax", ax)],
                     [cumsum_ref(a, ax, ex, rev)], attrs={"exclusive": ex, "reverse": rev})
big = np.concatenate([[16777216.0], np.ones(15)]).astype(np.float32)
case("cumsum_float32_sums", "CumSum", 14, [X(big), C("ax", 0)], [np.full(16, 16777216, np.float32)])
wide = (rng.standard_normal([64, 300]) * 10).astype(np.float32)
for threads in (1, 8):
    case("cumsum_slices_t%d" % threads, "CumSum", 14, [X(wide), C("ax", 0)], [cumsum_ref(wide, 0, 0, 0)],
         threads=threads)
case("cumsum_axis_shape1", "CumSum", 14, [X(data([3])), C("ax", [0])], [], error=(-10, "Axis should be scalar."))
case("cumsum_axis_2", "CumSum", 14, [X(data([2, 3])), C("ax", 2)], [], error=(-10, "axis 2 is not in range(-2..1)."))
# A NaN fed as the axis is refused like any axis out of range, not run as 0.
case("cumsum_nan_axis", "CumSum", 14, [X(data([2, 3])), ("ax", I64, np.array(np.nan, np.float32), False)], [],
     error=(-10, "axis -2147483648 is not in range(-2..1)."))
case("cumsum_float_axis", "CumSum", 14, [X(data([3])), C("ax", 0.0, F32)], [],
     error=(-10, "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 ."))
case("cumsum_three_inputs", "CumSum", 14, [X(data([3])), C("ax", 0), C("z", 0)], [],
     error=(-10, "Expected 2 input blobs, but 3 blobs specified."))
for opset in (10, 20):
    case("cumsum_opset%d" % opset, "CumSum", opset, [X(data([3])), C("ax", 0)], [],
         error=(-10, "Supported opset is 11-19"))
case("cumsum_axis_attribute", "CumSum", 14, [X(data([3])), C("ax", 0)], [], attrs={"axis": 0},
     error=(-10, "Unknown attribute 'axis' is found."))


# ---- Dropout
def park_miller_mask(seed, n, ratio):
    x = seed % 2147483647 or 1
    keep = []
    for _ in range(n):
        x = 16807 * x % 2147483647
        u = np.float32(np.float32(x - 1) / np.float32(2147483648.0))
        if u >= 1:
            u = np.nextafter(np.float32(1), np.float32(0))
        keep.append(not (np.float32(ratio) > u))
    return np.array(keep)


dx = data([16])
mask = park_miller_mask(7, 16, 0.5)
case("dropout_inference", "Dropout", 13, [X(dx)], [dx, np.ones(16)], n_outputs=2, output_types=[F32, BOOL],
     check="alias")
case("dropout_seed7", "Dropout", 13, [X(dx), C("r", 0.5, F32), C("t", True, BOOL)],
     [], attrs={"seed": 7}, n_outputs=2, output_types=[F32, BOOL],
     runs=[([dx], [np.where(mask, dx * 2, 0), mask])] * 2)
case("dropout_ratio1", "Dropout", 13, [X(dx), C("r", 1.0, F32), C("t", True, BOOL)], [np.zeros(16)])
case("dropout_negative_ratio", "Dropout", 13, [X(dx), C("r", -1.0, F32), C("t", True, BOOL)], [dx / 2])
case("dropout_ratio0_training", "Dropout", 13, [X(dx), C("r", 0.0, F32), C("t", True, BOOL)], [dx])
case("dropout_opset10_ratio", "Dropout", 10, [X(dx)], [dx], attrs={"ratio": 0.2})
case("dropout_opset6_is_test", "Dropout", 6, [X(dx)], [], attrs={"is_test": 1},
     error=(-10, "Unknown attribute 'is_test' is found."))
case("dropout_opset10_seed", "Dropout", 10, [X(dx)], [], attrs={"seed": 1},
     error=(-10, "Unknown attribute 'seed' is found."))
case("dropout_opset20", "Dropout", 20, [X(dx)], [], error=(-10, "Supported opset is 1-19"))
case("dropout_four_inputs", "Dropout", 13, [X(dx), C("r", 0.5, F32), C("t", False, BOOL), C("z", 1.0, F32)], [],
     error=(-10, "Expected 1-3 input blobs, but 4 blobs specified."))
case("dropout_three_outputs", "Dropout", 13, [X(dx)], [], n_outputs=3,
     error=(-10, "Expected 1-2 output blobs, but 3 blobs specified."))

# ---- Folding: Shape and Size are folded as soon as the input shape is known,
# and taken back when the graph's input shape changes.
def chain_case(name, nodes, inputs, inits, runs, opset=13):
    NAMES.add(name)
    graph = helper.make_graph(nodes, name, inputs, [helper.make_tensor_value_info("y", F32, None)],
                              initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.save(model, os.path.join(out, name + ".onnx"))
    lines = ["case %s 1 values" % name]
    for feeds, expects in runs:
        lines.append("run")
        lines += [tensor_line("in", i, v) for i, v in enumerate(feeds)]
        lines += [tensor_line("out", i, v) for i, v in enumerate(expects)]
    lines.append("end")
    blocks.append("\n".join(lines))


x234, x432 = data([2, 3, 4]), data([4, 3, 2])
chain_case("fold_shape_reshape",
           [helper.make_node("Shape", ["x"], ["s"], name="shape"),
            helper.make_node("Flatten", ["x"], ["f"], name="flat", axis=0),
            helper.make_node("Reshape", ["f", "s"], ["y"], name="back")],
           [helper.make_tensor_value_info("x", F32, [2, 3, 4])], [],
           [([x234], [x234]), ([x432], [x432])])
chain_case("fold_shape_expand",
           [helper.make_node("Shape", ["x"], ["s"], name="shape"),
            helper.make_node("Expand", ["c", "s"], ["y"], name="expand")],
           [helper.make_tensor_value_info("x", F32, [2, 3])], [numpy_helper.from_array(arr([5.0]), "c")],
           [([data([2, 3])], [np.full([2, 3], 5, np.float32)]), ([data([4, 1, 2])], [np.full([4, 1, 2], 5, np.float32)])])
chain_case("fold_size_reshape",
           [helper.make_node("Size", ["x"], ["n"], name="size"),
            helper.make_node("Unsqueeze", ["n", "zero"], ["s"], name="unsq"),
            helper.make_node("Reshape", ["x", "s"], ["y"], name="flat")],
           [helper.make_tensor_value_info("x", F32, [2, 3])], [numpy_helper.from_array(np.array([0], np.int64), "zero")],
           [([data([2, 3])], [data([6])]), ([data([5, 2])], [data([10])])])

chain_case("fold_shape_constantofshape_add",
           [helper.make_node("Shape", ["x"], ["s"], name="shape"),
            helper.make_node("ConstantOfShape", ["s"], ["c"], name="fill",
                             value=helper.make_tensor("v", F32, [1], [3.0])),
            helper.make_node("Add", ["x", "c"], ["y"], name="add")],
           [helper.make_tensor_value_info("x", F32, [2, 3])], [],
           [([data([2, 3])], [data([2, 3]) + 3]), ([data([3, 1, 2])], [data([3, 1, 2]) + 3])])

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(blocks) + "\n")
