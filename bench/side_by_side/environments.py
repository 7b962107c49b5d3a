#!/usr/bin/python3
"""Whole-network latency of tovra's CPU environments next to each other: the
zoo networks of export_torchvision.py on environment 0 (the built-in matrix
product) and environment 1 (the BLAS back-end module), at each thread count.

Both networks live in one process, opened through libtovra.so's C interface,
and run one inference each in turn (which goes first alternating), so that
both see the same load of the machine. Prints per network and thread count
the median latency of each environment, the ratio env 1 / env 0, and the
cores each one kept busy while it ran (the process's processor time over
wall time during its inferences, 1.0 being one core).

Usage: environments.py [--models DIR] [--build DIR] [--threads 1 8] [--runs 20] [NAME...]
"""
import argparse
import ctypes
import os
import random
import resource
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ZOO = ["resnet18", "resnet50", "mobilenet_v2", "mobilenet_v3_small", "vit_b_16"]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Network:
    def __init__(self, lib, model, env, threads):
        self.lib = lib
        self.net = ctypes.c_void_p()
        self.check(lib.tovraCreate(ctypes.byref(self.net), env, threads), "tovraCreate")
        self.check(lib.tovraOpenWeightFileA(self.net, model.encode()), "tovraOpenWeightFileA")
        count = ctypes.c_uint()
        self.check(lib.tovraGetInputBlobCount(self.net, ctypes.byref(count)), "tovraGetInputBlobCount")
        rng = random.Random(1)
        self.inputs = []
        for i in range(count.value):
            index, dim = ctypes.c_uint(), ctypes.c_uint()
            self.check(lib.tovraGetBlobIndexByInputIndex(self.net, ctypes.byref(index), i), "input index")
            self.check(lib.tovraGetBlobDim(self.net, ctypes.byref(dim), index), "tovraGetBlobDim")
            shape = (ctypes.c_uint * (dim.value + 1))()
            self.check(lib.tovraGetBlobShapeND(self.net, shape, dim, index), "tovraGetBlobShapeND")
            n = 1
            for d in shape[:dim.value]:
                n *= d
            values = (ctypes.c_float * n)(*[rng.uniform(-1, 1) for _ in range(n)])
            self.inputs.append((index.value, values))

    def check(self, status, call):
        if status != 0:
            sys.exit("environments: %s failed: %d" % (call, status))

    def infer(self):
        """Wall and processor seconds of one inference, the inputs set again first."""
        for index, values in self.inputs:
            self.check(self.lib.tovraSetInputBlobData(self.net, values, ctypes.sizeof(values), index),
                       "tovraSetInputBlobData")
        cpu, wall = cpu_seconds(), time.perf_counter()
        self.check(self.lib.tovraUpdate(self.net), "tovraUpdate")
        return time.perf_counter() - wall, cpu_seconds() - cpu

    def close(self):
        self.lib.tovraDestroy(self.net)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("names", nargs="*", default=ZOO)
    parser.add_argument("--models", default="/work/models" if os.path.isdir("/work/models") else "build/models",
                        help="folder of the exported networks (export_torchvision.py writes them)")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--runs", type=int, default=20, help="timed inferences per environment")
    parser.add_argument("--warmups", type=int, default=3)
    args = parser.parse_args()
    lib = ctypes.CDLL(os.path.join(args.build, "lib", "libtovra.so"))
    lib.tovraCreate.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.c_int]
    lib.tovraOpenWeightFileA.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.tovraGetInputBlobCount.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint)]
    lib.tovraGetBlobIndexByInputIndex.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint), ctypes.c_uint]
    lib.tovraGetBlobDim.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint), ctypes.c_uint]
    lib.tovraGetBlobShapeND.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint), ctypes.c_uint, ctypes.c_uint]
    lib.tovraSetInputBlobData.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
    lib.tovraUpdate.argtypes = [ctypes.c_void_p]
    lib.tovraDestroy.argtypes = [ctypes.c_void_p]
    lib.tovraDestroy.restype = None

    print("%-20s %7s %26s %26s %7s" % ("network", "threads", "env 0 ms [min-max] cores",
                                       "env 1 ms [min-max] cores", "1 / 0"))
    for name in args.names:
        model = os.path.join(args.models, name + ".onnx")
        for threads in args.threads:
            nets = {env: Network(lib, model, env, threads) for env in (0, 1)}
            for _ in range(args.warmups):
                for env in (0, 1):
                    nets[env].infer()
            times = {0: [], 1: []}
            use = {0: [0.0, 0.0], 1: [0.0, 0.0]}
            for r in range(args.runs):
                for env in ((0, 1) if r % 2 == 0 else (1, 0)):
                    wall, cpu = nets[env].infer()
                    times[env].append(wall * 1000)
                    use[env][0] += cpu
                    use[env][1] += wall
            for net in nets.values():
                net.close()
            cells = ["%8.2f [%.2f-%.2f] %4.1f" % (statistics.median(times[env]), min(times[env]), max(times[env]),
                                                  use[env][0] / use[env][1]) for env in (0, 1)]
            ratio = statistics.median(times[1]) / statistics.median(times[0])
            print("%-20s %7d %26s %26s %7.2f" % (name, threads, cells[0], cells[1], ratio), flush=True)


if __name__ == "__main__":
    main()
