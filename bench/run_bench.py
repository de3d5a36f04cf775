#!/usr/bin/env python3
"""What threads and locks cost on this machine, measured and drawn.

Runs the Google Benchmark program thread_costs (thread start and join; one
shared total under a mutex, a spin lock and an atomic add) and a sweep of
fold_sum against its floor, fold_floor (the same create-and-join pattern with
empty workers), alternating the two, for n from 10^2 to 10^6. Writes into
the output folder:

  thread_costs.json   Google Benchmark's own JSON
  fold_sum.json       the sweep: wall seconds of every run, by program and n
  summary.txt         the headline figures
  thread_start.png, lock_increment.png, fold_sum_per_value.png

Usage: run_bench.py --build BUILD_DIR [--quick] [--out DIR]
       run_bench.py --redraw [--out DIR]   (figures again from the JSON there)
(tools/bench builds the programs and calls this.)"""
import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

FULL = {
    "min_time": "0.5",
    "repetitions": 5,
    # n -> runs of each program; a run of 10^6 takes most of a minute.
    "sizes": {100: 9, 1000: 7, 10000: 5, 100000: 3, 1000000: 2},
}
QUICK = {"min_time": "0.05", "repetitions": 3, "sizes": {100: 5, 1000: 3, 10000: 3, 100000: 1}}


def progress(text):
    """One progress line on standard error, rewritten in place on a terminal."""
    if sys.stderr.isatty():
        sys.stderr.write("\r\033[K" + text)
    else:
        sys.stderr.write(text + "\n")
    sys.stderr.flush()


def run_thread_costs(binary, settings, out_json):
    """Google Benchmark; its console lines, one per benchmark, are the progress."""
    argv = [binary, f"--benchmark_min_time={settings['min_time']}",
            f"--benchmark_repetitions={settings['repetitions']}",
            "--benchmark_report_aggregates_only=true", "--benchmark_out_format=json",
            f"--benchmark_out={out_json}"]
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    for line in child.stdout:
        if "_median" in line:
            progress("benchmarks: " + line.split()[0])
    if child.wait() != 0:
        raise SystemExit(f"{binary} failed with status {child.returncode}")
    with open(out_json) as f:
        return json.load(f)


