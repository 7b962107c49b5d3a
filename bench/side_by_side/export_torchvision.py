#!/usr/bin/python3
"""Exports torchvision networks with random weights to ONNX (opset 13), batch 1."""
import argparse
import os

import torch
import torchvision

MODELS = {
    "resnet18": (224, lambda: torchvision.models.resnet18()),
    "resnet50": (224, lambda: torchvision.models.resnet50()),
    "mobilenet_v2": (224, lambda: torchvision.models.mobilenet_v2()),
    "mobilenet_v3_small": (224, lambda: torchvision.models.mobilenet_v3_small()),
    "vit_b_16": (224, lambda: torchvision.models.vit_b_16()),
    "efficientnet_b0": (224, lambda: torchvision.models.efficientnet_b0()),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("names", nargs="*", default=list(MODELS))
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    torch.manual_seed(0)
    for name in args.names:
        path = os.path.join(args.out_dir, name + ".onnx")
        if os.path.exists(path):
            continue
        size, make = MODELS[name]
        model = make().eval()
        x = torch.randn(1, 3, size, size)
        torch.onnx.export(model, x, path + ".tmp", opset_version=13,
                          input_names=["input"], output_names=["output"])
        os.replace(path + ".tmp", path)
        print(path)


if __name__ == "__main__":
    main()
