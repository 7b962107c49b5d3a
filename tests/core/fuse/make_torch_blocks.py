"""Writes torchvision blocks and hand-written torch expressions exported to
ONNX, with torch's float64 outputs, for the layer fusion tests.

Into the folder given as the only argument, in the layout of
make_fuse_models.py (<model>.onnx, <model>.in0.bin, <model>.out0.bin and
cases.txt), each case's expectation given as counts instead of full rows:
    rows <n>                   the fused build has n layers
    type <type> <n>            n of them have this type
    named <layer> <type>       one of them has this name and type
The exported node list of every block is checked before it is written.
"""
import os
import sys
import warnings

import numpy as np
import onnx
import torch
import torch.nn as nn
from torchvision.models.mobilenetv2 import InvertedResidual
from torchvision.models.mobilenetv3 import InvertedResidual as InvertedResidualV3
from torchvision.models.mobilenetv3 import InvertedResidualConfig
from torchvision.models.resnet import BasicBlock
from torchvision.models.vision_transformer import MLPBlock
from torchvision.ops import Conv2dNormActivation, SqueezeExcitation

warnings.filterwarnings("ignore")
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
torch.manual_seed(20261219)
cases = []
CONV = "Convolution"


def randomise_norms(module):
    """Random BN statistics: a plain eval export would fold BN, and equal
    statistics get merged through Identity nodes."""
    for m in module.modules():
        if isinstance(m, nn.BatchNorm2d):
            n = m.num_features
            m.weight.data = torch.rand(n) + 0.5
            m.bias.data = torch.rand(n) - 0.5
            m.running_mean = torch.rand(n) - 0.5
            m.running_var = torch.rand(n) + 0.5
    return module


def export(name, module, shapes, ops, opset=13, expect=()):
    """Exports, checks the node list (ops: the op types in order), writes the
    inputs and torch's float64 outputs, and records the case."""
    module = randomise_norms(module).eval()
    xs = [torch.rand(s) * 4 - 2 for s in shapes]
    path = os.path.join(out, name + ".onnx")
    names = ["x%d" % i for i in range(len(xs))]
    torch.onnx.export(module, tuple(xs), path, opset_version=opset, training=torch.onnx.TrainingMode.PRESERVE,
                      input_names=names, output_names=["y"])
    model = onnx.load(path)
    nodes = [n for n in model.graph.node if n.op_type != "Constant"]
    got = [n.op_type for n in nodes]
    assert got == ops, (name, got)
    with torch.no_grad():
        y = module.double()(*[x.double() for x in xs]).numpy()
    lines = ["case\t%s\t%s\t-" % (name, name)]
    for i, x in enumerate(xs):
        x.numpy().astype("<f4").tofile(os.path.join(out, "%s.in%d.bin" % (name, i)))
        lines.append("\t".join(["in", names[i]] + [str(d) for d in x.shape]))
    y.astype("<f8").tofile(os.path.join(out, name + ".out0.bin"))
    lines.append("out\ty")
    for e in expect(nodes) if callable(expect) else expect:
        lines.append("\t".join(str(v) for v in e))
    lines.append("end")
    cases.append("\n".join(lines))


def conv_act(act_op, kind, extra=()):
    return [("rows", 1), ("type", CONV + "/" + kind + "[FUSED]", 1)]


# Conv -> BN -> activation: one fused convolution each.
for label, layer, ops, kind in [
        ("relu", nn.ReLU, ["Relu"], "Relu"), ("relu6", nn.ReLU6, ["Clip"], "Clip"),
        ("silu", nn.SiLU, ["Sigmoid", "Mul"], "Swish"), ("mish", nn.Mish, ["Softplus", "Tanh", "Mul"], "Mish")]:
    export("cna_" + label, Conv2dNormActivation(3, 8, activation_layer=layer), [(1, 3, 9, 9)],
           ["Conv", "BatchNormalization"] + ops, expect=conv_act(ops, kind))
export("cna_gelu", Conv2dNormActivation(3, 8, activation_layer=nn.GELU, inplace=None), [(1, 3, 9, 9)],
       ["Conv", "BatchNormalization", "Div", "Erf", "Add", "Mul", "Mul"], expect=conv_act(None, "Gelu"))
export("cna_hardswish_opset14", Conv2dNormActivation(3, 8, activation_layer=nn.Hardswish), [(1, 3, 9, 9)],
       ["Conv", "BatchNormalization", "HardSwish"], opset=14, expect=conv_act(None, "HardSwish"))
# At opset 13 hard swish is HardSigmoid (alpha 1/6) times x.
export("cna_hardswish_opset13", Conv2dNormActivation(3, 8, activation_layer=nn.Hardswish), [(1, 3, 9, 9)],
       ["Conv", "BatchNormalization", "HardSigmoid", "Mul"], expect=conv_act(None, "HardSwish"))

# resnet's BasicBlock: conv-bn-relu, conv-bn, the shortcut Add, then Relu.
export("basic_block", BasicBlock(16, 16), [(1, 16, 10, 10)],
       ["Conv", "BatchNormalization", "Relu", "Conv", "BatchNormalization", "Add", "Relu"],
       expect=[("rows", 4), ("type", CONV + "/Relu[FUSED]", 1), ("type", CONV, 1), ("type", "Eltwise", 1),
               ("type", "Relu", 1)])

