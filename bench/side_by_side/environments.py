#!/usr/bin/python3
"""Whole-network latency of tovra's CPU environments next to each other: the
zoo networks of export_torchvision.py on environment 0 (the built-in matrix
product) and environment 1 (the BLAS back-end module) at each thread count,
the environments alternating round by round in one run, so that both see
the same load. Prints per network and thread count the median of each
round's median (tovra_run --repeat), the ratio env 1 / env 0, and the
processor use of each side (processor time over wall time of its processes,
opening included, 100% being one core).

Usage: environments.py [--models DIR] [--build DIR] [--threads 1 8] [--rounds 3] [--runs 10] [NAME...]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ZOO = ["resnet18", "resnet50", "mobilenet_v2", "mobilenet_v3_small", "vit_b_16"]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(tool, model, env, threads, runs):
    """Median ms of one process's timed inferences, its processor time and wall time."""
    cpu, wall = children_cpu(), time.monotonic()
    out = subprocess.run([tool, model, "--env", str(env), "--threads", str(threads), "--repeat", str(runs),
                          "--show", "0"], check=True, capture_output=True, text=True).stdout
    cpu, wall = children_cpu() - cpu, time.monotonic() - wall
    for line in out.splitlines():
        if line.startswith("latency: median "):
            return float(line.split()[2]), cpu, wall
    sys.exit("environments: no latency from %s" % model)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("names", nargs="*", default=ZOO)
    parser.add_argument("--models", default="/work/models" if os.path.isdir("/work/models") else "build/models",
                        help="folder of the exported networks (export_torchvision.py writes them)")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runs", type=int, default=10, help="timed inferences per process")
    args = parser.parse_args()
    # tovra_run links libtovra.so, so it sees the BLAS module beside it.
    tool = os.path.join(args.build, "bin", "tovra_run")

    print("%-20s %7s %24s %24s %7s" % ("network", "threads", "env 0 ms (cpu)", "env 1 ms (cpu)", "1 / 0"))
    for name in args.names:
        model = os.path.join(args.models, name + ".onnx")
        for threads in args.threads:
            medians = {0: [], 1: []}
            use = {0: [0.0, 0.0], 1: [0.0, 0.0]}
            for r in range(args.rounds):
                # Which side goes first alternates too.
                for env in ((0, 1) if r % 2 == 0 else (1, 0)):
                    ms, cpu, wall = run(tool, model, env, threads, args.runs)
                    medians[env].append(ms)
                    use[env][0] += cpu
                    use[env][1] += wall
            cells = []
            for env in (0, 1):
                m = medians[env]
                cells.append("%8.2f [%.2f-%.2f] %4.0f%%" % (statistics.median(m), min(m), max(m),
                                                           100 * use[env][0] / use[env][1]))
            ratio = statistics.median(medians[1]) / statistics.median(medians[0])
            print("%-20s %7d %24s %24s %7.2f" % (name, threads, cells[0], cells[1], ratio), flush=True)


if __name__ == "__main__":
    main()
