"""Writes the data-movement cases of the CUDA kernels' index mappings with
numpy's answers: pads in the three modes, transposes, broadcasts, where,
concat and split, slices. Every source holds 0, 1, 2, ... in storage order,
so an expected value names the source element that the destination reads.

Records of four are stored shapes or strides, innermost axis first: (W, H,
C, N) for NCHW storage, (C, W, H, N) for NHWC storage.

Usage: make_data_movement_cases.py <output folder>
"""
import os
import sys

import numpy as np


def stored(array):
    """The array's extents innermost first, as the tensor memory stores them."""
    return list(reversed(array.shape)) + [1] * (4 - array.ndim)


def dense_strides(extents):
    return [1, extents[0], extents[0] * extents[1], extents[0] * extents[1] * extents[2]]


def ints(values):
    return " ".join(str(int(v)) for v in values)


def floats(values):
    return " ".join(repr(float(v)) for v in values)


class Writer:
    def __init__(self, path):
        self.out = open(path, "w")

    def case(self, kind, name, **fields):
        self.out.write(f"case {kind} {name}\n")
        for key, value in fields.items():
            self.out.write(f"{key} {value}\n")
        self.out.write("end\n")


def numpy_pad(storage, begins, ends, mode):
    """np.pad with negative widths cropping first, constant value -1."""
    crop = tuple(slice(max(-b, 0), storage.shape[k] - max(-e, 0)) for k, (b, e) in enumerate(zip(begins, ends)))
    cropped = storage[crop]
    widths = [(max(b, 0), max(e, 0)) for b, e in zip(begins, ends)]
    if mode == 0:
        return np.pad(cropped, widths, mode="constant", constant_values=-1)
    return np.pad(cropped, widths, mode={1: "reflect", 2: "edge"}[mode])


def pad_case(w, name, logical, pads, mode, nhwc=False, ends=None):
    """logical: the NCHW-order shape (rank r); pads: the ONNX pads (begin pads
    outermost first, then the end pads), which may be fractional."""
    r = len(logical)
    begins = [int(round(p)) for p in pads[:r]]  # Python rounds ties to even
    ends = [int(e) for e in pads[r:]]
    order = list(range(r))
    if nhwc:
        assert r == 4
        order = [0, 2, 3, 1]
    storage_shape = [logical[k] for k in order]
    source = np.arange(int(np.prod(storage_shape)), dtype=np.int64).reshape(storage_shape)
    result = numpy_pad(source, [begins[k] for k in order], [ends[k] for k in order], mode)
    w.case("pad", name, mode=mode, layout=int(nhwc), r=r, pads=floats(pads),
           src=ints(stored(source)), dst=ints(stored(result)), out=ints(result.ravel()))


def transpose_case(w, name, shape, axes):
    """axes: np.transpose's order, outermost first, of a 4-D source."""
    source = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)
    result = np.transpose(source, axes)
    perm = [3 - axes[3 - k] for k in range(4)]
    w.case("transpose", name, src=ints(stored(source)), dst=ints(stored(result)),
           perm=ints(perm), out=ints(result.ravel()))


def expand_case(w, name, source_shape, destination_shape):
    source = np.arange(int(np.prod(source_shape)), dtype=np.int64).reshape(source_shape)
    result = np.broadcast_to(source, destination_shape)
    w.case("expand", name, src=ints(stored(source)), dst=ints(stored(result)),
           out=ints(result.ravel()))


