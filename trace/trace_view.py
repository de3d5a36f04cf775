#!/usr/bin/env python3
"""A thread tracer's record, as a timeline to open and as a picture.

Reads what libthread_tracer.so recorded in one run of fold_sum, mutex_total or
spin_total (see thread_tracer.cpp beside this script for the format): the
program's own record and those of any process it forked or started, and
writes:

  PROGRAM.trace.json  the Trace Event Format, as Perfetto's UI and
                      chrome://tracing open it: on the main thread's track
                      every pthread_create and pthread_join call as a complete
                      event and every failed create as an instant event named
                      by its error; on each worker's own track its run
                      (args.cpu_us: the time of it its thread spent on a
                      processor), and for the lock programs its waits for
                      (args.contended: whether another thread held the lock
                      when it asked) and holds of the lock nested in it.
                      Times in microseconds since the tracer was loaded into
                      the program. Other processes recorded come after it,
                      each its own process in the timeline.
  PROGRAM.png         the picture (with --png): a worker's run drawn solid
                      for the share of it spent on a processor; in the lock
                      programs, the workers that found the lock held

fold_sum's workers are named by their level and pair (numbered from 1 and
from 0), which the record does not hold: they come from n and the outcome of
every create call, played through fold_sum's own schedule (level by level,
a failed start retried after joining the workers running, or the pair folded
by the main thread when none is running).

Usage: trace_view.py --raw FILE --json FILE [--png FILE] [--corner TEXT] PROGRAM [ARGS...]
(tools/trace runs the program under the tracer and calls this.)"""
import argparse
import bisect
import errno
import json
import os
import re
import sys

# Kernel thread ids stay below this (the largest pid_max there is). A worker
# whose id the kernel gave out again gets an id from here on in the JSON, so
# every worker keeps a track of its own.
FRESH_TIDS = 1 << 22
# Up to this many workers, the picture draws a bar for each.
BARS_UP_TO = 64


def read_records(path):
    """Every process's record in the file, as (header's fields, events), the
    events as dicts in the order recorded."""
    records = []
    with open(path) as f:
        for number, line in enumerate(f, start=1):
            parts = line.split()
            if parts[:1] == ["thread-trace"]:
                if parts[1:2] != ["2"] or len(parts) % 2:
                    raise SystemExit(f"{path}:{number}: not a thread tracer record: {line!r}")
                records.append(({parts[i]: int(parts[i + 1]) for i in range(2, len(parts), 2)}, []))
                continue
            if not records or len(parts) != 9:
                raise SystemExit(f"{path}:{number}: malformed event: {line!r}")
            kind, tid, start, end, call, result, obj, cpu, contended = parts
            records[-1][1].append({"kind": kind, "tid": int(tid), "start": int(start), "end": int(end),
                                   "number": int(call), "result": int(result), "object": obj, "cpu": int(cpu),
                                   "contended": contended == "1"})
    if not records:
        raise SystemExit(f"{path}: not a thread tracer record")
    return records


def program_first(records):
    """The records, the traced program's first: the first whose parent is
    none of the others; then the rest, their times moved onto its scale."""
    pids = {fields.get("pid") for fields, _ in records}
    root = next((r for r in records if r[0].get("ppid") not in pids), records[0])
    origin = root[0].get("origin", 0)
    ordered = [root]
    for record in records:
        if record is root:
            continue
        shift = record[0].get("origin", origin) - origin
        for e in record[1]:
            e["start"] += shift
            e["end"] += shift
        ordered.append(record)
    return ordered


def fold_count(args):
    """n as fold_sum reads its first argument (as atoi would), or None."""
    match = re.match(r"\s*([+-]?\d+)", args[0]) if args else None
    return int(match.group(1)) if match else None


