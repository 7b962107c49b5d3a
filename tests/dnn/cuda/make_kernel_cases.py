"""Writes the cases of the CUDA kernels' index and resampling rules with
numpy's answers (and python3-onnx's Resize reference): broadcast copies,
operand offsets under broadcasting, resize in both layouts, depth-space
rearrangements and the rows of the normalisation descriptor. Same format
and reader as make_data_movement_cases.py; records of four are innermost
axis first.

Usage: make_kernel_cases.py <output folder>
"""
import itertools
import os
import sys

import numpy as np
from onnx.backend.test.case.node.resize import interpolate_nd, linear_coeffs, nearest_coeffs

from make_data_movement_cases import Writer, floats, ints, stored


def broadcast_cases(w):
    # Destination (x, y, z, w) = (3, 4, 5, 2): numpy shape (2, 5, 4, 3).
    dst = (2, 5, 4, 3)
    for flags in itertools.product((0, 1), repeat=4):  # x, y, z, w
        src = tuple(1 if flags[3 - k] else dst[k] for k in range(4))
        source = np.arange(np.prod(src)).reshape(src)
        w.case("broadcast", "flags_" + "".join(map(str, flags)), shape=ints(reversed(dst)), flags=ints(flags),
               out=ints(np.broadcast_to(source, dst).ravel()))
    # The three flag sets of GEMM's addend on a (N 1, C 1, H 3, W 5) output.
    for name, flags in (("gemm_row", (0, 1, 1, 1)), ("gemm_column", (1, 0, 0, 0)), ("gemm_scalar", (1, 1, 1, 1))):
        gemm = (1, 1, 3, 5)
        src = tuple(1 if flags[3 - k] else gemm[k] for k in range(4))
        source = np.arange(np.prod(src)).reshape(src)
        w.case("broadcast", name, shape=ints(reversed(gemm)), flags=ints(flags),
               out=ints(np.broadcast_to(source, gemm).ravel()))


def operand_case(w, name, a_shape, b_shape, out_shape):
    """Shapes in numpy order (N, C, H, W); the offsets each operand is read at."""
    def offsets(shape):
        return np.broadcast_to(np.arange(np.prod(shape)).reshape(shape), out_shape).ravel()
    w.case("operands", name, a=ints(reversed(a_shape)), b=ints(reversed(b_shape)), out=ints(reversed(out_shape)),
           a_offsets=ints(offsets(a_shape)), b_offsets=ints(offsets(b_shape)))


def operand_cases(w):
    operand_case(w, "two_per_channel", (1, 3, 1, 1), (1, 3, 1, 1), (2, 3, 4, 5))
    operand_case(w, "scalar_and_per_channel", (1, 1, 1, 1), (1, 3, 1, 1), (2, 3, 4, 5))
    operand_case(w, "row_and_column", (1, 1, 3, 1), (1, 1, 1, 4), (1, 1, 3, 4))
    operand_case(w, "full_and_plane", (2, 3, 4, 5), (1, 1, 4, 5), (2, 3, 4, 5))
    operand_case(w, "batch_and_width", (2, 1, 1, 1), (1, 1, 1, 5), (2, 3, 4, 5))


def to_nhwc(array):
    """A logical (N, C, H, W) array as NHWC storage."""
    return np.transpose(array, (0, 2, 3, 1))


def resize_case(w, name, shape, scales, mode, transform, layout):
    """shape: the logical shape of rank k (the last k of N, C, H, W); scales one per axis."""
    k = len(shape)
    data = np.arange(np.prod(shape), dtype=np.float64).reshape(shape) * 0.5 - 3.0
    transform_names = {0: "half_pixel", 1: "pytorch_half_pixel", 2: "align_corners", 3: "asymmetric",
                       4: "tf_half_pixel_for_nn"}
    if mode == 0:
        # Nearest is separable: one axis at a time, down where it grows or
        # keeps its extent, up where it shrinks.
        out = data
        for axis in range(k):
            axis_scales = [1.0] * k
            axis_scales[axis] = scales[axis]
            rounding = "floor" if scales[axis] >= 1 else "ceil"
            out = interpolate_nd(out, lambda ratio, r=rounding: nearest_coeffs(ratio, mode=r),
                                 scale_factors=axis_scales,
                                 coordinate_transformation_mode=transform_names[transform])
    else:
        out = interpolate_nd(data, linear_coeffs, scale_factors=list(scales),
                             coordinate_transformation_mode=transform_names[transform])
    full_in = data.reshape((1,) * (4 - k) + data.shape)
    full_out = out.reshape((1,) * (4 - k) + out.shape)
    if layout == 1:
        full_in, full_out = to_nhwc(full_in), to_nhwc(full_out)
    w.case("resize", name, a=ints(stored(full_in)), b=ints(stored(full_out)), k=str(k), scales=floats(scales),
           mode=str(mode), transform=str(transform), layout=str(layout), input=floats(full_in.ravel()),
           out=floats(full_out.ravel()))


