"""Transposed convolutions computed by torch in float64, for the
transposed-convolution kernel tests: the kernel tests' geometry table, one
case per block of five lines (the parameters "name nd batch group
in_per_group out_per_group bias threads" followed by the input sizes, kernel,
stride, begin pads, end pads and output padding of each axis; the float32
input, weight and bias; the output).

Where torch refuses a case (pads that differ at the two ends, an output
padding not below the stride), torch computes the whole transposed
convolution without pads and the output is its window: the elements past its
end, which no input reaches, hold the bias alone."""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F


def uniform(name, nd, n, k, s, p, e, op, ipg=3, opg=4):
    return dict(name=name, batch=1, group=1, ipg=ipg, opg=opg, bias=1, threads=4, inp=[n] * nd, kernel=[k] * nd,
                stride=[s] * nd, pad_begin=[p] * nd, pad_end=[e] * nd, out_pad=[op] * nd)


def cases():
    c = [
        uniform("k3s2p1", 2, 5, 3, 2, 1, 1, 0),
        uniform("k3s2p1_op1", 2, 5, 3, 2, 1, 1, 1),
        uniform("k2s2", 2, 6, 2, 2, 0, 0, 0),
        uniform("k4s2p1", 2, 7, 4, 2, 1, 1, 0),
        uniform("k7s3", 2, 4, 7, 3, 0, 0, 0),
        uniform("k1s2", 2, 5, 1, 2, 0, 0, 1),
        uniform("k3s1p1", 2, 9, 3, 1, 1, 1, 0),
        uniform("k3s1p0_wide", 2, 19, 3, 1, 0, 0, 0),
    ]
    s = uniform("strides3x2", 2, 6, 3, 2, 1, 0, 0)
    s.update(stride=[3, 2], inp=[4, 11])
    c.append(s)
    c.append(uniform("taps1_out_pad_past_end_pad", 2, 4, 2, 3, 0, 0, 2))
    c.append(uniform("taps2_out_pad_beyond_stride", 2, 4, 3, 2, 1, 1, 4))
    g = uniform("group2_opg3", 2, 5, 3, 2, 1, 1, 1, 2, 3)
    g.update(group=2)
    c.append(g)
    d = uniform("depthwise", 2, 6, 3, 2, 1, 1, 1, 1, 1)
    d.update(group=6)
    c.append(d)
    c.append(uniform("nd1_k4s2p1", 1, 21, 4, 2, 1, 1, 0))
    c.append(uniform("nd1_k3s3_op2", 1, 9, 3, 3, 0, 0, 2))
    c.append(uniform("nd3_k3s2p1", 3, 3, 3, 2, 1, 1, 1, 2, 2))
    c.append(uniform("nd3_k2s2", 3, 4, 2, 2, 0, 0, 0, 2, 2))
    for threads in (1, 3, 8):
        b = uniform("batch3_t%d" % threads, 2, 5, 3, 2, 1, 1, 1)
        b.update(batch=3, threads=threads)
        c.append(b)
    nb = uniform("no_bias", 2, 5, 4, 2, 1, 1, 0)
    nb.update(bias=0)
    c.append(nb)
    for st in range(1, 6):
        w = uniform("last_stride%d" % st, 2, 4, 3, 1, 1, 1, 0)
        w.update(inp=[4, 29], stride=[1, st], kernel=[3, st + 1], pad_begin=[1, 0], pad_end=[1, 0])
        c.append(w)
    for opg in (1, 2, 3, 4, 7, 11):
        r = uniform("rows%d" % opg, 2, 6, 3, 1, 1, 1, 0, 5, opg)
        r.update(inp=[5, 22])
        c.append(r)
    for opg in (4, 7, 11):
        r = uniform("phase_rows%d" % opg, 2, 5, 3, 2, 1, 1, 1, 3, opg)
        r.update(inp=[5, 22])
        c.append(r)
    t = uniform("kernel_beyond_input_leading", 2, 2, 1, 1, 0, 0, 0, 4, 5)
    t.update(inp=[2, 3], kernel=[13, 1])
    c.append(t)
    t = uniform("kernel_beyond_input_last", 2, 2, 1, 1, 0, 0, 0, 3, 5)
    t.update(inp=[3, 2], kernel=[2, 27], pad_begin=[1, 3], pad_end=[0, 5])
    c.append(t)
    c.append(uniform("kernel_beyond_input_phases", 2, 2, 7, 2, 1, 2, 1, 3, 4))
    c.append(uniform("kernel_beyond_input_nd1", 1, 3, 17, 1, 2, 0, 0, 2, 3))
    c.append(uniform("kernel_beyond_input_nd3", 3, 2, 5, 1, 1, 1, 0, 2, 2))
    return c


def transposed(x, w, b, c):
    nd = len(c["inp"])
    fn = (F.conv_transpose1d, F.conv_transpose2d, F.conv_transpose3d)[nd - 1]
    accepted = c["pad_begin"] == c["pad_end"] and all(op < s for op, s in zip(c["out_pad"], c["stride"]))
    if accepted:
        return fn(x, w, b, stride=c["stride"], padding=c["pad_begin"], output_padding=c["out_pad"],
                  groups=c["group"])
    full = fn(x, w, None, stride=c["stride"], groups=c["group"])
    out = [(i - 1) * s + k + op - p - e for i, k, s, p, e, op in
           zip(c["inp"], c["kernel"], c["stride"], c["pad_begin"], c["pad_end"], c["out_pad"])]
    y = torch.zeros(list(full.shape[:2]) + out, dtype=torch.float64)
    src, dst = [slice(None), slice(None)], [slice(None), slice(None)]
    for j in range(nd):
        n = min(out[j], full.shape[2 + j] - c["pad_begin"][j])
        src.append(slice(c["pad_begin"][j], c["pad_begin"][j] + n))
        dst.append(slice(0, n))
    y[tuple(dst)] = full[tuple(src)]
    if b is not None:
        y += b.reshape([1, -1] + [1] * nd)
    return y


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(43)
    lines = []
    for c in cases():
        cin, cout = c["group"] * c["ipg"], c["group"] * c["opg"]
        x = rng.uniform(-1.0, 1.0, size=[c["batch"], cin] + c["inp"]).astype(np.float32)
        w = rng.uniform(-1.0, 1.0, size=[cin, c["opg"]] + c["kernel"]).astype(np.float32)
        b = rng.uniform(-1.0, 1.0, size=[cout]).astype(np.float32) if c["bias"] else np.zeros(0, np.float32)
        y = transposed(torch.from_numpy(x).double(), torch.from_numpy(w).double(),
                       torch.from_numpy(b).double() if c["bias"] else None, c)
        head = [c["name"], len(c["inp"]), c["batch"], c["group"], c["ipg"], c["opg"], c["bias"], c["threads"]]
        for key in ("inp", "kernel", "stride", "pad_begin", "pad_end", "out_pad"):
            head += c[key]
        lines.append(" ".join(str(v) for v in head))
        for a in (x, w, b):
            lines.append(" ".join("%.9g" % v for v in a.ravel()))
        lines.append(" ".join("%.17g" % v for v in y.numpy().ravel()))
    with open(os.path.join(out_dir, "deconvolution_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
