#!/usr/bin/python3
"""Memory footprint and first-inference cost of tovra next to ONNX Runtime.

For each model: tovra's open time, first and median later inference time and
resident memory (current / peak, MiB) after opening and after four
inferences, in each memory mode, each in a fresh process; then ONNX
Runtime's session time, first run, median and process peak in the same run.
With --steps, tovra's memory at each step of opening (TOVRA_OPEN_STEPS=1);
with --layers, the layer types whose first inference costs most over a
later one (every run profiled); with --faults, the page faults of the first,
the second and the last inference.

  memory.py [--build build] [--models DIR] [--ort DIR] [--threads 8]
            [--modes 1,12,13] [--isa SET] [--steps] [--layers] [--faults] [names...]

--isa caps the instruction set tovra's kernels are picked from
(TOVRA_CPU_ISA_CAP: avx512, avx2, sse2 or portable); each tovra line names the
set that ran. ONNX Runtime always runs its own best.

ONNX Runtime comes from --ort, else $TOVRA_ORT_DIR, else it is installed
into BUILD/peers/ort (onnxruntime-node@1.30.0, without its install scripts).
Models missing from DIR are exported by bench/side_by_side/export_torchvision.py.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ort_peer import ort_folder  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
NAMES = ["resnet50", "mobilenet_v2", "vit_b_16"]


def parse(text):
    out = {}
    for line in text.splitlines():
        cells = line.split("\t")
        if cells[0] == "isa" and len(cells) == 2:
            out["isa"] = cells[1]
        elif cells[0] != "layer" and len(cells) >= 2:
            out[cells[0]] = [float(c) for c in cells[1:]]
    return out


def mib(kib):
    return kib / 1024.0


def row(label, r):
    return "%-14s %9.1f %9.1f %9.1f %8.1f / %-8.1f %8.1f / %-8.1f" % (
        label, r["open_ms"][0], r["first_ms"][0], r["median_ms"][0],
        mib(r["rss_open_kib"][0]), mib(r["rss_open_kib"][1]),
        mib(r["rss_runs_kib"][0]), mib(r["rss_runs_kib"][1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--models", default="/work/peers/models")
    parser.add_argument("--ort")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--modes", default="1,12,13")
    parser.add_argument("--isa", choices=["avx512", "avx2", "sse2", "portable"])
    parser.add_argument("--steps", action="store_true")
    parser.add_argument("--layers", action="store_true")
    parser.add_argument("--faults", action="store_true")
    parser.add_argument("names", nargs="*", default=NAMES)
    args = parser.parse_args()

    missing = [n for n in args.names if not os.path.exists(os.path.join(args.models, n + ".onnx"))]
    if missing:
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "side_by_side", "export_torchvision.py"),
                        args.models] + missing, check=True)
    tool = os.path.join(args.build, "bin", "memory_bench")
    if not os.path.exists(tool):
        tool = os.path.join(args.build, "bench", "memory", "memory_bench")
    ort = ort_folder(args.build, args.ort)
    modes = [int(m) for m in args.modes.split(",") if m]

    with open("/proc/loadavg") as f:
        print("load average:", f.read().strip(), "  threads:", args.threads)
    for name in args.names:
        model = os.path.join(args.models, name + ".onnx")
        print("\n%s (%.1f MiB)" % (name, os.path.getsize(model) / 1048576.0))
        print("%-14s %9s %9s %9s %19s %19s" % ("", "open ms", "first ms", "later ms",
                                              "open MiB cur/peak", "4 runs MiB cur/peak"))
        for mode in modes:
            env = dict(os.environ)
            if args.isa:
                env["TOVRA_CPU_ISA_CAP"] = args.isa
            if args.steps:
                env["TOVRA_OPEN_STEPS"] = "1"
            done = subprocess.run([tool, model, "--mode", str(mode), "--threads", str(args.threads),
                                   "--runs", str(args.runs)] + (["--layers"] if args.layers else []),
                                  capture_output=True, text=True, env=env)
            if done.returncode != 0:
                sys.exit(done.stderr)
            r = parse(done.stdout)
            print(row("tovra mode %d" % mode, r) + "   (%s)" % r.get("isa", "?"))
            if args.faults:
                print("    page faults: first %d, second %d, last %d" % tuple(r["minor_faults"]))
            if args.layers:
                extra = {}
                for line in done.stdout.splitlines():
                    cells = line.split("\t")
                    if cells[0] == "layer" and len(cells) == 5 and "N/A" not in cells[3:]:
                        extra[cells[2]] = extra.get(cells[2], 0.0) + float(cells[3]) - float(cells[4])
                for kind, us in sorted(extra.items(), key=lambda e: -e[1])[:6]:
                    print("    first - later: %-28s %8.1f ms" % (kind, us / 1000.0))
            if args.steps:
                for line in done.stderr.splitlines():
                    cells = line.split("\t")
                    if cells[0] == "open-step" and len(cells) == 4:
                        print("    %-24s %8.1f / %-8.1f MiB" % (cells[1], mib(float(cells[2])), mib(float(cells[3]))))
        done = subprocess.run(["node", os.path.join(HERE, "ort_memory.js"), ort, model, str(args.threads),
                               str(args.runs)], capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(done.stderr)
        r = parse(done.stdout)
        print(row("onnxruntime", r) + "   (node alone: %.1f MiB)" % mib(r["base_kib"][0]))


if __name__ == "__main__":
    main()
