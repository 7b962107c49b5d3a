#!/usr/bin/python3
"""One ONNX model through tovra's profile and ONNX Runtime's per-node profile,
layer by layer, matched by output name and sorted by the time tovra loses.

    /usr/bin/python3 bench/side_by_side/side_by_side.py MODEL.onnx [--threads N] [--memory-mode M] [--isa SET]
                                                        [--ort-isa avx2] [--no-chain] [--build DIR] [--ort DIR]

The first two lines are the whole-network medians. --isa caps the instruction
set tovra's kernels are picked from (TOVRA_CPU_ISA_CAP); ONNX Runtime runs its
own best, or with --ort-isa avx2 its AVX2 kernels: BUILD/bin/side_by_side/
libpeer_isa_cap.so is preloaded into its process and hides AVX-512 from its
cpuid (CPUID faulting; x86-64 Linux). ONNX Runtime comes from
--ort DIR or $TOVRA_ORT_DIR (a folder holding node_modules/onnxruntime-node),
else it is installed once into BUILD/peers/ort.
"""
import argparse
import json
import os
import subprocess
import sys

import onnx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ort_peer import ort_folder  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def run_tovra(args):
    # In a folder of its own beside a copy of the BLAS module, where the build has one.
    tool = os.path.join(args.build, "bin", "side_by_side", "side_by_side_tovra")
    if not os.path.exists(tool):
        tool = os.path.join(args.build, "bin", "side_by_side_tovra")
    text = subprocess.run([tool, args.model, "--threads", str(args.threads), "--env", str(args.env),
                           "--runs", str(args.runs), "--profiled", str(args.profiled),
                           "--warmups", str(args.warmups)]
                          + (["--memory-mode", str(args.memory_mode)] if args.memory_mode is not None else [])
                          + (["--no-chain"] if args.no_chain else []),
                          check=True, stdout=subprocess.PIPE, universal_newlines=True,
                          env=dict(os.environ, **({"TOVRA_CPU_ISA_CAP": args.isa} if args.isa else {}))).stdout
    median, layers = None, []
    for line in text.splitlines():
        cells = line.split("\t")
        if cells[0] == "isa":
            args.ran_isa = cells[1]
        elif cells[0] == "median_ms":
            median = float(cells[1])
        elif cells[0] == "profiled_ms":
            args.profiled_ms = float(cells[1])
        elif cells[0] == "layer" and len(cells) == 7:
            _, name, kind, output, us, family, isa = cells
            layers.append({"name": name, "type": kind, "output": output,
                           "us": float(us) if us != "N/A" else 0.0,
                           "kernel": "" if family == "-" else family + " " + isa})
    return median, layers


def run_ort(args, folder):
    env = dict(os.environ)
    if args.ort_isa:
        cap = os.path.join(args.build, "bin", "side_by_side", "libpeer_isa_cap.so")
        if not os.path.exists(cap):
            sys.exit("side_by_side: %s is missing (build the bench target peer_isa_cap)" % cap)
        env["LD_PRELOAD"] = cap
    text = subprocess.run(["node", os.path.join(HERE, "ort_profile.js"), folder, args.model, str(args.threads),
                           str(args.runs), str(args.profiled), str(args.warmups)],
                          check=True, stdout=subprocess.PIPE, universal_newlines=True, env=env).stdout
    result = json.loads(text)
    return result["median_ms"], result["nodes"]


