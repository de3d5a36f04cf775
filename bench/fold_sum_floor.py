#!/usr/bin/env python3
"""fold_sum against its floor: a program that runs the same level-by-level
create-and-join pattern with empty workers. Starting and joining threads is
what this design costs; everything else fold_sum does should vanish beside
it, so the median ratio of the two wall times should stay at most 1.10.

Usage: bench/fold_sum_floor.py [rounds]   (default 9 rounds, n = 20000)
Then one run at n = 100000, past the machine's thread limit."""
import os
import re
import statistics
import sys

from timing import build_dir, run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    build = build_dir(ROOT)
    fold_sum = os.path.join(build, "summing", "fold_sum")
    floor = os.path.join(build, "bench", "fold_floor")
    n = "20000"

    fold_times, floor_times, ratios = [], [], []
    for i in range(rounds):
        # Alternate the order so neither side always runs on a warmer machine.
        pair = [(fold_sum, fold_times), (floor, floor_times)]
        for program, times in pair if i % 2 == 0 else reversed(pair):
            times.append(run([program, n])[0])
        ratios.append(fold_times[-1] / floor_times[-1])
        print(f"round {i + 1}: fold_sum {fold_times[-1]:.3f} s, floor {floor_times[-1]:.3f} s, "
              f"ratio {ratios[-1]:.3f}")
    print(f"n = {n}, {rounds} rounds: median fold_sum {statistics.median(fold_times):.3f} s, "
          f"median floor {statistics.median(floor_times):.3f} s, "
          f"median ratio {statistics.median(ratios):.3f} (target <= 1.10)")

    wall, cpu, out = run([fold_sum, "100000"])
    totals = re.findall(rb"Sum by (?:normal|thread) = (-?\d+)", out)
    agree = len(totals) == 2 and totals[0] == totals[1]
    print(f"n = 100000: wall {wall:.2f} s, CPU {cpu:.2f} s, totals "
          f"{'agree' if agree else 'DIFFER'} ({b' / '.join(totals).decode()})")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
