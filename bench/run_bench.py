#!/usr/bin/env python3
"""What threads and locks cost on this machine, measured and drawn.

Runs the Google Benchmark program thread_costs (thread start and join; one
shared total under a mutex, a spin lock and an atomic add, and with no lock
at all, counting the increments lost), then a sweep of the same total done
three ways for n from 10^2 on: fold_sum against its floor, fold_floor (the
same create-and-join pattern with empty workers), alternating the two, up to
10^6; a plain loop and one thread per core (plain_totals), further. Then
fold_sum 20000 with and without the thread tracer, for what tracing costs.
Last, one call 377 answered nine ways (call_cost): by the kernel (ENOSYS),
by the launcher's filter with an error, by the preloaded emulator with a
status and with a reply, by a bare supervisor (bare_supervisor) that only
answers (the kernel's round trip), one that writes a reply the sound way and
no other, and one that holds that write to the caller's map besides, as the
launcher does, and by the launcher with a status and with a reply; how
often a call under the launcher fails with EINTR under a timer's signal
every millisecond, whose handler asks for no restart; and what a start of
/bin/true costs alone, under the launcher with --errno (which becomes the
program) and with --reply (start_cost). Writes into the output folder:

  thread_costs.json   Google Benchmark's own JSON
  fold_sum.json       the sweep and the tracer's cost: seconds of every run
  emulation.json      the nine ways: nanoseconds per call of every round; the
                      interrupted calls; microseconds per start
  summary.txt         the headline figures
  thread_start.png, lock_increment.png, lost_updates.png, fold_sum_per_value.png,
  emulation_cost.png

What "per value" means differs between the ways, on purpose. fold_sum and
its floor are timed as whole processes: their thread per value costs tens of
microseconds, so the process's start and the making of the values (about a
millisecond and ten nanoseconds a value) are lost in it from n = 10^3 on. The
loop and the threads per core total a value in well under a nanosecond, less
than the making of it costs, so whole processes would time mostly something
else: plain_totals times their totalling alone, from inside.

Usage: run_bench.py --build BUILD_DIR [--quick] [--out DIR]
       run_bench.py --redraw [--out DIR]   (figures again from the JSON there)
(tools/bench builds the programs and calls this.)"""
import argparse
import datetime
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

# The shared figure module is imported from the source tree, which is to stay
# as the clone left it: no compiled copy beside it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plotting"))
import figures  # noqa: E402
from figures import plt  # noqa: E402

FULL = {
    "min_time": "0.5",
    "repetitions": 5,
    # n -> runs of each program; a run of fold_sum 10^6 takes most of a minute.
    "sizes": {100: 9, 1000: 7, 10000: 5, 100000: 3, 1000000: 2},
    # n -> runs of plain_totals, each of which repeats its totalling for 20 ms.
    "cheap_sizes": {10 ** k: 5 for k in range(2, 9)},
    "tracer_runs": 5,
    # Processes of call_cost for each way in, taking turns, each timing 5
    # rounds of calls: this many calls a round in-process (the preload's
    # status ten times as many), a tenth as many across processes. 40 rounds a way keep the medians and the spread
    # still from one run of the bench to the next.
    "emulation_runs": 8,
    "emulation_calls": 100000,
    # Calls under a signal every millisecond.
    "interrupted_calls": 20000,
    # Processes of start_cost for each way a program starts, taking turns,
    # each timing 5 rounds of this many starts.
    "start_runs": 8,
    "starts": 200,
}
QUICK = {"min_time": "0.05", "repetitions": 3, "sizes": {100: 5, 1000: 3, 10000: 3, 100000: 1},
         "cheap_sizes": {10 ** k: 3 for k in range(2, 8)}, "tracer_runs": 2, "emulation_runs": 3,
         "emulation_calls": 20000, "interrupted_calls": 5000, "start_runs": 3, "starts": 50}
# The nine ways one call 377 is answered, in the figure's order: what each
# first call must get.
EMULATION_WAYS = {
    "kernel": ("kernel (ENOSYS)", "status=-1 errno=38 first=0"),
    "launcher_errno": ("launcher, filter error", "status=-1 errno=1 first=0"),
    "preload_status": ("preload, status", "status=7 errno=0 first=0"),
    "preload_reply": ("preload, reply", "status=0 errno=0 first=1"),
    "bare": ("bare round trip", "status=7 errno=0 first=0"),
    "bare_reply": ("bare sound reply", "status=0 errno=0 first=1"),
    "bare_reply_mapped": ("bare reply held to map", "status=0 errno=0 first=1"),
    "launcher_status": ("launcher, status", "status=7 errno=0 first=0"),
    "launcher_reply": ("launcher, reply", "status=0 errno=0 first=1"),
}
# The ways a program starts: alone, under a bare wrapper that puts itself
# under a filter answering call 377 and becomes the program (the floor of
# the next), and under the launcher, which becomes the program where its
# filter answers every call and starts a keeper and a witness where it needs
# them.
START_WAYS = {
    "bare": "/bin/true alone",
    "bare_errno": "under a bare filter",
    "launcher_errno": "under --errno EPERM",
    "launcher_reply": "under --reply",
}
# The ways that cross between two processes.
ACROSS = ("bare", "bare_reply", "bare_reply_mapped", "launcher_status", "launcher_reply")
TRACED_N = 20000
THREADS = [1, 2, 4, 8, 16]