# MobileNetV2's InvertedResidual: Clip fused into the pointwise and the
# depthwise convolutions, the projection folded, the shortcut kept.
export("inverted_residual", InvertedResidual(16, 16, 1, 4), [(1, 16, 10, 10)],
       ["Conv", "BatchNormalization", "Clip", "Conv", "BatchNormalization", "Clip", "Conv", "BatchNormalization",
        "Add"],
       expect=[("rows", 4), ("type", CONV + "/Clip[FUSED]", 2), ("type", CONV, 1), ("type", "Eltwise", 1)])

# SqueezeExcitation: its Sigmoid goes into the second convolution; the scale
# times the input is no Swish, the Mul's other operand not being the
# Sigmoid's input.
export("squeeze_excitation", SqueezeExcitation(8, 4), [(1, 8, 6, 6)],
       ["GlobalAveragePool", "Conv", "Relu", "Conv", "Sigmoid", "Mul"],
       expect=[("rows", 4), ("type", "Pooling", 1), ("type", CONV + "/Relu[FUSED]", 1),
               ("type", CONV + "/Sigmoid[FUSED]", 1), ("type", "Eltwise", 1)])

# MobileNetV3's block with squeeze-excitation at opset 13: hard swish goes
# into the expansion and the depthwise convolutions; the gate's HardSigmoid
# goes into the second squeeze convolution and its product stays, its other
# operand not being the HardSigmoid's input.
export("inverted_residual_v3_se",
       InvertedResidualV3(InvertedResidualConfig(16, 3, 48, 16, True, "HS", 1, 1, 1.0), nn.BatchNorm2d),
       [(1, 16, 10, 10)],
       ["Conv", "BatchNormalization", "HardSigmoid", "Mul", "Conv", "BatchNormalization", "HardSigmoid", "Mul",
        "GlobalAveragePool", "Conv", "Relu", "Conv", "HardSigmoid", "Mul", "Conv", "BatchNormalization", "Add"],
       expect=[("rows", 8), ("type", CONV + "/HardSwish[FUSED]", 2), ("type", "Pooling", 1),
               ("type", CONV + "/Relu[FUSED]", 1), ("type", CONV + "/HardSigmoid[FUSED]", 1), ("type", CONV, 1),
               ("type", "Eltwise", 2), ("type", "HardSigmoid", 0)])


# LayerNorm at opset 13 is spelled out element by element: one
# LayerNormalization.
export("layer_norm_opset13", nn.LayerNorm(12), [(2, 5, 12)],
       ["ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"],
       expect=[("rows", 1), ("type", "LayerNormalization", 1)])


# The vision transformer's MLP: Linear (MatMul, Add), GELU, Linear.
def mlp_expect(nodes):
    bias_add = nodes[1].output[0]
    return [("rows", 5), ("named", "gelu_fused_" + bias_add, "Gelu"), ("type", "MatMul", 2),
            ("type", "Eltwise", 2)]


export("mlp_block", MLPBlock(8, 16, 0.0), [(1, 5, 8)],
       ["MatMul", "Add", "Div", "Erf", "Add", "Mul", "Mul", "MatMul", "Add"], expect=mlp_expect)


class Lambda(nn.Module):
    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, *x):
        return self.fn(*x)


export("hardswish_by_hand", Lambda(lambda x: torch.relu(x) * (torch.clamp(torch.relu(x) + 3, 0, 6) / 6)),
       [(2, 3, 5)], ["Relu", "Add", "Clip", "Div", "Mul"],
       expect=lambda nodes: [("rows", 2), ("named", "hardswish_fused_" + nodes[0].output[0], "HardSwish")])
export("relu6_no_hardswish", Lambda(lambda x: torch.relu(x) * nn.functional.relu6(torch.relu(x) + 3) / 6),
       [(2, 3, 5)], ["Relu", "Add", "Relu", "Clip", "Mul", "Div"],
       expect=[("rows", 6), ("type", "HardSwish", 0)])
export("mul_before_div", Lambda(lambda x: torch.relu(x) * torch.clamp(torch.relu(x) + 3, 0, 6) / 6),
       [(2, 3, 5)], ["Relu", "Add", "Clip", "Mul", "Div"],
       expect=[("rows", 5), ("type", "HardSwish", 0)])


def attention_expect(nodes):
    transpose = [n for n in nodes if n.op_type == "Transpose"][0].output[0]
    return [("rows", 2), ("named", "UniversalGemm_fused_" + transpose, "UniversalGemm")]


# q is a graph input: the Transpose of k is the one layer to start from.
export("attention_scores", Lambda(lambda q, k: q @ k.transpose(-2, -1) / 8),
       [(1, 2, 4, 8), (1, 2, 6, 8)], ["Transpose", "MatMul", "Div"], expect=attention_expect)
export("einsum_scores", Lambda(lambda q, k: torch.einsum("bhqd,bhkd->bhqk", torch.relu(q), k) * 0.125),
       [(1, 2, 4, 8), (1, 2, 6, 8)], ["Relu", "Einsum", "Mul"],
       expect=lambda nodes: [("rows", 2), ("named", "UniversalGemm_fused_" + nodes[0].output[0], "UniversalGemm")])

with open(os.path.join(out, "cases.txt"), "w") as f:
    f.write("\n".join(cases) + "\n")