def resize_cases(w):
    for layout, word in ((0, "nchw"), (1, "nhwc")):
        for transform, tname in ((3, "asymmetric"), (0, "half_pixel")):
            resize_case(w, f"nearest_2d_{tname}_{word}", (3, 4), (4.0, 0.5), 0, transform, layout)
            resize_case(w, f"nearest_4d_{tname}_{word}", (2, 3, 4, 8), (1.0, 2.0, 0.5, 0.25), 0, transform, layout)
        for transform, tname in ((0, "half_pixel"), (3, "asymmetric"), (2, "align_corners"),
                                 (1, "pytorch_half_pixel")):
            resize_case(w, f"linear_2d_{tname}_{word}", (3, 4), (2.0, 0.5), 1, transform, layout)
            resize_case(w, f"linear_4d_{tname}_{word}", (2, 3, 4, 5), (1.0, 2.0, 1.5, 2.0), 1, transform, layout)


def depth_to_space(x, s, mode):
    n, c, h, wd = x.shape
    if mode == "DCR":
        t = x.reshape(n, s, s, c // (s * s), h, wd).transpose(0, 3, 4, 1, 5, 2)
    else:
        t = x.reshape(n, c // (s * s), s, s, h, wd).transpose(0, 1, 4, 2, 5, 3)
    return t.reshape(n, c // (s * s), h * s, wd * s)


def space_to_depth(x, s):
    n, c, h, wd = x.shape
    t = x.reshape(n, c, h // s, s, wd // s, s).transpose(0, 3, 5, 1, 2, 4)
    return t.reshape(n, c * s * s, h // s, wd // s)


def depth_space_cases(w):
    for name, shape, s in (("s2_c8", (2, 8, 2, 3), 2), ("s3_c18", (1, 18, 2, 2), 3), ("s1", (1, 3, 2, 2), 1),
                           ("s2_c4", (1, 4, 3, 2), 2)):
        x = np.arange(np.prod(shape)).reshape(shape)
        for mode in ("CRD", "DCR"):
            y = depth_to_space(x, s, mode)
            w.case("depth_to_space", f"{mode.lower()}_{name}", src=ints(stored(x)), dst=ints(stored(y)), s=str(s),
                   dcr=str(int(mode == "DCR")), out=ints(y.ravel()))
    for name, shape, s in (("s2", (2, 3, 4, 6), 2), ("s3", (1, 2, 3, 6), 3)):
        x = np.arange(np.prod(shape)).reshape(shape)
        y = space_to_depth(x, s)
        w.case("space_to_depth", name, src=ints(stored(x)), dst=ints(stored(y)), s=str(s), out=ints(y.ravel()))


def normalize_cases(w):
    shape = (2, 3, 4, 5)
    x = np.arange(np.prod(shape), dtype=np.float64).reshape(shape) - 50.0
    for mask in range(1, 16):
        axes = tuple(k for k in range(4) if mask >> k & 1)
        w.case("normalize", f"axes_{mask:04b}", extents=ints(shape), axes=str(mask),
               sums=floats(np.sum(x, axis=axes).ravel()), squares=floats(np.sum(x * x, axis=axes).ravel()))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    w = Writer(os.path.join(folder, "cases.txt"))
    broadcast_cases(w)
    operand_cases(w)
    resize_cases(w)
    depth_space_cases(w)
    normalize_cases(w)
    w.out.close()


if __name__ == "__main__":
    main()
