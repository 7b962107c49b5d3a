#!/usr/bin/python3
"""The chained layers' cost chained over their cost unchained, in any memory
mode: side_by_side_tovra chained and with --no-chain in separate processes,
in turn (chained, unchained, unchained, chained per round), since a recorded
buffer plan holds the chains and one process cannot switch them.

    /usr/bin/python3 bench/side_by_side/chain_share.py MODEL.onnx [--threads N] [--memory-mode M]
                                                       [--rounds R] [--build DIR] [--chains]

Chained, the layers that ran as members cost the chains' walks plus their own
entries (their preparation); unchained, the same layers' entries. Where a
producer takes the tiles, the members' work is inside its entry and not
counted. Prints the medians of the rounds, us an inference, and their ratio:

    eltwise_us <chained> <unchained> share <chained / unchained>

With --chains, first a line a chain (see print_chains). Where producers took
the tiles, a line before the last gives their entries' excess (print_tiles):

    tiles_us <producers chained - unchained> <their members unchained> chains <count>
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
    walk, members, entries, walks, order = 0.0, set(), {}, {}, []
    for line in text.splitlines():
        cells = line.split("\t")
        if cells[0] == "walk_us":
            walk = float(cells[1])
        elif cells[0] == "walk" and len(cells) == 3:
            walks[cells[1]] = float(cells[2])
        elif cells[0] == "chained":
            members.add(cells[1])
        elif cells[0] == "layer" and len(cells) == 7:
            order.append((cells[1], cells[2]))
            if cells[4] != "N/A":
                entries[cells[1]] = float(cells[4])
    return walk, members, entries, walks, order


def chains_of(members, order):
    """(producer, [(member, type)]) a chain, in execution order."""
    chains, producer = [], None
    for name, kind in order:
        if name in members and producer is not None:
            producer[1].append((name, kind))
        else:
            producer = (name, [])
            chains.append(producer)
    return [chain for chain in chains if chain[1]]


def print_tiles(chains, chained_runs, unchained_runs):
    """The chains whose producers took the tiles, which the share above leaves
    out: the medians of their producers' entries chained less unchained (the
    members' work, within the noise of the producers' own) and of their
    members' unchained entries."""
    tiled = [(name, joined) for name, joined in chains if not any(name in run[3] for run in chained_runs)]
    if not tiled:
        return
    extra = sum(statistics.median(run[2].get(name, 0.0) for run in chained_runs) -
                statistics.median(run[2].get(name, 0.0) for run in unchained_runs) for name, _ in tiled)
    members = sum(statistics.median(sum(run[2].get(m, 0.0) for m, _ in joined) for run in unchained_runs)
                  for _, joined in tiled)
    print("tiles_us\t%.1f\t%.1f\tchains\t%d" % (extra, members, len(tiled)))


def print_chains(chains, chained_runs, unchained_runs):
    """One line a chain: its producer, its members' types, the medians of its
    chained cost (its walk and the members' entries) and of the members'
    unchained entries. A producer that took the tiles has no walk: its
    members' work is inside its entry, which the line gives both ways."""
    for name, joined in chains:
        walked = any(name in run[3] for run in chained_runs)
        chained = statistics.median(run[3].get(name, 0.0) + sum(run[2].get(m, 0.0) for m, _ in joined)
                                    for run in chained_runs)
        unchained = statistics.median(sum(run[2].get(m, 0.0) for m, _ in joined) for run in unchained_runs)
        own = "walk" if walked else "tiles, producer %.1f / %.1f" % (
            statistics.median(run[2].get(name, 0.0) for run in chained_runs),
            statistics.median(run[2].get(name, 0.0) for run in unchained_runs))
        print("chain\t%s\t%s\t%.1f\t%.1f\t%s" % (name, "+".join(kind for _, kind in joined), chained, unchained, own))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--memory-mode", type=int, help="tovraSetMemoryMode before opening (default: the network's own)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--profiled", type=int, default=10, help="profiled inferences a process")
    parser.add_argument("--chains", action="store_true", help="also print each chain's cost, chained and unchained")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"),
                        help="tovra build folder (default: build/ of this checkout)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    chained_us, unchained_us = [], []
    chained_runs, unchained_runs = [], []
    for _ in range(args.rounds):
        runs = {}
        for chained in (True, False, False, True):
            runs.setdefault(chained, []).append(profile(args, chained))
        members = set().union(*(run[1] for run in runs[True]))
        for walk, _, entries, _, _ in runs[True]:
            chained_us.append(walk + sum(entries.get(name, 0.0) for name in members))
        for _, _, entries, _, _ in runs[False]:
            unchained_us.append(sum(entries.get(name, 0.0) for name in members))
        chained_runs += runs[True]
        unchained_runs += runs[False]
    chained, unchained = statistics.median(chained_us), statistics.median(unchained_us)
    chains = chains_of(set().union(*(run[1] for run in chained_runs)), chained_runs[0][4])
    if args.chains:
        print_chains(chains, chained_runs, unchained_runs)
    print_tiles(chains, chained_runs, unchained_runs)
    print("eltwise_us\t%.1f\t%.1f\tshare\t%.3f" % (chained, unchained, chained / unchained if unchained else 0.0))


if __name__ == "__main__":
    main()