def ort_key(name, outputs, nodes):
    """The model output an ONNX Runtime node stands for: re-laid-out nodes are
    named after their output with a suffix, fused ones keep a node name as a
    prefix."""
    for candidate in (name, name[:-len("_nchwc")] if name.endswith("_nchwc") else None):
        if candidate and candidate in outputs:
            return candidate
        if candidate and candidate in nodes:
            return nodes[candidate]
    best = ""
    for node in nodes:
        if name.startswith(node) and len(node) > len(best):
            best = node
    return nodes[best] if best else name


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"),
                        help="tovra build folder (default: build/ of this checkout)")
    parser.add_argument("--ort", help="folder with node_modules/onnxruntime-node (or $TOVRA_ORT_DIR)")
    parser.add_argument("--env", type=int, default=0, help="tovra execution environment (default 0)")
    parser.add_argument("--runs", type=int, default=15, help="timed whole inferences for the medians")
    parser.add_argument("--profiled", type=int, default=10, help="profiled inferences")
    parser.add_argument("--warmups", type=int, default=3)
    parser.add_argument("--memory-mode", type=int, help="tovraSetMemoryMode before opening (default: the network's own)")
    parser.add_argument("--isa", choices=["avx512", "avx2", "sse2", "portable"], help="highest instruction set for tovra's kernels "
                        "(default: the processor's best)")
    parser.add_argument("--ort-isa", choices=["avx2"], help="hide AVX-512 from ONNX Runtime (default: its best)")
    parser.add_argument("--no-chain", action="store_true", help="run tovra without chained execution")
    parser.add_argument("--top", type=int, default=0, help="print only the N layers that lose most")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.ran_isa = "?"
    args.profiled_ms = float("nan")

    graph = onnx.load(args.model, load_external_data=False).graph
    outputs = {o for n in graph.node for o in n.output}
    nodes = {n.name: n.output[0] for n in graph.node if n.name and n.output}

    folder = ort_folder(args.build, args.ort)
    tovra_median, layers = run_tovra(args)
    ort_median, ort_nodes = run_ort(args, folder)

    print("tovra        %9.3f ms  (%d thread%s, %s)" % (tovra_median, args.threads, "" if args.threads == 1 else "s",
                                                     args.ran_isa))
    print("onnxruntime  %9.3f ms  ratio %.2f  (%s)" % (ort_median, tovra_median / ort_median,
                                                      args.ort_isa or "its best"))

    rows = {}
    # A fused layer is named after its first layer's output and writes the
    # last one's; ONNX Runtime's fused node may stand for either.
    by_name = {}
    for layer in layers:
        key = layer["output"] or layer["name"]
        row = rows.setdefault(key, {"tovra": 0.0, "ort": 0.0, "type": "", "kernel": "", "op": ""})
        row["tovra"] += layer["us"]
        row["type"] = layer["type"]
        row["kernel"] = layer["kernel"]
        if layer["name"] != key:
            by_name[layer["name"]] = key
    for node in ort_nodes:
        key = ort_key(node["name"], outputs, nodes)
        if key not in rows and key in by_name:
            key = by_name[key]
        row = rows.setdefault(key, {"tovra": 0.0, "ort": 0.0, "type": "", "kernel": "", "op": ""})
        row["ort"] += node["us"]
        row["op"] = row["op"] + ("+" if row["op"] else "") + node["op"]
    order = sorted(rows.items(), key=lambda kv: kv[1]["ort"] - kv[1]["tovra"])
    if args.top:
        order = order[:args.top]
    total_t = sum(r["tovra"] for r in rows.values())
    total_o = sum(r["ort"] for r in rows.values())
    # The time outside the layers is the profiled inferences' own median less
    # the layer sum; the whole-network median above comes from another stretch.
    print("layer sums   tovra %.3f ms (its profiled inferences %.3f ms), onnxruntime %.3f ms"
          % (total_t / 1000, args.profiled_ms, total_o / 1000))
    print()
    print("%-62s %9s %9s %9s  %-18s %-22s %s" % ("output", "tovra us", "ort us", "lost us", "tovra layer",
                                                "kernel", "ort op"))
    for key, r in order:
        print("%-62s %9.1f %9.1f %9.1f  %-18s %-22s %s" % (key[-62:], r["tovra"], r["ort"], r["tovra"] - r["ort"],
                                                          r["type"], r["kernel"], r["op"]))


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as e:
        sys.exit("side_by_side: %s failed with status %d" % (e.cmd[0], e.returncode))