def progress(text):
    """One progress line on standard error, rewritten in place on a terminal."""
    if sys.stderr.isatty():
        sys.stderr.write("\r\033[K" + text)
    else:
        sys.stderr.write(text + "\n")
    sys.stderr.flush()


def note(text):
    """A line of its own on standard error, over a progress line on a terminal."""
    sys.stderr.write(("\r\033[K" if sys.stderr.isatty() else "") + text + "\n")
    sys.stderr.flush()


# Google Benchmark's warning where the library was built without NDEBUG, as
# Debian builds it (optimised otherwise), said instead in the bench's words:
# the timed loops are thread_costs.cpp's, inlined from its header into this
# optimised tree, and the library's own code runs only around each batch.
DEBUG_WARNING = "***WARNING*** Library was built as DEBUG"
DEBUG_NOTE = ("thread_costs: Google Benchmark's DEBUG warning: Debian builds it optimised but with its checks kept, "
              "and its code runs around the timed loops (this tree's, optimised), not in them")


def run_thread_costs(binary, settings, out_json):
    """Google Benchmark; its console lines, one per benchmark, are the
    progress. What it says on standard error (the machine and its load, also
    in the JSON, and warnings) comes through the same pipe: its warnings are
    shown, the rest only if it fails."""
    argv = [binary, f"--benchmark_min_time={settings['min_time']}",
            f"--benchmark_repetitions={settings['repetitions']}",
            "--benchmark_report_aggregates_only=true", "--benchmark_out_format=json",
            f"--benchmark_out={out_json}"]
    said = []
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) as child:
        for line in child.stdout:
            if "_median" in line:
                progress("benchmarks: " + line.split()[0])
            elif line.startswith(DEBUG_WARNING):
                note(DEBUG_NOTE)
            elif line.startswith("***WARNING***"):
                note(line.rstrip("\n"))
            else:
                said.append(line)
    if child.returncode != 0:
        sys.stderr.write("".join(said[-20:]))
        raise SystemExit(f"{binary} failed with status {child.returncode}")
    with open(out_json) as f:
        return json.load(f)