def fold_schedule(n, results):
    """(level, pair) of each create call, in call order, as fold_sum makes
    them given the calls' results; None when the results cannot come from
    fold_sum n (a task record that could not be allocated makes a pair without
    a create call, which this cannot tell)."""
    schedule = []
    calls = iter(results)
    live, level = n, 1
    while live > 1:
        pending = 0  # workers [pending, pair) started and not yet joined
        for pair in range(live // 2):
            while True:
                result = next(calls, None)
                if result is None:
                    return None
                schedule.append((level, pair))
                if result == 0:
                    break
                if pending < pair:  # join the running workers and try again
                    pending = pair
                    continue
                pending = pair + 1  # none running: the main thread folds it
                break
        live = (live + 1) // 2
        level += 1
    return schedule if next(calls, None) is None else None


def error_name(code):
    return errno.errorcode.get(code, str(code))


def build(fields, events, program, args):
    """The timeline: {"workers": [...], "main": {...}, ...} with times in µs."""
    creates = sorted((e for e in events if e["kind"] == "create"), key=lambda e: e["number"])
    runs = {e["number"]: e for e in events if e["kind"] == "run"}
    joins = sorted((e for e in events if e["kind"] == "join"), key=lambda e: e["start"])
    locks = [e for e in events if e["kind"].startswith(("wait_", "hold_"))]

    schedule = None
    if program == "fold_sum" and fold_count(args):
        schedule = fold_schedule(fold_count(args), [c["result"] for c in creates])
        if schedule is None:
            sys.stderr.write("trace_view: the create calls do not fit fold_sum's schedule; workers left untagged\n")

    # A pthread_t is given out again once joined: the k-th join of a handle
    # belongs to its k-th successful create.
    created_as = {}
    for c in creates:
        if c["result"] == 0:
            created_as.setdefault(c["object"], []).append(c["number"])
    join_of = {}
    for j in joins:
        if j["result"] == 0 and created_as.get(j["object"]):
            join_of[created_as[j["object"]].pop(0)] = j

    workers, used_tids = [], set()
    for index, c in enumerate(creates):
        if c["result"] != 0:
            continue
        run = runs.get(c["number"])
        if run is None:
            continue
        tid = run["tid"]
        if tid in used_tids:
            tid = FRESH_TIDS + c["number"]
        used_tids.add(tid)
        worker = {"number": c["number"], "start_order": len(workers), "tid": tid, "kernel_tid": run["tid"],
                  "created": c["start"] / 1e3, "run": (run["start"] / 1e3, run["end"] / 1e3), "cpu": run["cpu"] / 1e3,
                  "joined": join_of[c["number"]]["end"] / 1e3 if c["number"] in join_of else None,
                  "locks": [], "level": None, "pair": None}
        if schedule is not None:
            worker["level"], worker["pair"] = schedule[index]
        workers.append(worker)
    by_number = {w["number"]: w for w in workers}
    for e in locks:
        worker = by_number.get(e["number"])
        if worker is not None:
            what, lock = e["kind"].split("_")
            worker["locks"].append({"what": what, "lock": lock, "start": e["start"] / 1e3, "end": e["end"] / 1e3,
                                    "contended": e["contended"]})
    return {"pid": fields.get("pid", 0), "creates": creates, "joins": joins, "join_of": join_of, "workers": workers,
            "failed": [c for c in creates if c["result"] != 0], "dropped": fields.get("dropped", 0),
            "incomplete": fields.get("incomplete", 0)}


def us(ns):
    return round(ns / 1e3, 3)


def worker_name(program, worker):
    if worker["level"] is not None:
        return f"level {worker['level']} pair {worker['pair']}"
    return f"worker {worker['start_order']}"


def trace_events(timeline, program, name, order):
    """The Trace Event Format's events of one process, named and placed
    among the processes by order; main thread first."""
    pid = timeline["pid"]
    main = pid
    out = [{"name": "process_name", "ph": "M", "pid": pid, "tid": main, "args": {"name": name}},
           {"name": "process_sort_index", "ph": "M", "pid": pid, "tid": main, "args": {"sort_index": order}},
           {"name": "thread_name", "ph": "M", "pid": pid, "tid": main, "args": {"name": "main"}},
           {"name": "thread_sort_index", "ph": "M", "pid": pid, "tid": main, "args": {"sort_index": -1}}]
    tid_of = {w["number"]: w["tid"] for w in timeline["workers"]}
    for c in timeline["creates"]:
        result = "0" if c["result"] == 0 else error_name(c["result"])
        args = {"call": c["number"], "result": result}
        if c["number"] in tid_of:
            args["worker_tid"] = tid_of[c["number"]]
        out.append({"name": "pthread_create", "ph": "X", "pid": pid, "tid": c["tid"], "ts": us(c["start"]),
                    "dur": us(c["end"] - c["start"]), "args": args})
        if c["result"] != 0:
            out.append({"name": result, "ph": "i", "s": "t", "pid": pid, "tid": c["tid"], "ts": us(c["end"]),
                        "args": {"call": c["number"]}})
    joined_by = {id(j): number for number, j in timeline["join_of"].items()}
    for j in timeline["joins"]:
        args = {"result": "0" if j["result"] == 0 else error_name(j["result"])}
        if joined_by.get(id(j)) in tid_of:
            args["worker_tid"] = tid_of[joined_by[id(j)]]
        out.append({"name": "pthread_join", "ph": "X", "pid": pid, "tid": j["tid"], "ts": us(j["start"]),
                    "dur": us(j["end"] - j["start"]), "args": args})
    lock_names = {"mutex": "mutex", "spin": "spin lock"}
    for w in timeline["workers"]:
        args = {"level": w["level"], "pair": w["pair"]} if w["level"] is not None else {"worker": w["start_order"]}
        # The processor time of the run: less than its length by the time
        # the thread spent off every processor, or, in a virtual machine,
        # that its host is counted as having taken.
        args["cpu_us"] = round(w["cpu"], 3)
        if w["tid"] != w["kernel_tid"]:
            args["kernel_tid"] = w["kernel_tid"]
        begin, end = w["run"]
        out.append({"name": worker_name(program, w), "ph": "X", "pid": pid, "tid": w["tid"], "ts": round(begin, 3),
                    "dur": round(end - begin, 3), "args": args})
        for s in w["locks"]:
            name = f"wait for {lock_names[s['lock']]}" if s["what"] == "wait" else f"hold {lock_names[s['lock']]}"
            event = {"name": name, "ph": "X", "pid": pid, "tid": w["tid"], "ts": round(s["start"], 3),
                     "dur": round(s["end"] - s["start"], 3)}
            if s["what"] == "wait":
                # Whether another thread held the lock when this one asked.
                event["args"] = {"contended": s["contended"]}
            out.append(event)
    return out


def write_json(path, events, command, timelines):
    """One event a line: the file stays readable, and greppable, at 300 000 events."""
    with open(path, "w") as f:
        f.write('{"displayTimeUnit": "ms", "otherData": ')
        f.write(json.dumps({"command": command, "processes": len(timelines),
                            "dropped_events": sum(t["dropped"] for t in timelines),
                            "incomplete_events": sum(t["incomplete"] for t in timelines)}))
        f.write(', "traceEvents": [\n')
        f.write(",\n".join(json.dumps(e, separators=(",", ":")) for e in events))
        f.write("\n]}\n")


# The picture.

# The colours of fold_sum's levels, in the order they are handed out: the
# strong ones first, neighbours far apart, then their light tones. No grey
# (the main thread's calls are grey) and red late (failed starts are marked
# red). The bars are drawn for at most 64 workers, 7 levels; the waves fill
# the levels past the palette's length together.
PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#bcbd22", "#17becf", "#d62728",
           "#aec7e8", "#ffbb78", "#98df8a", "#c5b0d5", "#c49c94", "#f7b6d2", "#dbdb8d", "#9edae5", "#ff9896"]


