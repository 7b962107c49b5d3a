#!/usr/bin/python3
"""Exports one network per family (grouped, dilated, asymmetric, 3-D and 1-D
convolutions, squeeze-excitation, dense concat, channel shuffle, recurrent
layers, small transformers, 7x7 depthwise with LayerNorm) to ONNX with random
weights, batch 1, opset 13.

    /usr/bin/python3 bench/side_by_side/export_families.py OUT_DIR [NAME ...]

Files are named fam_NAME.onnx; existing files are kept. Needs Debian's
python3-torch and python3-torchvision; never used by the build or the tests.
"""
import argparse
import os

import torch
import torchvision
from torchvision import models


class Lstm2(torch.nn.Module):
    """Two LSTM layers, 32 steps, input 64, hidden 128."""

    def __init__(self):
        super().__init__()
        self.lstm = torch.nn.LSTM(64, 128, num_layers=2)

    def forward(self, x):
        return self.lstm(x)[0]


class Encoder2(torch.nn.Module):
    """Two TransformerEncoder layers, width 256, 4 heads, 64 tokens."""

    def __init__(self):
        super().__init__()
        layer = torch.nn.TransformerEncoderLayer(256, 4, dim_feedforward=1024, dropout=0.0, batch_first=True)
        self.encoder = torch.nn.TransformerEncoder(layer, 2, enable_nested_tensor=False)

    def forward(self, x):
        return self.encoder(x)


class Audio1d(torch.nn.Module):
    """A raw-waveform classifier of 1-D convolutions (M5-like) on 16000 samples."""

    def __init__(self):
        super().__init__()
        layers, channels = [], 1
        for width, kernel, stride in ((128, 80, 4), (128, 3, 1), (256, 3, 1), (512, 3, 1)):
            layers += [torch.nn.Conv1d(channels, width, kernel, stride=stride, padding=kernel // 2),
                       torch.nn.BatchNorm1d(width), torch.nn.ReLU(), torch.nn.MaxPool1d(4)]
            channels = width
        self.features = torch.nn.Sequential(*layers)
        self.fc = torch.nn.Linear(channels, 35)

    def forward(self, x):
        return self.fc(self.features(x).mean(dim=2))


class Segmentation(torch.nn.Module):
    """The main output of a torchvision segmentation model."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, x):
        return self.model(x)["out"]


def image(size):
    return lambda: torch.randn(1, 3, size, size)


# name: (input maker, model maker)
MODELS = {
    "regnet_x_400mf": (image(224), lambda: models.regnet_x_400mf()),
    "resnext50_32x4d": (image(224), lambda: models.resnext50_32x4d()),
    "deeplabv3_mobilenet_v3_large": (image(256), lambda: Segmentation(models.segmentation.deeplabv3_mobilenet_v3_large(
        weights=None, weights_backbone=None, aux_loss=False))),
    "fcn_resnet50": (image(224), lambda: Segmentation(models.segmentation.fcn_resnet50(
        weights=None, weights_backbone=None, aux_loss=False))),
    "inception_v3": (image(299), lambda: models.inception_v3(weights=None, aux_logits=False, init_weights=False)),
    "mobilenet_v3_large": (image(224), lambda: models.mobilenet_v3_large()),
    "mnasnet1_0": (image(224), lambda: models.mnasnet1_0()),
    "squeezenet1_1": (image(224), lambda: models.squeezenet1_1()),
    "densenet121": (image(224), lambda: models.densenet121()),
    "shufflenet_v2_x1_0": (image(224), lambda: models.shufflenet_v2_x1_0()),
    "r3d_18": (lambda: torch.randn(1, 3, 8, 64, 64), lambda: models.video.r3d_18()),
    "vit_b_32": (image(224), lambda: models.vit_b_32()),
    "convnext_tiny": (image(224), lambda: models.convnext_tiny()),
    "lstm2": (lambda: torch.randn(32, 1, 64), Lstm2),
    "encoder2": (lambda: torch.randn(1, 64, 256), Encoder2),
    "audio1d": (lambda: torch.randn(1, 1, 16000), Audio1d),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir")
    parser.add_argument("names", nargs="*", default=list(MODELS), help="default: all of " + ", ".join(MODELS))
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    for name in args.names:
        path = os.path.join(args.out_dir, "fam_" + name + ".onnx")
        if os.path.exists(path):
            continue
        torch.manual_seed(0)
        make_input, make = MODELS[name]
        model = make().eval()
        x = make_input()
        # With gradients on, the encoder layers trace op by op instead of as one fused fast-path node.
        torch.onnx.export(model, x, path + ".tmp", opset_version=13,
                          input_names=["input"], output_names=["output"])
        os.replace(path + ".tmp", path)
        print(path, flush=True)


if __name__ == "__main__":
    print("torch", torch.__version__, "torchvision", torchvision.__version__)
    main()
