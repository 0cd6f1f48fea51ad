#!/usr/bin/env python3
"""Runs builds of binme_bench in turn and compares their fastest runs.

    bench/binme_compare.py [--rounds N] BASE_BENCH OTHER_BENCH...

Each round runs every build once over the cases below, one after the other, so a slow spell
of the machine hits them alike; a case's figure is its minimum over the rounds (9 by
default). Prints each case's minimum per build with its ratio to the first build, and for
the zlib cases the ratio of each build to bare zlib.
"""
import argparse
import json
import subprocess
import sys
import tempfile

CASES = [
    "BM_FeedSmallJsonOneChunk/10000",
    "BM_FeedLargeBinaryOneByteChunks",
    "BM_FeedZlibBinary/1",
    "BM_FeedZlibBinary/16",
    "BM_BareZlib/1",
    "BM_BareZlib/16",
]
FILTER = "|".join("^" + c + "$" for c in CASES)


def run(binary):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(
            [binary, "--benchmark_filter=" + FILTER, "--benchmark_out=" + out.name,
             "--benchmark_out_format=json"],
            check=True, stdout=subprocess.DEVNULL)
        with open(out.name) as f:
            report = json.load(f)
    times = {}
    for b in report["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        times[b["name"]] = b["real_time"] * scale
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("benches", nargs="+")
    args = parser.parse_args()
    best = [{} for _ in args.benches]
    for r in range(args.rounds):
        for i, binary in enumerate(args.benches):
            for name, t in run(binary).items():
                best[i][name] = min(t, best[i].get(name, t))
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)
    for i, binary in enumerate(args.benches):
        print(f"[{i}] {binary}")
    head = f"{'case (ms, minimum)':34}" + "".join(f"{'[' + str(i) + ']':>10}" for i in
                                                   range(len(args.benches)))
    head += "".join(f"{'[' + str(i) + ']/[0]':>10}" for i in range(1, len(args.benches)))
    print(head)
    for c in CASES:
        row = [b.get(c) for b in best]
        if any(t is None for t in row):
            continue
        line = f"{c:34}" + "".join(f"{t:10.3f}" for t in row)
        line += "".join(f"{t / row[0]:10.2f}" for t in row[1:])
        print(line)
    for size in ("1", "16"):
        feed, bare = "BM_FeedZlibBinary/" + size, "BM_BareZlib/" + size
        ratios = [f"[{i}] {b[feed] / b[bare]:.2f}x" for i, b in enumerate(best)
                  if feed in b and bare in b]
        print(f"zlib Binary message of {size} MiB / bare zlib: " + ", ".join(ratios))


if __name__ == "__main__":
    main()