def level_colours(levels):
    """A colour of its own for each level drawn, in level order."""
    return {level: PALETTE[i % len(PALETTE)] for i, level in enumerate(sorted(set(levels)))}


def on_processor(worker):
    """The share of a worker's run its thread spent on a processor, 0 to 1."""
    wall = worker["run"][1] - worker["run"][0]
    return min(worker["cpu"] / wall, 1.0) if wall > 0 else 1.0


def processor_share(workers):
    """The processor time of all the runs over their length, in per cent."""
    wall = sum(w["run"][1] - w["run"][0] for w in workers)
    return 100 * sum(w["cpu"] for w in workers) / wall if wall > 0 else 100.0


def processor_words(workers):
    """How much of the runs was on a processor: the median run's share, and
    that of all the runs' time together, which the longest runs weigh on."""
    return f"median run {median([100 * on_processor(w) for w in workers]):.0f} %, all runs' time together " \
           f"{processor_share(workers):.0f} %"


# Alpha of the parts of a worker's bar: its thread alive, its run, and the
# share of the run on a processor. Where in the run the thread was off the
# processor is not recorded, only how long: the solid part is drawn from the
# run's start, as long as the run's processor time.
ALIVE, RUNNING, ON_CPU = 0.2, 0.45, 1.0


def draw_run(ax, row, left, length, share, colour, height, scale=1.0):
    """A run's bar, its share on a processor solid; lengths in µs, drawn
    divided by scale."""
    ax.barh(row, length / scale, left=left / scale, height=height, color=colour, alpha=RUNNING)
    ax.barh(row, length * share / scale, left=left / scale, height=height, color=colour, alpha=ON_CPU)