def wall_seconds(argv, env=None):
    start = time.perf_counter()
    result = subprocess.run(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{argv} exited with {result.returncode}")
    return wall, result.stdout


def check_fold_totals(n, out):
    lines = out.decode().splitlines()
    totals = [line.split("= ")[1] for line in lines if line.startswith("Sum by")]
    if len(totals) != 2 or totals[0] != totals[1]:
        raise SystemExit(f"fold_sum {n}: totals differ: {out!r}")


def run_fold_sweep(build, settings):
    """Seconds of every run by program and n; and the system's thread limit
    as the floor met it ({"threads": the most alive at once where a start
    failed}), or None where no start failed."""
    programs = {"fold_sum": os.path.join(build, "summing", "fold_sum"),
                "floor": os.path.join(build, "bench", "fold_floor")}
    sweep = {name: {} for name in programs}
    limit = None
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
                    check_fold_totals(n, out)
                else:
                    met = dict(field.split("=") for field in out.decode().split())
                    if int(met["failed_starts"]) > 0:
                        limit = {"threads": max(int(met["most_alive"]), (limit or {}).get("threads", 0))}
                sweep[name][n].append(wall)
    return sweep, limit


def run_cheap_sweep(build, settings):
    """The loop and the threads per core: seconds of one totalling, by n."""
    binary = os.path.join(build, "bench", "plain_totals")
    sweep = {"loop": {}, "per_core": {}}
    cores = None
    for n, runs in settings["cheap_sizes"].items():
        for name in sweep:
            sweep[name][n] = []
        for r in range(runs):
            progress(f"loop and threads per core: n = {n}, run {r + 1}/{runs}")
            _, out = wall_seconds([binary, str(n)])
            fields = dict(line.split() for line in out.decode().splitlines())
            for name in sweep:
                sweep[name][n].append(float(fields[name]))
            cores = int(fields["cores"])
    return sweep, cores


def run_tracer_cost(build, settings):
    """fold_sum TRACED_N untraced and under the tracer, alternating."""
    program = os.path.join(build, "summing", "fold_sum")
    tracer = os.path.abspath(os.path.join(build, "trace", "libthread_tracer.so"))
    runs = {"untraced": [], "traced": []}
    with tempfile.TemporaryDirectory() as scratch:
        record = os.path.join(scratch, "events")
        traced_env = dict(os.environ, THREAD_TRACE_FILE=record, LD_PRELOAD=tracer)
        for r in range(settings["tracer_runs"]):
            order = ["untraced", "traced"] if r % 2 == 0 else ["traced", "untraced"]
            for name in order:
                progress(f"tracer's cost: fold_sum {TRACED_N}, run {r + 1}/{settings['tracer_runs']}, {name}")
                # The tracer adds its record to the file: each run starts on none.
                if os.path.exists(record):
                    os.remove(record)
                wall, out = wall_seconds([program, str(TRACED_N)], traced_env if name == "traced" else None)
                check_fold_totals(TRACED_N, out)
                runs[name].append(wall)
    return runs


def run_call_costs(build, settings):
    """call_cost nine ways, taking turns, so that a drift of the machine's
    speed reaches all alike; nanoseconds per call of every round, by way;
    and the launcher's calls under a signal every millisecond."""
    program = os.path.join(build, "bench", "call_cost")
    emulator = os.path.abspath(os.path.join(build, "emulator", "libschedinfo_emulator.so"))
    launcher = os.path.join(build, "emulator", "schedinfo-emulate")
    bare = os.path.join(build, "bench", "bare_supervisor")
    runs = {way: [] for way in EMULATION_WAYS}
    with tempfile.TemporaryDirectory() as scratch:
        script = os.path.join(scratch, "status.script")
        with open(script, "w") as f:
            f.write("* status 7\n")
        reply = "1 2 3 4 5"
        fast, slow = settings["emulation_calls"], settings["emulation_calls"] // 10
        ways = {
            "kernel": ([], {}, fast),
            "launcher_errno": ([launcher, "--errno", "EPERM", "--"], {}, fast),
            # A status from the preload takes tens of nanoseconds: ten times
            # the calls keep a round long enough for a hiccup of the machine
            # not to double it.
            "preload_status": ([], {"LD_PRELOAD": emulator, "SCHEDINFO_EMULATE_SCRIPT": script}, fast * 10),
            "preload_reply": ([], {"LD_PRELOAD": emulator, "SCHEDINFO_EMULATE_REPLY": reply}, fast),
            "bare": ([bare], {}, slow),
            "bare_reply": ([bare, "--reply"], {}, slow),
            "bare_reply_mapped": ([bare, "--reply-mapped"], {}, slow),
            "launcher_status": ([launcher, "--script", script, "--"], {}, slow),
            "launcher_reply": ([launcher, "--reply", reply, "--"], {}, slow),
        }
        for run in range(settings["emulation_runs"]):
            for way, (front, env, calls) in ways.items():
                progress(f"call 377 {len(ways)} ways: run {run + 1} of {settings['emulation_runs']}, {way}")
                result = subprocess.run(front + [program, str(calls), "5"], stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, **env), check=True)
                first, rounds = result.stdout.splitlines()
                if first != EMULATION_WAYS[way][1]:
                    raise SystemExit(f"call_cost {way}: the first call got {first}, not {EMULATION_WAYS[way][1]}")
                runs[way] += [float(ns) for ns in rounds.split()]
        progress("call 377 under the launcher, interrupted every millisecond")
        result = subprocess.run([launcher, "--reply", reply, "--", program, "--interrupted",
                                 str(settings["interrupted_calls"]), "1000"], stdout=subprocess.PIPE, text=True,
                                check=True)
        counts = dict(field.split("=") for field in result.stdout.split())
    interrupted = {"calls": int(counts["calls"]), "eintr": int(counts["eintr"]), "other": int(counts["other"]),
                   "signal_every_us": 1000}
    return runs, interrupted


def run_start_costs(build, settings):
    """start_cost for /bin/true alone and under the launcher, taking turns:
    microseconds per start of every round, by way."""
    program = os.path.join(build, "bench", "start_cost")
    launcher = os.path.join(build, "emulator", "schedinfo-emulate")
    fronts = {"bare": [], "bare_errno": [os.path.join(build, "bench", "bare_supervisor"), "--errno-in-place"],
              "launcher_errno": [launcher, "--errno", "EPERM", "--"],
              "launcher_reply": [launcher, "--reply", "1 2 3 4 5", "--"]}
    starts = {way: [] for way in START_WAYS}
    for run in range(settings["start_runs"]):
        for way in START_WAYS:
            progress(f"a start {len(START_WAYS)} ways: run {run + 1} of {settings['start_runs']}, {way}")
            result = subprocess.run([program, str(settings["starts"]), "5"] + fronts[way] + ["/bin/true"],
                                    stdout=subprocess.PIPE, text=True, check=True)
            starts[way] += [float(us) for us in result.stdout.split()]
    return starts


