#!/usr/bin/env python3
"""Finds prefetches the compiler dropped.

A function whose only statements are prefetches can be taken by GCC's
side-effect analysis for one without effects; its calls are then deleted
when it is not inlined, and the fetch compiles to no instruction. This
script recompiles each object of a built tree with that analysis off
(-fno-ipa-pure-const -fno-ipa-modref) and compares the prefetch
instructions in the two objects. An object whose count rises with the
analysis off holds a dead fetch; the functions whose counts differ are
listed. Exit status 1 when any count rises (or an object fails to compile), 2
when the build is not up to date.

Run after a build of the tree:
    scripts/prefetch_scan.py [--build build] [-j 7] [--all]
By default only objects whose source or in-tree headers mention a prefetch
are compiled again; --all takes every object.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

EXTRA_FLAGS = ["-fno-ipa-pure-const", "-fno-ipa-modref"]
MENTION = re.compile(rb"prefetch|_MM_HINT")
INSN = re.compile(r"\s(prefetch(?:t0|t1|t2|nta|wt1|w)?)\s")
SYMBOL = re.compile(r"^[0-9a-f]+ <(.*)>:$")


def compile_commands(build):
    db = os.path.join(build, "compile_commands.json")
    if os.path.exists(db):
        with open(db) as f:
            return json.load(f)
    out = subprocess.run(["ninja", "-C", build, "-t", "compdb"], check=True, capture_output=True).stdout
    return json.loads(out)


def ninja_deps(build):
    """Object path (relative to build) -> list of its dependency paths."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True, capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current is not None:
            deps[current].append(line.strip())
    return deps


def counts(obj):
    """Per function and total prefetch instruction counts of an object."""
    out = subprocess.run(["objdump", "-d", "-C", "-w", "--no-show-raw-insn", obj], check=True, capture_output=True,
                         text=True).stdout
    per, symbol = collections.Counter(), None
    for line in out.splitlines():
        m = SYMBOL.match(line)
        if m:
            symbol = m.group(1)
        elif INSN.search(line):
            per[symbol] += 1
    return sum(per.values()), per


def without_analysis_command(entry, out):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a in ("-MD", "-MMD"):
            pass
        else:
            kept.append(a)
    if os.path.basename(kept[0]) == "ccache":
        kept = kept[1:]
    return kept + EXTRA_FLAGS + ["-o", out]


def scan(entry, build, tmp):
    obj = os.path.join(entry["directory"], entry["output"])
    out = os.path.join(tmp, entry["output"].replace("/", "_"))
    cmd = without_analysis_command(entry, out)
    # Not stored in the compiler cache: these objects are thrown away.
    env = dict(os.environ, CCACHE_DISABLE="1")
    run = subprocess.run(cmd, cwd=entry["directory"], env=env, capture_output=True, text=True)
    if run.returncode:
        return entry["output"], None, run.stderr[-2000:]
    built, off = counts(obj), counts(out)
    os.remove(out)
    return entry["output"], (built, off), None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("-j", type=int, default=os.cpu_count())
    ap.add_argument("--all", action="store_true", help="every object, not only those that mention a prefetch")
    opt = ap.parse_args()
    build = os.path.abspath(opt.build)
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    entries, seen = [], set()
    for e in compile_commands(build):
        obj = os.path.join(e["directory"], e.get("output", ""))
        if e.get("output", "").endswith(".o") and obj not in seen and os.path.exists(obj):
            seen.add(obj)
            entries.append(e)
    deps = ninja_deps(build)
    # The objects as built are compared as they are: one older than its
    # sources would not show their prefetches.
    def stale(e):
        obj = os.path.join(e["directory"], e["output"])
        paths = [e["file"]] + [os.path.join(build, d) for d in deps.get(e["output"], [])]
        return any(os.path.exists(p) and os.path.getmtime(p) > os.path.getmtime(obj) for p in paths)
    old = [e["output"] for e in entries if stale(e)]
    if old:
        print(f"{len(old)} objects older than their sources (build first), e.g. {old[0]}", file=sys.stderr)
        return 2
    if not opt.all:
        mentions = {}

        def mentioned(path):
            path = os.path.normpath(os.path.join(build, path))
            if not path.startswith(source + os.sep) or path.startswith(build + os.sep):
                return False
            if path not in mentions:
                try:
                    with open(path, "rb") as f:
                        mentions[path] = bool(MENTION.search(f.read()))
                except OSError:
                    mentions[path] = False
            return mentions[path]

        entries = [e for e in entries if mentioned(e["file"]) or any(map(mentioned, deps.get(e["output"], [])))]

    rises = falls = failed = 0
    print(f"{len(entries)} objects, -j{opt.j}", flush=True)
    with tempfile.TemporaryDirectory(prefix="prefetch_scan.") as tmp, \
            concurrent.futures.ThreadPoolExecutor(opt.j) as pool:
        for name, result, error in pool.map(lambda e: scan(e, build, tmp), entries):
            if result is None:
                failed += 1
                print(f"FAILED {name}\n{error}")
                continue
            (built, per_built), (off, per_off) = result
            mark = "same"
            if off > built:
                rises += 1
                mark = "DEAD FETCH"
            elif off < built:
                falls += 1
                mark = "fewer with the analysis off"
            print(f"{built:5d} {off:5d}  {mark:<5}  {name}", flush=True)
            if off != built:
                for sym in sorted(set(per_built) | set(per_off)):
                    if per_built[sym] != per_off[sym]:
                        print(f"      {per_built[sym]:5d} {per_off[sym]:5d}  {sym}")
    print(f"as built / analysis off: {len(entries) - rises - falls - failed} same, {rises} rise (dead fetch), "
          f"{falls} fall, {failed} failed to compile")
    return 1 if rises or failed else 0


if __name__ == "__main__":
    sys.exit(main())