def run_legend(workers, colour):
    """What a run's two shades mean, with the share of all runs on a processor."""
    return [matplotlib_patch(colour, "worker running", RUNNING),
            matplotlib_patch(colour, "of which on a processor (solid, as long as the run's CPU time):\n"
                             f"{processor_words(workers)}", ON_CPU)]


def draw_fold_bars(ax, timeline):
    """A row per worker: its thread from create to join (faint), its run,
    and the run's time on a processor (solid); the main thread's calls on the
    top row."""
    workers = timeline["workers"]
    colours = level_colours([w["level"] or 1 for w in workers])
    # Runs shorter than this would be lost between pixels.
    shortest = (max(w["joined"] or w["run"][1] for w in workers) - workers[0]["created"]) / 400 if workers else 1
    for w in workers:
        y = w["start_order"] + 1
        colour = colours[w["level"] or 1]
        end = w["joined"] if w["joined"] is not None else w["run"][1]
        ax.barh(y, (end - w["created"]) / 1e3, left=w["created"] / 1e3, height=0.6, color=colour, alpha=ALIVE)
        draw_run(ax, y, w["run"][0], max(w["run"][1] - w["run"][0], shortest), on_processor(w), colour, 0.6, 1e3)
    for c in timeline["creates"]:
        ax.barh(0, (c["end"] - c["start"]) / 1e6, left=c["start"] / 1e6, height=0.6, color="0.55")
    for j in timeline["joins"]:
        ax.barh(0, max(j["end"] - j["start"], 500) / 1e6, left=j["start"] / 1e6, height=0.6, color="0.15")
    for c in timeline["failed"]:
        ax.plot(c["end"] / 1e6, 0, marker="v", color="red", markersize=8)
    ax.set_yticks(range(len(workers) + 1),
                  ["main"] + [f"L{w['level']} p{w['pair']}" if w["level"] else str(w["start_order"])
                              for w in workers], fontsize=7)
    ax.invert_yaxis()
    handles = [matplotlib_patch(colours[level], f"level {level}: {sum(1 for w in workers if w['level'] == level)} "
                                "workers") for level in sorted({w["level"] or 1 for w in workers})]
    # The shades, shown in the first level's colour.
    shade = colours[min(w["level"] or 1 for w in workers)] if workers else "C0"
    handles += [matplotlib_patch("0.55", "main: pthread_create"), matplotlib_patch("0.15", "main: pthread_join"),
                matplotlib_patch(shade, "thread alive: started, not yet joined", ALIVE)]
    handles += run_legend(workers, shade)
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=8)


