#!/usr/bin/python3
"""The chained layers' cost chained over their cost unchained, in any memory
mode: side_by_side_tovra chained and with --no-chain in separate processes,
in turn (chained, unchained, unchained, chained per round), since a recorded
buffer plan holds the chains and one process cannot switch them.

    /usr/bin/python3 bench/side_by_side/chain_share.py MODEL.onnx [--threads N] [--memory-mode M]
                                                       [--rounds R] [--build DIR]

Chained, the layers that ran as members cost the chains' walks plus their own
entries (their preparation); unchained, the same layers' entries. Where a
producer takes the tiles, the members' work is inside its entry and not
counted. Prints the medians of the rounds, us an inference, and their ratio:

    eltwise_us <chained> <unchained> share <chained / unchained>
"""
import argparse
import os
import statistics
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def profile(args, chained):
    tool = os.path.join(args.build, "bin", "side_by_side", "side_by_side_tovra")
    text = subprocess.run([tool, args.model, "--threads", str(args.threads), "--runs", "1",
                           "--profiled", str(args.profiled), "--warmups", "3"]
                          + (["--memory-mode", str(args.memory_mode)] if args.memory_mode is not None else [])
                          + ([] if chained else ["--no-chain"]),
                          check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    walk, members, entries = 0.0, set(), {}
    for line in text.splitlines():
        cells = line.split("\t")
        if cells[0] == "walk_us":
            walk = float(cells[1])
        elif cells[0] == "chained":
            members.add(cells[1])
        elif cells[0] == "layer" and len(cells) == 7 and cells[4] != "N/A":
            entries[cells[1]] = float(cells[4])
    return walk, members, entries


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--memory-mode", type=int, help="tovraSetMemoryMode before opening (default: the network's own)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--profiled", type=int, default=10, help="profiled inferences a process")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"),
                        help="tovra build folder (default: build/ of this checkout)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    chained_us, unchained_us = [], []
    for _ in range(args.rounds):
        runs = {}
        for chained in (True, False, False, True):
            runs.setdefault(chained, []).append(profile(args, chained))
        members = set().union(*(run[1] for run in runs[True]))
        for walk, _, entries in runs[True]:
            chained_us.append(walk + sum(entries.get(name, 0.0) for name in members))
        for _, _, entries in runs[False]:
            unchained_us.append(sum(entries.get(name, 0.0) for name in members))
    chained, unchained = statistics.median(chained_us), statistics.median(unchained_us)
    print("eltwise_us\t%.1f\t%.1f\tshare\t%.3f" % (chained, unchained, chained / unchained if unchained else 0.0))


if __name__ == "__main__":
    main()
