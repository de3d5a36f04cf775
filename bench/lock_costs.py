#!/usr/bin/env python3
"""mutex_total and spin_total side by side: what each lock costs with 1000
short-lived workers on this machine. Runs the two alternately and prints the
median wall and CPU time of each and the spin/mutex ratios.

Usage: bench/lock_costs.py [runs]   (default 21 runs of each)"""
import os
import statistics
import sys

from timing import build_dir, run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    build = build_dir(ROOT)
    programs = {name: os.path.join(build, "summing", name) for name in ("mutex_total", "spin_total")}
    wall = {name: [] for name in programs}
    cpu = {name: [] for name in programs}
    for i in range(runs):
        order = list(programs) if i % 2 == 0 else list(reversed(programs))
        for name in order:
            w, c, _ = run([programs[name]])
            wall[name].append(w)
            cpu[name].append(c)
    for name in programs:
        print(f"{name:12} median wall {statistics.median(wall[name]) * 1e3:8.2f} ms, "
              f"median CPU {statistics.median(cpu[name]) * 1e3:8.2f} ms ({runs} runs)")
    print(f"spin/mutex: wall {statistics.median(wall['spin_total']) / statistics.median(wall['mutex_total']):.3f}, "
          f"CPU {statistics.median(cpu['spin_total']) / statistics.median(cpu['mutex_total']):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