def matplotlib_patch(colour, text, alpha=None):
    from matplotlib.patches import Patch
    return Patch(color=colour, label=text, alpha=alpha)


def alive_steps(timeline):
    """Times (ms) and counts of threads started and not yet joined."""
    changes = []
    for w in timeline["workers"]:
        changes.append((w["created"] / 1e3, 1))
        if w["joined"] is not None:
            changes.append((w["joined"] / 1e3, -1))
    changes.sort()
    times, counts, alive = [0.0], [0], 0
    for t, step in changes:
        alive += step
        times.append(t)
        counts.append(alive)
    return times, counts


def level_span(workers, level):
    """From the first create call of a level's workers to the last join, in ms."""
    mine = [w for w in workers if w["level"] == level]
    return min(w["created"] for w in mine) / 1e3, max((w["joined"] or w["run"][1]) for w in mine) / 1e3


def wave_entries(workers):
    """What the waves picture fills, in its legend's order, as (label, levels,
    colour), each entry in a colour of its own: each level on its own, but for
    those that last under 1 % of the whole, too short to see, which are filled
    together, as are those past the palette's last colour but one."""
    levels = sorted({w["level"] for w in workers if w["level"] is not None})
    if not levels:
        return []
    spans = {level: level_span(workers, level) for level in levels}
    whole = max(end for _, end in spans.values()) - min(begin for begin, _ in spans.values())
    alone = [level for level in levels if spans[level][1] - spans[level][0] >= 0.01 * whole][:len(PALETTE) - 1]
    together = [level for level in levels if level not in alone]
    count = {level: sum(1 for w in workers if w["level"] == level) for level in levels}
    entries = [(f"level {level}: {count[level]} workers", [level]) for level in alone]
    if together:
        named = f"{together[0]}–{together[-1]}" if together == list(range(together[0], together[-1] + 1)) else \
            ", ".join(str(level) for level in together)
        entries.append((f"levels {named}: {sum(count[level] for level in together)} workers", together))
    return [(label, group, PALETTE[i]) for i, (label, group) in enumerate(entries)]


def draw_fold_waves(ax, timeline):
    """Threads started and not yet joined, over time, coloured by the level
    they fold; the failed starts marked. Past the system's thread limit the
    count climbs to the limit, the fold joins them all, and climbs again."""
    workers = timeline["workers"]
    times, counts = alive_steps(timeline)
    ax.step(times, counts, where="post", color="0.2", linewidth=0.8)
    for label, levels, colour in wave_entries(workers):
        for level in levels:
            begin, end = level_span(workers, level)
            first, last = bisect.bisect_left(times, begin), bisect.bisect_right(times, end)
            ax.fill_between(times[first:last + 1], counts[first:last + 1], step="post", color=colour, alpha=0.7,
                            linewidth=0, label=label if level == levels[0] else None)
    failed = timeline["failed"]
    if failed:
        peak = max(counts)
        times = "once" if len(failed) == 1 else f"{len(failed)} times"
        ax.plot([c["end"] / 1e6 for c in failed], [peak * 1.04] * len(failed), linestyle="none", marker="v",
                color="red", markersize=7, label=f"pthread_create failed: {error_name(failed[0]['result'])} ({times})")
    if workers:
        # No bar to draw it in: the runs' time on a processor, in figures.
        ax.plot([], [], linestyle="none", label=f"workers' runs on a processor: {processor_words(workers)}")
    ax.set_ylim(0, max(counts) * 1.15 + 1)


def lock_waits(worker):
    """A worker's waits for the lock."""
    return [s for s in worker["locks"] if s["what"] == "wait"]


def found_held(worker):
    """True when the worker found the lock held at one of its asks."""
    return any(s["contended"] for s in lock_waits(worker))


# A wait for a lock found held, and the taking of a free one, which is no
# wait at all but the cost of the try that takes it.
HELD_COLOUR, FREE_COLOUR, HOLD_COLOUR = "C1", "C2", "C0"