def emulation_ratios(median, runs):
    """The launcher against the bare supervisor: a status against its round
    trip, and a reply against its round trip, its sound reply and its sound
    reply held to the map, doing what the launcher does (where a run measured
    them); and each way's slowest round against its fastest."""
    return {"errno_to_kernel": (median["launcher_errno"] / median["kernel"]
                                if "launcher_errno" in median else None),
            "status_to_bare": median["launcher_status"] / median["bare"],
            "reply_to_bare": median["launcher_reply"] / median["bare"],
            "reply_to_bare_reply": (median["launcher_reply"] / median["bare_reply"]
                                    if "bare_reply" in median else None),
            "reply_to_bare_mapped": (median["launcher_reply"] / median["bare_reply_mapped"]
                                     if "bare_reply_mapped" in median else None),
            "spread": {way: max(runs[way]) / min(runs[way]) for way in runs}}


def draw_emulation(runs, out, stamp):
    """One bar a way, the median with the fastest and slowest round; returns
    the medians in nanoseconds."""
    ways = [way for way in EMULATION_WAYS if runs.get(way)]
    median = {way: statistics.median(runs[way]) for way in ways}
    fig, ax = plt.subplots(figsize=(8, 4))
    fig.subplots_adjust(left=0.25)
    ys = range(len(ways))[::-1]
    errors = [[median[w] - min(runs[w]) for w in ways], [max(runs[w]) - median[w] for w in ways]]
    colours = {"kernel": "0.6", "bare": "0.35", "bare_reply": "0.35", "bare_reply_mapped": "0.35"}
    ax.barh(ys, [median[w] for w in ways], xerr=errors,
            color=[colours.get(w, "tab:blue" if w.startswith("preload") else "tab:orange") for w in ways],
            capsize=3)
    ax.set_yticks(list(ys), [EMULATION_WAYS[w][0] for w in ways])
    ax.set_xscale("log")
    notes = []
    for y, way in zip(ys, ways):
        label = f"{median[way]:,.0f} ns" if median[way] >= 100 else f"{median[way]:.1f} ns"
        notes.append(ax.annotate(f"{label}  (×{max(runs[way]) / min(runs[way]):.2f})",
                                 (max(runs[way]), y), xytext=(6, 0), textcoords="offset points", va="center",
                                 fontsize=8))
    ax.set_xlim(min(min(runs[w]) for w in ways) / 3, max(median.values()) * 10)
    if "bare" in median and "bare_reply_mapped" in median:
        ratios = emulation_ratios(median, {w: runs[w] for w in ways})
        title = (f"One call 377, {len(ways)} ways (launcher / bare doing the same: status "
                 f"{ratios['status_to_bare']:.2f}, reply {ratios['reply_to_bare_mapped']:.2f})")
    elif "bare" in median:
        ratios = emulation_ratios(median, {w: runs[w] for w in ways})
        title = (f"One call 377, answered {len(ways)} ways (launcher / bare round trip: status "
                 f"{ratios['status_to_bare']:.2f}, reply {ratios['reply_to_bare']:.2f})")
    else:
        title = f"One call 377, answered {len(ways)} ways"
    figures.label(ax, title, "wall time per call (ns, log scale); bars: fastest to slowest round, (×) their ratio", "")
    # The axis reaches just far enough right for every value written beside
    # its bar: on a log scale a point lies at width × log(x / low) / log(high
    # / low) pixels, and its text, w pixels wide, must end inside the frame.
    figures.reserve_stamp(fig)
    renderer = fig.canvas.get_renderer()
    width = ax.get_window_extent(renderer).width - 2 * figures.MARGIN_PX
    low = ax.get_xlim()[0]
    decades = math.log10(ax.get_xlim()[1] / low)
    for note, way in zip(notes, ways):
        box = note.get_window_extent(renderer)
        room = width - box.width - 6 * fig.dpi / 72
        decades = max(decades, width * math.log10(max(runs[way]) / low) / room * 1.02)
    ax.set_xlim(low, low * 10 ** decades)
    figures.save(fig, os.path.join(out, "emulation_cost.png"),
                 corner(stamp, [len(runs[w]) for w in ways]).replace("runs", "rounds"))
    return median


def medians(report):
    """name -> median entry of Google Benchmark's aggregates."""
    return {b["run_name"]: b for b in report["benchmarks"] if b.get("aggregate_name") == "median"}