def broadcast_strides(array, shape):
    view = np.broadcast_to(array, shape)
    return list(reversed([s // view.itemsize for s in view.strides]))


def where_case(w, name, condition, x_shape, y_shape):
    shape = np.broadcast_shapes(condition.shape, x_shape, y_shape)
    x = 1000 + np.arange(int(np.prod(x_shape)), dtype=np.float64).reshape(x_shape)
    y = -1 - np.arange(int(np.prod(y_shape)), dtype=np.float64).reshape(y_shape)
    with np.errstate(invalid="ignore"):
        result = np.where(np.broadcast_to(condition, shape) > 0.5, np.broadcast_to(x, shape), np.broadcast_to(y, shape))
    w.case("where", name, dst=ints(list(reversed(shape))), cond_strides=ints(broadcast_strides(condition, shape)),
           x_strides=ints(broadcast_strides(x, shape)), y_strides=ints(broadcast_strides(y, shape)),
           cond=floats(condition.ravel()), out=ints(result.ravel()))


def concat_split_cases(w, name, shapes, axis):
    """NCHW inputs joined along axis (0 N ... 3 W) and split back."""
    inputs, base = [], 0
    for shape in shapes:
        inputs.append(base + np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape))
        base += 1000
    joined = np.concatenate(inputs, axis=axis)
    inner = int(np.prod(joined.shape[axis + 1:]))
    fields, offset = {"out_len": joined.size, "out": ints(joined.ravel())}, 0
    for k, part in enumerate(inputs):
        # n, inner size, source block, destination block, axis offset in axis steps, values
        fields[f"input{k}"] = ints([part.size, inner, part.shape[axis] * inner, joined.shape[axis] * inner, offset]
                                   + list(part.ravel()))
        offset += part.shape[axis]
    w.case("concat", name, **fields)

    parts = np.split(joined, np.cumsum([s[axis] for s in shapes])[:-1], axis=axis)
    fields, offset = {"src": ints(joined.ravel())}, 0
    for k, part in enumerate(parts):
        block = part.shape[axis] * inner
        # n, offset in elements, source block, destination block, values
        fields[f"output{k}"] = ints([part.size, offset, joined.shape[axis] * inner, block] + list(part.ravel()))
        offset += block
    w.case("split", name, **fields)


def slice_case(w, name, shape, slices):
    """slices: one (start, stop, step) per axis, outermost first."""
    source = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape)
    result = source[tuple(slice(*s) for s in slices)]
    starts = [s[0] for s in reversed(slices)] + [0] * (4 - len(shape))
    steps = [s[2] for s in reversed(slices)] + [1] * (4 - len(shape))
    w.case("slice", name, src_strides=ints(dense_strides(stored(source))),
           dst_strides=ints(dense_strides(stored(result))), starts=ints(starts), steps=ints(steps),
           out=ints(result.ravel()))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    w = Writer(os.path.join(folder, "cases.txt"))

    # Padding: one axis folded and clamped far beyond its extent.
    pad_case(w, "reflect_extent3_by6", [3], [6, 6], 1)
    pad_case(w, "reflect_extent4_by5", [4], [5, 5], 1)
    pad_case(w, "edge_extent4_by3", [4], [3, 3], 2)
    pad_case(w, "reflect_extent1", [2, 1, 1, 3], [0, 0, 2, 1, 0, 0, 3, 2], 1)
    for mode, word in ((0, "constant"), (1, "reflect"), (2, "edge")):
        pad_case(w, f"{word}_zero_pads_copy", [2, 3, 2, 4], [0] * 8, mode)
        pad_case(w, f"{word}_nchw", [1, 2, 3, 4], [0, 1, 2, 1, 0, 1, 1, 2], mode)
        pad_case(w, f"{word}_nhwc", [1, 3, 3, 4], [0, 1, 2, 1, 0, 2, 1, 3], mode, nhwc=True)
        pad_case(w, f"{word}_negative_begin", [1, 2, 3, 4], [0, 0, -1, 1, 0, 0, 0, 1], mode)
        pad_case(w, f"{word}_rank2", [3, 4], [1, 2, 0, 1], mode)
        pad_case(w, f"{word}_batch", [2, 1, 2, 2], [1, 0, 0, 0, 1, 0, 0, 0], mode)
    pad_case(w, "constant_width1_both_sides", [1, 2, 2, 3], [0, 0, 0, 1, 0, 0, 0, 1], 0)
    # Widths arrive as tensor values: 2.5 pads 2, 3.5 pads 4.
    pad_case(w, "constant_rounded_widths", [1, 1, 2, 3], [0, 0, 2.5, 3.5, 0, 0, 1, 1], 0)

    # Layout changes of the tensor memories, and one general permutation.
    transpose_case(w, "nchw_to_nhwc", [2, 3, 4, 5], (0, 2, 3, 1))
    transpose_case(w, "nhwc_to_nchw", [2, 4, 5, 3], (0, 3, 1, 2))
    transpose_case(w, "reverse_axes", [2, 3, 4, 5], (3, 2, 1, 0))

    expand_case(w, "channels_to_nchw", [1, 3, 1, 1], [2, 3, 4, 5])
    expand_case(w, "width_row", [1, 1, 1, 5], [2, 3, 4, 5])
    expand_case(w, "height_column", [2, 1, 4, 1], [2, 3, 4, 5])
    expand_case(w, "plane", [1, 1, 4, 5], [2, 3, 4, 5])
    expand_case(w, "scalar", [1, 1, 1, 1], [1, 2, 2, 3])

    where_case(w, "condition_values", np.array([0.5, 1.0, -1.0, np.nan, 0.51, 0.49, 0.0, 2.0]).reshape(1, 1, 2, 4),
               (1, 1, 2, 4), (1, 1, 2, 4))
    where_case(w, "broadcast_operands", np.array([1.0, 0.0, np.nan, 0.75]).reshape(1, 1, 1, 4), (1, 3, 2, 4),
               (1, 3, 1, 1))
    where_case(w, "scalar_condition_true", np.array([1.0]).reshape(1, 1, 1, 1), (2, 1, 2, 3), (2, 1, 2, 3))
    where_case(w, "scalar_condition_half", np.array([0.5]).reshape(1, 1, 1, 1), (2, 1, 2, 3), (1, 1, 1, 3))

    concat_split_cases(w, "channels_2_3", [(2, 2, 2, 2), (2, 3, 2, 2)], 1)
    concat_split_cases(w, "width_1_2_3", [(2, 2, 2, 1), (2, 2, 2, 2), (2, 2, 2, 3)], 3)

    slice_case(w, "reverse_height", [2, 3, 4, 5], [(0, 2, 1), (0, 3, 1), (3, None, -1), (0, 5, 1)])
    slice_case(w, "reverse_all_strided", [2, 3, 4, 5], [(1, None, -1), (2, None, -2), (3, None, -1), (4, None, -3)])
    slice_case(w, "rank2_steps", [5, 7], [(4, None, -2), (1, 7, 2)])
    slice_case(w, "copy", [2, 3, 4, 5], [(0, 2, 1), (0, 3, 1), (0, 4, 1), (0, 5, 1)])


if __name__ == "__main__":
    main()
