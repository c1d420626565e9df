#!/usr/bin/env python3
"""What each packet run of zorv_engine_bench costs per packet, by kind of thread.

Runs each packet run in a process of its own inside the loopback network namespace, in
alternating rounds (so that a change in the machine's state falls on every run alike), and
prints its packets per second with the CPU microseconds and context switches per packet the
benchmark counted for each kind of thread (network, signaling, runtime, bench), then the
medians. Given two binaries (before and after a change) it alternates between them too.

  bench/engine/cpu_per_packet.py [--rounds N] [--cpus LIST] [--runs A/,B/] BENCH [BENCH_AFTER]

--cpus pins every thread to the given CPUs (taskset's list): on one CPU a wake-up costs a
switch instead of a wake-up of an idle virtual CPU, which on a virtual machine varies by
tenfold from run to run and hides the work per packet.
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile

RUNS = ["EngineReliable1KiB/", "BareRelayed1KiB/reencode:1/", "BareRelayed1KiB/reencode:0/", "BareReliable1KiB/"]
KINDS = ["network", "signaling", "runtime", "bench"]
NETNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "webrtc-bridge", "tests", "loopback-netns")


def measure(bench, run, cpus):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        command = [NETNS, bench, f"--benchmark_filter=^{run}", f"--benchmark_out={out.name}",
                   "--benchmark_out_format=json"]
        if cpus:
            command = ["taskset", "-c", cpus] + command
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return json.load(open(out.name))["benchmarks"][0]


def columns(result):
    return [result.get("packets/s", 0), result.get("cpu_us", 0)] + \
           [result.get(f"{k}_{unit}", 0) for k in KINDS for unit in ("us", "sw")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("benches", nargs="+")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus")
    parser.add_argument("--runs", default=",".join(RUNS), help="comma-separated run name prefixes")
    args = parser.parse_args()
    benches = [os.path.abspath(b) for b in args.benches]
    header = f"{'binary':<7}{'run':<30}{'packets/s':>10}{'cpu_us':>8}" + "".join(f"{k[:7] + ' us/sw':>16}" for k in KINDS)
    print(f"load {os.getloadavg()[0]:.1f}, cpus {args.cpus or 'all'}")
    print(header)
    table = {}
    for _ in range(args.rounds):
        for run in args.runs.split(","):
            for i, bench in enumerate(benches):
                row = columns(measure(bench, run, args.cpus))
                table.setdefault((i, run), []).append(row)
                cells = "".join(f"{row[2 + 2 * k]:>9.1f}/{row[3 + 2 * k]:<6.1f}" for k in range(len(KINDS)))
                print(f"{'ab'[i]:<7}{run:<30}{row[0]:>10.0f}{row[1]:>8.1f}{cells}", flush=True)
    print(f"load {os.getloadavg()[0]:.1f}; medians:")
    for (i, run), rows in table.items():
        med = [statistics.median(r[c] for r in rows) for c in range(len(rows[0]))]
        cells = "".join(f"{med[2 + 2 * k]:>9.1f}/{med[3 + 2 * k]:<6.1f}" for k in range(len(KINDS)))
        print(f"{'ab'[i]:<7}{run:<30}{med[0]:>10.0f}{med[1]:>8.1f}{cells}")


if __name__ == "__main__":
    main()