def corner(stamp, runs):
    """The machine and date; for a quick run, that it is one and how many runs each point has."""
    low, high = min(runs), max(runs)
    count = f"{low}" if low == high else f"{low} to {high}"
    if stamp["kind"] == "quick":
        return f"QUICK RUN ({count} runs per point): {stamp['cores']} cores, {stamp['when']}"
    return f"{stamp['cores']} cores, {stamp['when']}; {count} runs per point"


def log_ticks(ax):
    """Logarithmic y ticks written as plain numbers (1000000, not 1e+06),
    within the axes' limits, which must be set: at 1, 2 and 5 of each
    decade, or at each decade alone when the limits span many, or at finer
    steps when they span so little that fewer than three of those would
    show."""
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator
    low, high = sorted(ax.get_ylim())
    for steps in ((1,) if high / low >= 1e4 else (1, 2, 5)), (1, 1.5, 2, 3, 5, 7):
        ticks = [m * 10 ** e for e in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 1)
                 for m in steps if low <= m * 10 ** e <= high]
        if len(ticks) >= 3:
            break
    ax.yaxis.set_major_locator(FixedLocator(ticks))
    ax.yaxis.set_minor_locator(NullLocator())
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:.0f}" if v >= 1 and v == round(v) else f"{v:g}"))


def draw_thread_start(report, out, stamp):
    m = medians(report)
    widths = [1, 8, 64, 512]
    entries = [m[f"BM_thread_start_join/alive:{w}/real_time"] for w in widths]
    per_thread = [1e6 / e["items_per_second"] for e in entries]
    fig, ax = plt.subplots(figsize=(8, 5), dpi=100)
    line, = ax.plot(widths, per_thread, marker="o", label="pthread_create + pthread_join, default attributes")
    ax.set_xscale("log", base=2)
    ax.set_xticks(widths, [str(w) for w in widths])
    ax.set_xlim(widths[0] / 1.5, widths[-1] * 1.5)
    ax.set_ylim(0, max(per_thread) * 1.3)
    figures.label(ax, "Starting and joining a thread", "threads alive at once (started, then all joined)",
                  "wall time per thread (µs)")
    figures.place_labels(ax, [(w, t, f"{t:.0f} µs", line.get_color()) for w, t in zip(widths, per_thread)])
    figures.place_legend(ax, "lower right", fontsize=9)
    figures.save(fig, os.path.join(out, "thread_start.png"), corner(stamp, [e["repetitions"] for e in entries]))
    return dict(zip(widths, per_thread))


def draw_locks(report, out, stamp):
    m = medians(report)
    kinds = {"mutex": "pthread mutex", "spin": "pthread spin lock", "atomic": "atomic add (no lock)"}
    per_increment, repetitions = {}, []
    fig, ax = plt.subplots(figsize=(8, 5), dpi=100)
    for kind, label in kinds.items():
        entries = [m[f"BM_increment_{kind}/real_time/threads:{t}"] for t in THREADS]
        ns = [1e9 / e["items_per_second"] for e in entries]
        repetitions += [e["repetitions"] for e in entries]
        per_increment[kind] = dict(zip(THREADS, ns))
        ax.plot(THREADS, ns, marker="o", label=label)
    values = [v for by_threads in per_increment.values() for v in by_threads.values()]
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(THREADS, [str(t) for t in THREADS])
    ax.set_xlim(THREADS[0] / 1.4, THREADS[-1] * 1.4)
    # Room above and below the lines for the values written beside them.
    ax.set_ylim(min(values) / 1.8, max(values) * 1.8)
    log_ticks(ax)
    cores = stamp["cores"]
    ax.axvline(cores, color="0.5", linestyle="--", linewidth=1)
    figures.label(ax, "One shared 32-bit total: time per increment", "threads incrementing the one shared total",
                  "wall time ÷ all increments of all threads (ns)")
    # Each point's value beside it, wherever it covers no line, point or
    # other value; the core count's mark last, wherever room is left.
    figures.place_labels(ax, [(t, v, f"{v:.0f}" if v >= 10 else f"{v:.1f}", line.get_color())
                              for line, by_threads in zip(ax.get_lines(), per_increment.values())
                              for t, v in by_threads.items()])
    figures.place_labels(ax, [(cores, min(values), f"{cores} cores", "0.35")], fontsize=9)
    figures.place_legend(ax, "upper left", fontsize=9)
    figures.save(fig, os.path.join(out, "lock_increment.png"), corner(stamp, repetitions))
    return per_increment