def draw_lock_overview(ax, timeline, lock):
    """All workers, one thin row each: their thread from create to join,
    their run and its time on a processor; a mark where a worker found the
    lock held."""
    from matplotlib.collections import LineCollection
    workers = timeline["workers"]
    alive = [[(w["created"] / 1e3, w["start_order"]), ((w["joined"] or w["run"][1]) / 1e3, w["start_order"])]
             for w in workers]
    running = [[(w["run"][0] / 1e3, w["start_order"]), (w["run"][1] / 1e3, w["start_order"])] for w in workers]
    on_cpu = [[(w["run"][0] / 1e3, w["start_order"]),
               ((w["run"][0] + (w["run"][1] - w["run"][0]) * on_processor(w)) / 1e3, w["start_order"])]
              for w in workers]
    ax.add_collection(LineCollection(alive, colors=[(0.2, 0.4, 0.8, 0.25)], linewidths=1,
                                     label="thread alive: created, not yet joined"))
    ax.add_collection(LineCollection(running, colors=["C3"], alpha=RUNNING, linewidths=2, label="worker running"))
    ax.add_collection(LineCollection(on_cpu, colors=["C3"], linewidths=2,
                                     label=f"of which on a processor ({processor_words(workers)})"))
    held = [w for w in workers if found_held(w)]
    if held:
        ax.plot([min(s["start"] for s in lock_waits(w) if s["contended"]) / 1e3 for w in held],
                [w["start_order"] for w in held], linestyle="none", marker="o", markersize=4, color=HELD_COLOUR,
                label=f"found the {lock} held: {len(held)} of {len(workers)} workers")
    else:
        ax.plot([], [], linestyle="none", label=f"no worker found the {lock} held")
    ax.autoscale()
    ax.invert_yaxis()


def draw_lock_zoom(ax, timeline, first, count, origin):
    """A few workers and the main thread's calls around them, in µs; returns
    how long each of the calls drawn took, in µs."""
    workers = timeline["workers"][first:first + count]
    begin = workers[0]["created"] - 5
    end = max(w["run"][1] for w in workers) + 5
    drawn = []
    for c in timeline["creates"]:
        if begin <= c["start"] / 1e3 <= end:
            # Edged in white, so that calls one after another stay apart.
            ax.barh(0, (c["end"] - c["start"]) / 1e3, left=c["start"] / 1e3 - origin, height=0.5, color="0.55",
                    edgecolor="white", linewidth=0.8)
            drawn.append((c["end"] - c["start"]) / 1e3)
    # Runs shorter than this would be lost between pixels.
    shortest = (end - begin) / 400
    for row, w in enumerate(workers, start=1):
        draw_run(ax, row, w["run"][0] - origin, max(w["run"][1] - w["run"][0], shortest), on_processor(w), "C3", 0.5)
    ax.set_yticks(range(count + 1), ["main: pthread_create"] + [f"worker {w['start_order']}" for w in workers])
    ax.set_xlim(begin - origin, end - origin)
    # The rows' names say what the bars are; the shades are the overview's.
    ax.invert_yaxis()
    return drawn


def lock_zoom_title(workers, first, count, drawn, creates):
    """The middle panel's title: the workers drawn and how long the calls
    drawn took, beside the median call of the whole run, which on a loaded
    machine can be far from them."""
    words = [f"{v:,.0f}" for v in drawn]
    shown = f"workers {workers[first]['start_order']} to {workers[first + count - 1]['start_order']}"
    if not drawn:
        calls = "no pthread_create call drawn"
    elif len(drawn) == 1:
        calls = f"the pthread_create call drawn took {words[0]} µs"
    elif len(drawn) <= 4:
        calls = f"the pthread_create calls drawn took {', '.join(words[:-1])} and {words[-1]} µs"
    else:
        calls = f"the {len(drawn)} pthread_create calls drawn took {min(drawn):,.0f} to {max(drawn):,.0f} µs"
    return f"{shown}: {calls}\n(the median of all {len(creates)} calls: {median(creates):,.0f} µs)"