def wall_seconds(argv):
    start = time.perf_counter()
    result = subprocess.run(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{argv} exited with {result.returncode}")
    return wall, result.stdout


def run_fold_sweep(build, settings):
    programs = {"fold_sum": os.path.join(build, "summing", "fold_sum"),
                "floor": os.path.join(build, "bench", "fold_floor")}
    sweep = {name: {} for name in programs}
    total = sum(settings["sizes"].values())
    done = 0
    for n, runs in settings["sizes"].items():
        for name in programs:
            sweep[name][n] = []
        for r in range(runs):
            done += 1
            # Alternate which goes first, so neither always meets a warmer machine.
            order = list(programs) if r % 2 == 0 else list(reversed(programs))
            for name in order:
                progress(f"fold sweep: run {done}/{total}, n = {n}, {name}")
                wall, out = wall_seconds([programs[name], str(n)])
                if name == "fold_sum":
                    lines = out.decode().splitlines()
                    totals = [line.split("= ")[1] for line in lines if line.startswith("Sum by")]
                    if len(totals) != 2 or totals[0] != totals[1]:
                        raise SystemExit(f"fold_sum {n}: totals differ: {out!r}")
                sweep[name][n].append(wall)
    return sweep


def medians(report):
    """name -> median entry of Google Benchmark's aggregates."""
    return {b["run_name"]: b for b in report["benchmarks"] if b.get("aggregate_name") == "median"}


def finish(fig, ax, title, xlabel, ylabel, legend, path, when, cores):
    """Labels, legend and the machine's stamp in a corner; saves the figure."""
    ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.legend(loc=legend)
    ax.grid(True, which="both", alpha=0.3)
    fig.text(0.99, 0.01, f"{cores} cores, {when}", ha="right", va="bottom", fontsize=8, color="0.35")
    fig.savefig(path)
    plt.close(fig)


def draw_thread_start(report, out, when, cores):
    m = medians(report)
    widths = [1, 8, 64, 512]
    per_thread = [1e6 / m[f"BM_thread_start_join/alive:{w}/real_time"]["items_per_second"] for w in widths]
    fig, ax = plt.subplots(figsize=(8, 5), dpi=100)
    ax.plot(widths, per_thread, marker="o", label="pthread_create + pthread_join, default attributes")
    for w, t in zip(widths, per_thread):
        ax.annotate(f"{t:.0f} µs", (w, t), textcoords="offset points", xytext=(0, 8), ha="center", fontsize=9)
    ax.set_xscale("log", base=2)
    ax.set_xticks(widths, [str(w) for w in widths])
    ax.set_ylim(0, max(per_thread) * 1.3)
    finish(fig, ax, "Starting and joining a thread", "threads alive at once (started, then all joined)",
           "wall time per thread (µs)", "lower right", os.path.join(out, "thread_start.png"), when, cores)
    return dict(zip(widths, per_thread))


def draw_locks(report, out, when, cores):
    m = medians(report)
    threads = [1, 2, 4, 8, 16]
    kinds = {"mutex": "pthread mutex", "spin": "pthread spin lock", "atomic": "atomic add (no lock)"}
    per_increment = {}
    fig, ax = plt.subplots(figsize=(8, 5), dpi=100)
    for kind, label in kinds.items():
        ns = [1e9 / m[f"BM_increment_{kind}/real_time/threads:{t}"]["items_per_second"] for t in threads]
        per_increment[kind] = dict(zip(threads, ns))
        ax.plot(threads, ns, marker="o", label=label)
    ax.axvline(cores, color="0.5", linestyle="--", linewidth=1)
    ax.text(cores * 1.04, 0.03, f"{cores} cores", color="0.35", fontsize=9,
            transform=ax.get_xaxis_transform())
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(threads, [str(t) for t in threads])
    finish(fig, ax, "One shared 32-bit total: time per increment", "threads incrementing the one shared total",
           "wall time per increment, all threads together (ns)", "upper left",
           os.path.join(out, "lock_increment.png"), when, cores)
    return per_increment


def draw_fold(sweep, thread_start_us, out, when, cores):
    sizes = sorted(sweep["fold_sum"])
    fig, ax = plt.subplots(figsize=(8, 5), dpi=100)
    # n values take n - 1 thread starts: the cost per value should be one.
    ax.axhline(thread_start_us, color="0.5", linestyle="--", linewidth=1,
               label=f"one thread start + join ({thread_start_us:.0f} µs, benchmark, 512 alive)")
    per_value = {}
    for name, label in (("fold_sum", "fold_sum (one thread per pair, level by level)"),
                        ("floor", "floor: same thread starts and joins, empty workers")):
        med = [statistics.median(sweep[name][n]) / n * 1e6 for n in sizes]
        low = [min(sweep[name][n]) / n * 1e6 for n in sizes]
        high = [max(sweep[name][n]) / n * 1e6 for n in sizes]
        per_value[name] = dict(zip(sizes, med))
        ax.errorbar(sizes, med, yerr=[[m - lo for m, lo in zip(med, low)], [hi - m for m, hi in zip(med, high)]],
                    marker="o", capsize=3, label=label)
    ax.set_xscale("log")
    ax.set_ylim(0, max(max(v.values()) for v in per_value.values()) * 1.25)
    finish(fig, ax, "fold_sum: cost per value against its floor", "n, values totalled",
           "wall time per value (µs); bars: fastest and slowest run", "lower right",
           os.path.join(out, "fold_sum_per_value.png"), when, cores)
    return per_value


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", help="build tree with the benchmarks (bench preset)")
    parser.add_argument("--out", default="docs/figures", help="folder for figures, JSON and summary")
    parser.add_argument("--quick", action="store_true", help="fewer sizes and repetitions (about a minute)")
    parser.add_argument("--redraw", action="store_true",
                        help="measure nothing: draw the figures and the summary again from the JSON in --out")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    costs_json = os.path.join(args.out, "thread_costs.json")
    sweep_json = os.path.join(args.out, "fold_sum.json")

    if args.redraw:
        with open(costs_json) as f:
            report = json.load(f)
        with open(sweep_json) as f:
            saved = json.load(f)
        when, cores, kind = saved["date"], saved["cores"], saved["kind"]
        sweep = {name: {int(n): runs for n, runs in by_n.items()} for name, by_n in saved["runs"].items()}
    else:
        if not args.build:
            parser.error("--build is needed to measure")
        settings = QUICK if args.quick else FULL
        cores = os.cpu_count()
        when = datetime.date.today().isoformat()
        kind = "quick" if args.quick else "full"
        report = run_thread_costs(os.path.join(args.build, "bench", "thread_costs"), settings, costs_json)
        sweep = run_fold_sweep(args.build, settings)
        with open(sweep_json, "w") as f:
            json.dump({"date": when, "cores": cores, "kind": kind, "unit": "wall seconds per run",
                       "runs": {name: {str(n): runs for n, runs in by_n.items()} for name, by_n in sweep.items()}},
                      f, indent=1)
    progress("drawing the figures")
    starts = draw_thread_start(report, args.out, when, cores)
    locks = draw_locks(report, args.out, when, cores)
    fold = draw_fold(sweep, starts[512], args.out, when, cores)

    lines = [f"{kind} run, {cores} cores, {when}; medians", "",
             "thread start + join, wall time per thread:"]
    lines += [f"  {w:4d} alive at once: {t:8.1f} us" for w, t in starts.items()]
    lines += ["", "one shared total, wall time per increment (all threads together):",
              "  threads" + "".join(f"{t:>9d}" for t in (1, 2, 4, 8, 16))]
    for kind, by_threads in locks.items():
        lines.append(f"  {kind:7s}" + "".join(f"{ns:7.1f}ns" for ns in by_threads.values()))
    lines += ["", "fold_sum against its floor, wall time per value:"]
    for n in sorted(fold["fold_sum"]):
        f_us, b_us = fold["fold_sum"][n], fold["floor"][n]
        lines.append(f"  n = {n:>8d}: fold_sum {f_us:7.1f} us, floor {b_us:7.1f} us, ratio {f_us / b_us:5.3f}")
    summary = "\n".join(lines) + "\n"
    with open(os.path.join(args.out, "summary.txt"), "w") as f:
        f.write(summary)
    progress("done")
    sys.stderr.write("\n" if sys.stderr.isatty() else "")
    print(summary, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
