"""Where the benches find ONNX Runtime's node package: the folder given, else
$TOVRA_ORT_DIR, else BUILD/peers/ort, where the pinned package is installed
(without its install scripts) on first use."""
import os
import subprocess

ORT_PACKAGE = "onnxruntime-node@1.30.0"


def ort_folder(build, given=None):
    folder = given or os.environ.get("TOVRA_ORT_DIR")
    if folder:
        return os.path.abspath(folder)
    folder = os.path.join(build, "peers", "ort")
    if not os.path.isdir(os.path.join(folder, "node_modules", "onnxruntime-node")):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["npm", "init", "-y"], cwd=folder, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["npm", "install", "--ignore-scripts", ORT_PACKAGE], cwd=folder, check=True)
    return folder