def lock_closeup_workers(workers):
    """The workers the close-up draws: the one whose run is the median of
    those that took the lock free, and the one whose wait is the median of
    those that found it held; either may be missing."""
    def wait_of(w):
        return sum(s["end"] - s["start"] for s in lock_waits(w))

    free = sorted((w for w in workers if lock_waits(w) and not found_held(w)),
                  key=lambda w: w["run"][1] - w["run"][0])
    held = sorted((w for w in workers if found_held(w)), key=wait_of)
    return [group[len(group) // 2] for group in (free, held) if group]


def draw_lock_closeup(ax, shown, lock):
    """A row for each worker shown, each from its own run's start: its run,
    its wait for the lock (a wait when it found the lock held, the cost of
    taking it when free) and its hold, with the worker's own figures written
    beside its row."""
    longest = max(w["run"][1] - w["run"][0] for w in shown)
    for row, w in enumerate(shown):
        begin, end = w["run"]
        draw_run(ax, row, 0, end - begin, on_processor(w), "C3", 0.5)
        own = []
        for s in w["locks"]:
            colour = HOLD_COLOUR if s["what"] == "hold" else HELD_COLOUR if s["contended"] else FREE_COLOUR
            ax.barh(row, max(s["end"] - s["start"], longest / 400), left=s["start"] - begin, height=0.25,
                    color=colour)
            took = "waited" if s["contended"] else "took it in"
            own.append(f"held it {(s['end'] - s['start']) * 1e3:.0f} ns" if s["what"] == "hold" else
                       f"{took} {(s['end'] - s['start']) * 1e3:.0f} ns")
        own.append(f"ran {end - begin:.2f} µs, {100 * on_processor(w):.0f} % of it on a processor")
        ax.text(0, row - 0.32, f"worker {w['start_order']}'s own: " + ", ".join(own), fontsize=8, va="bottom")
    names = [f"worker {w['start_order']}\n({'found it held' if found_held(w) else 'took it free'})" for w in shown]
    ax.set_yticks(range(len(shown)), names, fontsize=8)
    # Room below the rows for the legend.
    ax.set_ylim(len(shown) + 0.5, -0.8)
    ax.set_xlim(-0.03 * longest, 1.03 * longest)
    handles = [matplotlib_patch(FREE_COLOUR, f"took a free {lock} (the try that takes it)"),
               matplotlib_patch(HELD_COLOUR, f"found the {lock} held: waited for it"),
               matplotlib_patch(HOLD_COLOUR, f"holding the {lock}"),
               matplotlib_patch("C3", "worker running (solid: on a processor, its CPU time)", RUNNING)]
    return handles


def lock_closeup_title(workers, lock):
    """The close-up's title: how many workers found the lock held, and the
    medians over all workers of each kind (the rows give the drawn workers'
    own figures)."""
    held = [w for w in workers if found_held(w)]
    free = [w for w in workers if lock_waits(w) and not found_held(w)]

    def took(group):
        return median([s["end"] - s["start"] for w in group for s in lock_waits(w)]) * 1e3

    holds = [s["end"] - s["start"] for w in workers for s in w["locks"] if s["what"] == "hold"]
    counts = f"{len(held)} of {len(workers)} workers found the {lock} held"
    if held:
        counts += f" (waited {took(held):.0f} ns, median)"
    runs = [w["run"][1] - w["run"][0] for w in workers]
    medians = f"medians: took it free in {took(free):.0f} ns ({len(free)} workers); held it {median(holds) * 1e3:.0f} " \
              f"ns and ran {median(runs):.2f} µs (all {len(workers)})"
    return f"{counts}\n{medians}"


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0.0


def draw(timeline, program, path, corner):
    # Imported from the source tree, which is to stay as the clone left it.
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plotting"))
    import figures
    plt = figures.plt
    workers = timeline["workers"]
    if program == "fold_sum" and len(workers) <= BARS_UP_TO:
        fig, ax = plt.subplots(figsize=(12, 3 + 0.2 * len(workers)), dpi=100)
        draw_fold_bars(ax, timeline)
        figures.label(ax, f"{program}: one thread per pair, level by level ({len(workers)} workers)",
                      "time since the program started (ms)", "thread (start order)")
        fig.tight_layout(rect=(0, 0.03, 1, 1))
    elif program == "fold_sum":
        fig, ax = plt.subplots(figsize=(9, 5), dpi=100)
        draw_fold_waves(ax, timeline)
        figures.label(ax, f"{program}: threads started and not yet joined ({len(workers)} workers in all)",
                      "time since the program started (ms)", "threads alive at once")
        fig.tight_layout(rect=(0, 0.03, 1, 1))
        figures.reserve_stamp(fig)
        # Where the waves leave a corner empty, or else beside them.
        figures.place_legend(ax, "upper right", fontsize=8)
    else:
        lock = "mutex" if program == "mutex_total" else "spin lock"
        fig, axes = plt.subplots(3, 1, figsize=(9, 12), dpi=100, gridspec_kw={"height_ratios": [3, 1.3, 1.4]})
        draw_lock_overview(axes[0], timeline, lock)
        figures.label(axes[0], f"{program}: {len(workers)} workers, each adding its index under a {lock}",
                      "time since the program started (ms)", "worker (start order)")
        handles = None
        if workers:
            middle = max(len(workers) // 2 - 1, 0)
            origin = workers[middle]["created"]
            count = min(3, len(workers) - middle)
            drawn = draw_lock_zoom(axes[1], timeline, middle, count, origin)
            creates = [(c["end"] - c["start"]) / 1e3 for c in timeline["creates"] if c["result"] == 0]
            figures.label(axes[1], lock_zoom_title(workers, middle, count, drawn, creates),
                          f"µs since worker {middle} was asked for", "")
            shown = lock_closeup_workers(workers)
            if shown:
                handles = draw_lock_closeup(axes[2], shown, lock)
            figures.label(axes[2], lock_closeup_title(workers, lock), "µs since the worker began", "")
        fig.tight_layout(rect=(0, 0.02, 1, 1))
        figures.reserve_stamp(fig)
        # The band of threads alive runs from the top left to the bottom
        # right: the legend where it leaves room, the bottom left first.
        figures.place_legend(axes[0], "lower left", room="bottom", fontsize=8)
        if handles:
            # The close-up keeps room below its rows for its legend.
            figures.place_legend(axes[2], "lower center", room="bottom", handles=handles, ncol=2, fontsize=7)
    figures.save(fig, path, corner)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--raw", required=True, help="the tracer's record")
    parser.add_argument("--json", required=True, help="the Trace Event Format file to write")
    parser.add_argument("--png", help="the picture to draw")
    parser.add_argument("--corner", default="", help="the stamp in the picture's corner")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="the program traced and its arguments")
    args = parser.parse_args()
    if not args.command:
        parser.error("the program traced is needed")
    program, program_args = args.command[0].rsplit("/", 1)[-1], args.command[1:]
    command = " ".join([program] + program_args)
    # The program's own process, then any it forked or started: those are
    # in the JSON, and the picture is the program's.
    records = program_first(read_records(args.raw))
    timelines = [build(fields, events, program, program_args) for fields, events in records[:1]]
    timelines += [build(fields, events, None, []) for fields, events in records[1:]]
    events = []
    for order, (timeline, (fields, _)) in enumerate(zip(timelines, records)):
        name = command if order == 0 else f"process {fields.get('pid')}, child of {fields.get('ppid')}"
        events += trace_events(timeline, program, name, order)
    write_json(args.json, events, command, timelines)
    if args.png:
        draw(timelines[0], program, args.png, args.corner or command)
    lost = sum(t["dropped"] + t["incomplete"] for t in timelines)
    if lost:
        sys.stderr.write(f"trace_view: {lost} events were not recorded whole\n")
    if len(timelines) > 1:
        others = len(timelines) - 1
        sys.stderr.write(f"trace_view: {others} more process{'es' if others > 1 else ''} recorded, in the JSON "
                         "only\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