def draw_lost_updates(report, out, stamp):
    """None when the report has no unlocked increment (JSON from before it)."""
    m = medians(report)
    names = [f"BM_increment_unlocked/real_time/threads:{t}" for t in THREADS]
    if any(name not in m for name in names):
        return None
    entries = [m[name] for name in names]
    lost = [e["lost_fraction"] for e in entries]
    ns = [1e9 / e["items_per_second"] for e in entries]
    fig, ax = plt.subplots(figsize=(8, 5), dpi=100)
    ax.plot(THREADS, [100 * f for f in lost], marker="o", color="C3",
            label="no lock: load the total, store it plus one")
    cores = stamp["cores"]
    ax.axvline(cores, color="0.5", linestyle="--", linewidth=1)
    ax.set_xscale("log", base=2)
    ax.set_xticks(THREADS, [str(t) for t in THREADS])
    ax.set_xlim(THREADS[0] / 1.4, THREADS[-1] * 1.4)
    # Room above 100 % and below 0 for the values written beside the points.
    ax.set_ylim(-8, 112)
    ax.set_yticks(range(0, 101, 20))
    figures.label(ax, "One shared total without a lock: increments lost", "threads incrementing the one shared total",
                  "increments lost (% of all made)")
    figures.place_labels(ax, [(t, 100 * f, f"{100 * f:.0f} %", "C3") for t, f in zip(THREADS, lost)])
    figures.place_labels(ax, [(cores, 50, f"{cores} cores", "0.35")], fontsize=9)
    figures.place_legend(ax, "lower right", fontsize=9)
    figures.save(fig, os.path.join(out, "lost_updates.png"), corner(stamp, [e["repetitions"] for e in entries]))
    return {t: (f, v) for t, f, v in zip(THREADS, lost, ns)}


def draw_fold(sweep, thread_start_us, cores_used, out, stamp, thread_limit=None):
    """Cost per value of the ways in the sweep (those it has), on one
    logarithmic scale, in ns; where the sweep met the system's thread limit
    (thread_limit, from the floor's runs), the n past which fold_sum's first
    level no longer fits under it, marked."""
    fig, ax = plt.subplots(figsize=(9, 7.5), dpi=100)
    ax.axhline(thread_start_us * 1e3, color="0.5", linestyle="--", linewidth=1,
               label=f"one thread start + join ({thread_start_us:.0f} µs, benchmark, 512 alive)")
    ways = (("fold_sum", "fold_sum: one thread per pair, level by level (whole process)"),
            ("floor", "its floor: the same thread starts and joins, empty workers (whole process)"),
            ("per_core", f"one thread per core ({cores_used}), a slice each, then the slices added (totalling alone)"),
            ("loop", "a plain loop (totalling alone)"))
    per_value, runs, shown = {}, [], []
    for name, label in ways:
        if name not in sweep:
            continue
        sizes = sorted(sweep[name])
        med = [statistics.median(sweep[name][n]) / n * 1e9 for n in sizes]
        low = [min(sweep[name][n]) / n * 1e9 for n in sizes]
        high = [max(sweep[name][n]) / n * 1e9 for n in sizes]
        per_value[name] = dict(zip(sizes, med))
        runs += [len(sweep[name][n]) for n in sizes]
        shown += low + high
        ax.errorbar(sizes, med, yerr=[[m - lo for m, lo in zip(med, low)], [hi - m for m, hi in zip(med, high)]],
                    marker="o", capsize=3, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_ylim(min(shown + [thread_start_us * 1e3]) / 2, max(shown + [thread_start_us * 1e3]) * 3)
    log_ticks(ax)
    # The lines fill the plot from corner to corner: the legend goes below it.
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.1), fontsize=9)
    fig.subplots_adjust(bottom=0.3)
    figures.label(ax, "The same total, by n values: cost per value", "n, values totalled",
                  "wall time per value (ns); bars: fastest and slowest run")
    if thread_limit:
        # Level 1 starts n / 2 workers: past twice the limit they no longer
        # fit, and the fold waits for those running and starts again.
        threads = thread_limit["threads"]
        ax.axvline(2 * threads, color="C3", linestyle=":", linewidth=1.2)
        def spaced(number):
            return f"{number:,}".replace(",", " ")

        figures.place_labels(ax, [(2 * threads, thread_start_us * 1e3 / 30,
                                   f"thread limit: {spaced(threads)} threads alive at once;\nfrom n = "
                                   f"{spaced(2 * threads)} on, the fold's first level\nwaits for it and starts again",
                                   "C3")], fontsize=8)
    figures.save(fig, os.path.join(out, "fold_sum_per_value.png"), corner(stamp, runs))
    return per_value


