#!/usr/bin/env python3
"""CPU time and context switches per packet of the engine benchmark's packet runs.

Runs each run of zorv_engine_bench on its own under `perf stat` inside the loopback network
namespace and divides the process's task clock and context switches by the packets it sent
(iterations x 1000, as the benchmark counts them). Set-up (the connections, the first packet)
is included; over the 3 s a run lasts it is a few per cent.

  bench/engine/cpu_per_packet.py build/release/bench/engine/zorv_engine_bench [rounds]
"""
import json
import os
import subprocess
import sys
import tempfile

RUNS = ["EngineReliable1KiB", "BareRelayed1KiB", "BareReliable1KiB"]
PACKETS_PER_ITERATION = 1000
NETNS = os.path.join(os.path.dirname(__file__), "..", "..", "webrtc-bridge", "tests", "loopback-netns")


def measure(bench, run):
    with tempfile.NamedTemporaryFile(suffix=".json") as out, tempfile.NamedTemporaryFile(suffix=".csv") as stat:
        subprocess.run([NETNS, "perf", "stat", "-x,", "-o", stat.name, "-e", "task-clock,context-switches", bench,
                        f"--benchmark_filter=^{run}/", f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        result = json.load(open(out.name))["benchmarks"][0]
        counters = {}
        for line in open(stat.name):
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0] and not line.startswith("#"):
                counters[fields[2]] = float(fields[0])
    packets = result["iterations"] * PACKETS_PER_ITERATION
    return result["packets/s"], counters["task-clock"] * 1000 / packets, counters["context-switches"] / packets


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench, rounds = os.path.abspath(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print(f"load {os.getloadavg()[0]:.1f}")
    print(f"{'run':<22}{'packets/s':>12}{'CPU us/packet':>16}{'switches/packet':>18}")
    for r in range(rounds):  # alternating rounds, so that a change in load falls on every run alike
        for run in RUNS:
            rate, cpu, switches = measure(bench, run)
            print(f"{run:<22}{rate:>12.0f}{cpu:>16.1f}{switches:>18.1f}", flush=True)


if __name__ == "__main__":
    main()
