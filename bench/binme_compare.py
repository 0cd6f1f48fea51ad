#!/usr/bin/env python3
"""Runs two builds of binme_bench in turn and compares their fastest runs.

    bench/binme_compare.py OLD_BENCH NEW_BENCH [ROUNDS]

Each round runs OLD then NEW once over the cases below (so a slow spell of the machine hits
both alike); a case's figure is the minimum over the rounds (9 by default). Prints each
case's minimum for both and new/old, and for the zlib cases the ratio to bare zlib.
"""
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
        report = json.load(open(out.name))
    times = {}
    for b in report["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        times[b["name"]] = b["real_time"] * scale
    return times


def main():
    old_bin, new_bin = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    best = {"old": {}, "new": {}}
    for r in range(rounds):
        for side, binary in (("old", old_bin), ("new", new_bin)):
            for name, t in run(binary).items():
                best[side][name] = min(t, best[side].get(name, t))
        print(f"round {r + 1}/{rounds} done", file=sys.stderr)
    print(f"{'case':34} {'old ms':>10} {'new ms':>10} {'new/old':>8}")
    for c in CASES:
        o, n = best["old"].get(c), best["new"].get(c)
        if o is None or n is None:
            continue
        print(f"{c:34} {o:10.3f} {n:10.3f} {n / o:8.2f}")
    for size in ("1", "16"):
        bare = "BM_BareZlib/" + size
        feed = "BM_FeedZlibBinary/" + size
        for side in ("old", "new"):
            if bare in best[side] and feed in best[side]:
                print(f"{side}: zlib message of {size} MiB / bare zlib: "
                      f"{best[side][feed] / best[side][bare]:.2f}x")


if __name__ == "__main__":
    main()
