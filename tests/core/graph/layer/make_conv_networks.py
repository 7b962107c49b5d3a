"""Writes small whole networks built of convolutions (and an LSTM) with
torch's outputs in float64, for the network tests of the convolution layers.

Into the folder given as the only argument, per network <name>:
- <name>.onnx, <name>.x.bin (input, float32), <name>.y.bin (torch's output in
  float64, stored as float32), <name>.shape.txt (input shape, then output
  shape, one line each);
- networks.txt: the names, one a line; full.txt: the torchvision networks
  whose test waits for operators not built yet (their outputs from torch in
  float32).
"""
import os
import sys

import numpy as np
import onnx
import torch
import torch.nn as nn
import torchvision
from onnx import TensorProto, helper, numpy_helper
from torch.nn.utils.fusion import fuse_conv_bn_eval

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
torch.manual_seed(20261219)
names = []


def save(name, x, y):
    x.astype("<f4").tofile(os.path.join(out, name + ".x.bin"))
    y.astype("<f4").tofile(os.path.join(out, name + ".y.bin"))
    with open(os.path.join(out, name + ".shape.txt"), "w") as f:
        f.write(" ".join(map(str, x.shape)) + "\n" + " ".join(map(str, y.shape)) + "\n")


def export(name, model, shape, listed=True):
    model.eval()
    x = torch.rand(shape) * 2 - 1
    torch.onnx.export(model, x, os.path.join(out, name + ".onnx"), opset_version=13, input_names=["x"],
                      output_names=["y"])
    # The networks tested today in float64; the full ones, whose test waits
    # for operators not built yet, in float32 to keep the generation short.
    with torch.no_grad():
        y = (model.double()(x.double()) if listed else model(x)).numpy()
    save(name, x.numpy(), y)
    if listed:
        names.append(name)


def fuse(module):
    """Folds every BatchNorm that follows a convolution into it."""
    for child in module.children():
        fuse(child)
    if isinstance(module, nn.Sequential):
        layers = list(module)
        merged = []
        i = 0
        while i < len(layers):
            if isinstance(layers[i], nn.Conv2d) and i + 1 < len(layers) and isinstance(layers[i + 1], nn.BatchNorm2d):
                merged.append(fuse_conv_bn_eval(layers[i], layers[i + 1]))
                i += 2
            else:
                merged.append(layers[i])
                i += 1
        for k in list(module._modules):
            del module._modules[k]
        for k, layer in enumerate(merged):
            module.add_module(str(k), layer)
    return module


# MobileNetV2 trunk: the blocks without a shortcut, every BatchNorm folded.
features = torchvision.models.mobilenet_v2(weights=None).features.eval()
trunk = nn.Sequential(*[features[i] for i in (0, 1, 2, 4, 7, 11, 14, 17, 18)])
export("mobilenet_v2_trunk", fuse(trunk), (1, 3, 224, 224))


def block(cin, mid, cout, stride):
    return [nn.Conv2d(cin, mid, 1), nn.ReLU(), nn.Conv2d(mid, mid, 3, stride, 1), nn.ReLU(), nn.Conv2d(mid, cout, 1),
            nn.ReLU()]


# A ResNet-50-shaped plain chain: the stem, a strided 1x1 in place of the
# max-pool, one bottleneck per stage down to 2048 x 7 x 7, a 7x7 head.
chain = nn.Sequential(nn.Conv2d(3, 64, 7, 2, 3), nn.ReLU(), nn.Conv2d(64, 64, 1, 2), nn.ReLU(),
                      *block(64, 64, 256, 1), *block(256, 128, 512, 2), *block(512, 256, 1024, 2),
                      *block(1024, 512, 2048, 2), nn.Conv2d(2048, 64, 7))
export("resnet50_chain", chain, (1, 3, 224, 224))

decoder = nn.Sequential(nn.ConvTranspose2d(64, 32, 4, 2, 1), nn.ReLU(), nn.ConvTranspose2d(32, 16, 4, 2, 1))
export("deconv_decoder", decoder, (1, 64, 8, 8))

stack1d = nn.Sequential(nn.Conv1d(8, 16, 9, padding=4), nn.ReLU(), nn.Conv1d(16, 16, 33, padding=16), nn.ReLU(),
                        nn.Conv1d(16, 4, 9))
export("conv1d_stack", stack1d, (1, 8, 256))

# An LSTM node written with onnx.helper from a torch LSTM (gates reordered
# from torch's i, f, g, o to ONNX's i, o, f, c) whose Y_h feeds a MatMul.
T, N, I, H, K = 12, 3, 10, 16, 5
lstm = nn.LSTM(I, H).double()
head = torch.rand(H, K, dtype=torch.float64) * 2 - 1
order = np.concatenate([np.arange(0, H), np.arange(3 * H, 4 * H), np.arange(H, 2 * H), np.arange(2 * H, 3 * H)])
Wt = lstm.weight_ih_l0.detach().numpy()[order][None].astype(np.float32)
Rt = lstm.weight_hh_l0.detach().numpy()[order][None].astype(np.float32)
Bt = np.concatenate([lstm.bias_ih_l0.detach().numpy()[order], lstm.bias_hh_l0.detach().numpy()[order]])[None]
x = (torch.rand(T, N, I) * 2 - 1).numpy()
nodes = [helper.make_node("LSTM", ["x", "W", "R", "B"], ["", "y_h"], hidden_size=H),
         helper.make_node("MatMul", ["y_h", "head"], ["y"])]
inits = [numpy_helper.from_array(Wt, "W"), numpy_helper.from_array(Rt, "R"),
         numpy_helper.from_array(Bt.astype(np.float32), "B"),
         numpy_helper.from_array(head.numpy().astype(np.float32), "head")]
graph = helper.make_graph(nodes, "lstm_head", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [T, N, I])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, N, K])], inits)
onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), os.path.join(out, "lstm_head.onnx"))
with torch.no_grad():
    # The float32 weights as ONNX holds them, in double.
    for name, value in (("weight_ih_l0", Wt[0]), ("weight_hh_l0", Rt[0])):
        getattr(lstm, name).copy_(torch.from_numpy(value[np.argsort(order)].astype(np.float64)))
    lstm.bias_ih_l0.copy_(torch.from_numpy(Bt[0, :4 * H][np.argsort(order)].astype(np.float32).astype(np.float64)))
    lstm.bias_hh_l0.copy_(torch.from_numpy(Bt[0, 4 * H:][np.argsort(order)].astype(np.float32).astype(np.float64)))
    _, (h, _) = lstm(torch.from_numpy(x).double())
    y = (h @ torch.from_numpy(head.numpy().astype(np.float32)).double()).numpy()
save("lstm_head", x, y)
names.append("lstm_head")

# The full networks; their test waits for pooling and the other operators.
export("resnet18", torchvision.models.resnet18(weights=None), (1, 3, 224, 224), listed=False)
export("mobilenet_v2", torchvision.models.mobilenet_v2(weights=None), (1, 3, 224, 224), listed=False)

with open(os.path.join(out, "networks.txt"), "w") as f:
    f.write("\n".join(names) + "\n")
with open(os.path.join(out, "full.txt"), "w") as f:
    f.write("resnet18\nmobilenet_v2\n")