def summary_text(stamp, starts, locks, lost, fold, tracer, emulation=None, emulation_stamp=None):
    """The headline figures. emulation, when given: the medians, the rounds
    and the interrupted calls of the calls 377."""
    lines = [f"{stamp['kind']} run, {stamp['cores']} cores, {stamp['when']}; medians", "",
             "thread start + join, wall time per thread:"]
    lines += [f"  {w:4d} alive at once: {t:8.1f} us" for w, t in starts.items()]
    lines += ["", "one shared total, wall time per increment (all threads together):",
              "  threads" + "".join(f"{t:>9d}" for t in THREADS)]
    for kind, by_threads in locks.items():
        lines.append(f"  {kind:7s}" + "".join(f"{ns:7.1f}ns" for ns in by_threads.values()))
    if lost:
        lines.append("  no lock" + "".join(f"{v:7.1f}ns" for _, v in lost.values()))
        lines += ["", "no lock, increments lost:",
                  "  threads" + "".join(f"{t:>9d}" for t in THREADS),
                  "  lost   " + "".join(f"{100 * f:8.1f}%" for f, _ in lost.values())]
    lines += ["", "fold_sum against its floor, wall time per value:"]
    for n in sorted(fold["fold_sum"]):
        f_us, b_us = fold["fold_sum"][n] / 1e3, fold["floor"][n] / 1e3
        lines.append(f"  n = {n:>9d}: fold_sum {f_us:7.1f} us, floor {b_us:7.1f} us, ratio {f_us / b_us:5.3f}")
    if "loop" in fold:
        lines += ["", "the same total other ways, time of the totalling alone per value:"]
        for n in sorted(fold["loop"]):
            lines.append(f"  n = {n:>9d}: loop {fold['loop'][n]:8.3f} ns, one thread per core "
                         f"{fold['per_core'][n]:10.3f} ns")
    if tracer:
        untraced, traced = statistics.median(tracer["untraced"]), statistics.median(tracer["traced"])
        lines += ["", f"fold_sum {TRACED_N}, whole process: untraced {untraced:.2f} s, traced {traced:.2f} s "
                  f"({100 * (traced / untraced - 1):+.0f} %), {len(tracer['traced'])} runs each"]
    if emulation:
        # Its own run's, which may be another than the rest's (--redraw).
        when = emulation_stamp or stamp
        median, runs = emulation["median"], emulation["runs"]
        lines += ["", f"one call 377, wall time per call ({when['kind']} run, {when['cores']} cores, {when['when']};"
                      " slowest / fastest round):"]
        lines += [f"  {EMULATION_WAYS[way][0]:22s} {ns:10.1f} ns  ({max(runs[way]) / min(runs[way]):.2f})"
                  for way, ns in median.items()]
        if "bare" in median:
            ratios = emulation_ratios(median, runs)
            lines += [f"  launcher / bare round trip: status {ratios['status_to_bare']:.2f}, "
                      f"reply {ratios['reply_to_bare']:.2f}; preload reply / kernel "
                      f"{median['preload_reply'] / median['kernel']:.1f}"]
            if ratios["reply_to_bare_reply"] is not None and ratios["reply_to_bare_mapped"] is not None:
                lines += [f"  launcher reply / bare reply held to the map: {ratios['reply_to_bare_mapped']:.2f}; "
                          f"/ bare sound reply: {ratios['reply_to_bare_reply']:.2f}; the map's own cost, bare: "
                          f"{median['bare_reply_mapped'] / median['bare_reply']:.2f}"]
        if "launcher_errno" in median:
            lines += [f"  launcher's error by its filter / kernel: {median['launcher_errno'] / median['kernel']:.2f}"]
        interrupted = emulation.get("interrupted")
        if interrupted:
            lines += [f"  under the launcher, a signal every {interrupted['signal_every_us']} us without SA_RESTART: "
                      f"{interrupted['eintr']} of {interrupted['calls']} calls failed with EINTR"]
        launches = emulation.get("starts")
        if launches:
            bare = statistics.median(launches["bare"])
            lines += ["", "a start of /bin/true, wall time per start, fork to wait (slowest / fastest round):"]
            for way, rounds in launches.items():
                median_us = statistics.median(rounds)
                line = f"  {START_WAYS[way]:22s} {median_us:8.0f} us  ({max(rounds) / min(rounds):.2f})"
                if way != "bare":
                    line += f"; {median_us / bare:.2f} x alone"
                if way == "launcher_errno" and "bare_errno" in launches:
                    line += f", {median_us / statistics.median(launches['bare_errno']):.2f} x the bare filter"
                lines.append(line)
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", help="build tree with the benchmarks (bench preset)")
    parser.add_argument("--out", default="build/bench-figures",
                        help="folder for figures, JSON and summary (default build/bench-figures; "
                             "the committed ones: docs/figures)")
    # As tools/bench, which checks them first: one or the other.
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--quick", action="store_true", help="fewer sizes and repetitions (about a minute)")
    kind.add_argument("--redraw", action="store_true",
                      help="measure nothing: draw the figures and the summary again from the JSON in --out")
    args = parser.parse_args()
    costs_json = os.path.join(args.out, "thread_costs.json")
    sweep_json = os.path.join(args.out, "fold_sum.json")
    emulation_json = os.path.join(args.out, "emulation.json")

    if args.redraw:
        # As tools/bench says it, for whoever calls this directly.
        if not (os.path.isfile(costs_json) and os.path.isfile(sweep_json)):
            sys.stderr.write(f"run_bench.py: nothing to redraw: no measurements (thread_costs.json, fold_sum.json) "
                             f"in {args.out}; tools/bench --out {args.out} measures and draws\n")
            return 2
        with open(costs_json) as f:
            report = json.load(f)
        with open(sweep_json) as f:
            saved = json.load(f)
        sweep = {name: {int(n): runs for n, runs in by_n.items()} for name, by_n in saved["runs"].items()}
        # What older JSON lacks is left out of the figures and the summary.
        tracer = saved.get("tracer")
        thread_limit = saved.get("thread_limit")
        cores_used = saved.get("cores_used", saved["cores"])
        stamp = {"when": saved["date"], "cores": saved["cores"], "kind": saved["kind"]}
        emulation_runs = None
        interrupted = None
        launches = None
        emulation_stamp = None
        if os.path.exists(emulation_json):
            with open(emulation_json) as f:
                emulation = json.load(f)
            emulation_runs = emulation["runs"]
            interrupted = emulation.get("interrupted")
            launches = emulation.get("starts")
            emulation_stamp = {"when": emulation["date"], "cores": emulation["cores"], "kind": emulation["kind"]}
    else:
        if not args.build:
            parser.error("--build is needed to measure")
        os.makedirs(args.out, exist_ok=True)
        settings = QUICK if args.quick else FULL
        stamp = {"when": datetime.date.today().isoformat(), "cores": len(os.sched_getaffinity(0)),
                 "kind": "quick" if args.quick else "full"}
        report = run_thread_costs(os.path.join(args.build, "bench", "thread_costs"), settings, costs_json)
        sweep, thread_limit = run_fold_sweep(args.build, settings)
        cheap, cores_used = run_cheap_sweep(args.build, settings)
        sweep.update(cheap)
        tracer = run_tracer_cost(args.build, settings)
        with open(sweep_json, "w") as f:
            json.dump({"date": stamp["when"], "cores": stamp["cores"], "kind": stamp["kind"], "cores_used": cores_used,
                       "unit": "seconds per run: for fold_sum and floor the whole process's wall time; for loop and "
                               "per_core one totalling's, timed inside plain_totals",
                       "runs": {name: {str(n): runs for n, runs in by_n.items()} for name, by_n in sweep.items()},
                       "thread_limit": thread_limit,
                       "tracer": dict(tracer, n=TRACED_N, unit="whole process's wall seconds")},
                      f, indent=1)
        emulation_runs, interrupted = run_call_costs(args.build, settings)
        launches = run_start_costs(args.build, settings)
        emulation_stamp = stamp
        with open(emulation_json, "w") as f:
            json.dump({"date": stamp["when"], "cores": stamp["cores"], "kind": stamp["kind"],
                       "unit": "wall nanoseconds per call, one number a round of calls",
                       "calls_per_round": {"in_process": settings["emulation_calls"],
                                           "preload_status": settings["emulation_calls"] * 10,
                                           "across_processes": settings["emulation_calls"] // 10},
                       "runs": emulation_runs, "interrupted": interrupted,
                       "starts": launches, "starts_unit": "wall microseconds per start of /bin/true, one number a "
                                                        f"round of {settings['starts']} starts"}, f, indent=1)
    progress("drawing the figures")
    starts = draw_thread_start(report, args.out, stamp)
    locks = draw_locks(report, args.out, stamp)
    lost = draw_lost_updates(report, args.out, stamp)
    fold = draw_fold(sweep, starts[512], cores_used, args.out, stamp, thread_limit)
    emulation = None
    if emulation_runs:
        emulation = {"median": draw_emulation(emulation_runs, args.out, emulation_stamp), "runs": emulation_runs,
                     "interrupted": interrupted, "starts": launches}
    skipped = [] if lost else ["lost_updates.png (no unlocked increment in thread_costs.json)"]
    if "loop" not in sweep:
        skipped.append("the loop and the threads per core (not in fold_sum.json)")
    if not emulation_runs:
        skipped.append("emulation_cost.png (no emulation.json)")

    summary = summary_text(stamp, starts, locks, lost, fold, tracer, emulation, emulation_stamp)
    with open(os.path.join(args.out, "summary.txt"), "w") as f:
        f.write(summary)
    progress("done")
    sys.stderr.write("\n" if sys.stderr.isatty() else "")
    for what in skipped:
        sys.stderr.write(f"left out: {what}\n")
    print(summary, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
