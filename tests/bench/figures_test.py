"""The figures as a reader meets them: every figure that the benchmarks
(bench/run_bench.py) and the thread tracer (trace/trace_view.py) draw, drawn
here from the committed full run's measurements, from measurements made up
to be hard to lay out (a quick run's few points, values close together at one
thread count, a reply a thousand times a status), and from thread timelines
made up in the shape of the programs' own (fold_sum past the thread limit,
fold_sum 16, the lock programs, quiet and under load). Each must pass
figures.layout_problems: no label past its axes or touching their frame, no
text over another, no legend or label over the data. And what a title says
must be what its panel draws. Run by the test suite as a script, with the
python3 that has matplotlib; exits non-zero when a check fails."""
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
top = os.path.join(here, "..", "..")
for folder in ("plotting", "bench", "trace"):
    sys.path.insert(0, os.path.join(top, folder))
import figures  # noqa: E402
import run_bench  # noqa: E402
import trace_view  # noqa: E402

# The problems of each figure saved, by file name, in place of none.
found = {}
titles = {}
_save = figures.save


def checked_save(fig, path, corner):
    # Checked as saved: with the stamp in its corner.
    original_savefig = fig.savefig

    def savefig(target, *args, **kwargs):
        found[os.path.basename(target)] = figures.layout_problems(fig)
        titles[os.path.basename(target)] = [ax.get_title() for ax in fig.axes]
        original_savefig(target, *args, **kwargs)

    fig.savefig = savefig
    _save(fig, path, corner)


figures.save = checked_save


def thread_costs(starts_us, locks_ns, lost=None, repetitions=3):
    """Google Benchmark's report, medians alone, of the given figures."""
    def entry(name, per_second, **more):
        return dict({"run_name": name, "aggregate_name": "median", "items_per_second": per_second,
                     "repetitions": repetitions}, **more)

    benchmarks = [entry(f"BM_thread_start_join/alive:{w}/real_time", 1e6 / us) for w, us in starts_us.items()]
    for kind, values in locks_ns.items():
        benchmarks += [entry(f"BM_increment_{kind}/real_time/threads:{t}", 1e9 / ns)
                       for t, ns in zip(run_bench.THREADS, values)]
    if lost:
        benchmarks += [entry(f"BM_increment_unlocked/real_time/threads:{t}", 1e9 / 3.0, lost_fraction=f)
                       for t, f in zip(run_bench.THREADS, lost)]
    return {"benchmarks": benchmarks}


def committed(name):
    with open(os.path.join(top, "docs", "figures", name)) as f:
        return json.load(f)


QUICK = {"kind": "quick", "cores": 2, "when": "2026-12-20"}
FULL = {"kind": "full", "cores": 2, "when": "2026-12-20"}

# (what, thread starts by threads alive, ns an increment by lock, lost shares)
THREAD_COSTS = [
    ("a quick run: near values at one thread, the highest close to the top",
     {1: 95.0, 8: 101.0, 64: 99.0, 512: 103.0},
     {"mutex": [8.6, 30.1, 28.4, 27.9, 33.0], "spin": [8.3, 17.2, 25.6, 31.0, 36.0],
      "atomic": [9.1, 12.0, 12.4, 12.2, 12.1]},
     [0.0, 0.27, 0.56, 0.75, 0.67]),
    ("the three alike everywhere",
     {1: 20.0, 8: 20.0, 64: 20.0, 512: 20.0},
     {"mutex": [10.0] * 5, "spin": [10.0] * 5, "atomic": [10.0] * 5},
     [0.0, 0.0, 0.0, 0.0, 0.0]),
    ("a loaded machine: lost updates all but total, a wide span of costs",
     {1: 27.0, 8: 480.0, 64: 35.0, 512: 250.0},
     {"mutex": [12.0, 41.0, 39.0, 39.0, 2900.0], "spin": [4.9, 22.0, 42.0, 71.0, 5400.0],
      "atomic": [5.8, 10.0, 11.0, 12.0, 11.0]},
     [0.0, 0.99, 1.0, 0.98, 1.0]),
]


def sweep_of(per_value_s, runs=3):
    """Seconds of each run by way and n, from the seconds per value."""
    return {way: {n: [per_value * n * (1 + 0.05 * k) for k in range(runs)] for n, per_value in by_n.items()}
            for way, by_n in per_value_s.items()}


QUICK_SWEEP = sweep_of({"fold_sum": {100: 4.1e-5, 1000: 3.0e-5, 10000: 3.1e-5, 100000: 2.9e-5},
                        "floor": {100: 4.5e-5, 1000: 2.9e-5, 10000: 3.0e-5, 100000: 2.8e-5},
                        "loop": {10 ** k: 1e-10 for k in range(2, 8)},
                        "per_core": {10 ** k: 4e-5 / 10 ** k + 1e-10 for k in range(2, 8)}})


def emulation_runs(ns_by_way, rounds=15):
    return {way: [ns * (1 + 0.1 * (k % 5)) for k in range(rounds)] for way, ns in ns_by_way.items()}


EMULATION = [
    ("the committed full run", None),
    ("a slow machine: a reply a thousand times a status",
     emulation_runs({"kernel": 4000.0, "preload_status": 21.0, "preload_reply": 9000.0, "bare": 48000.0,
                     "bare_reply": 120000.0, "bare_reply_mapped": 160000.0, "launcher_status": 52000.0,
                     "launcher_reply": 170000.0})),
]


class BenchFigures(unittest.TestCase):
    def check(self, names):
        for name in names:
            self.assertIn(name, found)
            self.assertEqual(found[name], [], name)

    def test_committed_full_run(self):
        report = committed("thread_costs.json")
        saved = committed("fold_sum.json")
        sweep = {name: {int(n): runs for n, runs in by_n.items()} for name, by_n in saved["runs"].items()}
        with tempfile.TemporaryDirectory() as out:
            found.clear()
            starts = run_bench.draw_thread_start(report, out, FULL)
            run_bench.draw_locks(report, out, FULL)
            run_bench.draw_lost_updates(report, out, FULL)
            run_bench.draw_fold(sweep, starts[512], saved.get("cores_used", 2), out, FULL,
                                saved.get("thread_limit"))
            self.check(["thread_start.png", "lock_increment.png", "lost_updates.png", "fold_sum_per_value.png"])

    def test_made_up_runs(self):
        for what, starts, locks, lost in THREAD_COSTS:
            with self.subTest(what), tempfile.TemporaryDirectory() as out:
                found.clear()
                report = thread_costs(starts, locks, lost)
                run_bench.draw_thread_start(report, out, QUICK)
                run_bench.draw_locks(report, out, QUICK)
                run_bench.draw_lost_updates(report, out, QUICK)
                self.check(["thread_start.png", "lock_increment.png", "lost_updates.png"])

    def test_a_quick_sweep_past_the_thread_limit(self):
        with tempfile.TemporaryDirectory() as out:
            found.clear()
            run_bench.draw_fold(QUICK_SWEEP, 30.0, 2, out, QUICK, {"threads": 32743, "n": 100000})
            self.check(["fold_sum_per_value.png"])

    def test_the_thread_limit_is_marked(self):
        # Where the sweep met the limit, the figure says so; where it did
        # not, it draws no mark.
        for limit, marked in ((None, False), ({"threads": 32743, "n": 100000}, True)):
            with self.subTest(limit=limit), tempfile.TemporaryDirectory() as out:
                fig_texts = []
                original = figures.save

                def keep(fig, path, corner):
                    fig_texts.extend(t.get_text() for ax in fig.axes for t in ax.texts)
                    original(fig, path, corner)

                figures.save = keep
                try:
                    run_bench.draw_fold(QUICK_SWEEP, 30.0, 2, out, QUICK, limit)
                finally:
                    figures.save = original
                self.assertEqual(any("thread limit" in text for text in fig_texts), marked, fig_texts)
                self.assertEqual(found["fold_sum_per_value.png"], [])

    def test_call_377(self):
        for what, runs in EMULATION:
            with self.subTest(what), tempfile.TemporaryDirectory() as out:
                found.clear()
                run_bench.draw_emulation(runs or committed("emulation.json")["runs"], out, FULL)
                self.check(["emulation_cost.png"])


# Thread timelines in the tracer's record's own format, as the programs make
# them: times in nanoseconds.
MAIN = 1000


class Record:
    def __init__(self):
        self.events = []
        self.calls = 0
        self.handles = 0

    def create(self, start, end, ok=True):
        number = self.calls
        self.calls += 1
        self.handles += 1
        handle = f"{self.handles:x}"
        self.events.append({"kind": "create", "tid": MAIN, "start": start, "end": end, "number": number,
                            "result": 0 if ok else 11, "object": handle, "cpu": 0, "contended": False})
        return number, handle

    def run(self, number, start, end, cpu=None):
        self.events.append({"kind": "run", "tid": MAIN + 1 + number, "start": start, "end": end, "number": number,
                            "result": 0, "object": "0", "cpu": end - start if cpu is None else cpu,
                            "contended": False})

    def join(self, handle, start, end):
        self.events.append({"kind": "join", "tid": MAIN, "start": start, "end": end, "number": -1, "result": 0,
                            "object": handle, "cpu": 0, "contended": False})

    def lock(self, number, lock, asked, took, released, contended):
        for kind, start, end, held in (("wait", asked, took, contended), ("hold", took, released, False)):
            self.events.append({"kind": f"{kind}_{lock}", "tid": MAIN + 1 + number, "start": start, "end": end,
                                "number": number, "result": 0, "object": "a0", "cpu": 0, "contended": held})


def fold_record(n, limit, create_ns, join_ns):
    """fold_sum n's calls, played through its schedule, under a limit on the
    threads alive at once: a start past it fails, and the fold joins the
    workers running and tries again."""
    record, clock = Record(), 0
    live = n
    while live > 1:
        pending = []
        for _ in range(live // 2):
            while True:
                if len(pending) >= limit:
                    record.create(clock, clock + create_ns, ok=False)
                    clock += create_ns
                    for handle in pending:
                        record.join(handle, clock, clock + join_ns)
                        clock += join_ns
                    pending = []
                    continue
                number, handle = record.create(clock, clock + create_ns)
                record.run(number, clock + create_ns // 2, clock + create_ns // 2 + 2000)
                clock += create_ns
                pending.append(handle)
                break
        for handle in pending:
            record.join(handle, clock, clock + join_ns)
            clock += join_ns
        live = (live + 1) // 2
    return record


def lock_record(lock, workers, create_ns, slow_create=None, contended=()):
    """A lock program's 1000 workers: each started in turn, running a few
    microseconds and taking the lock once, all joined at the end; the create
    call of slow_create (number, ns) taking that long."""
    record, clock, handles = Record(), 0, []
    for k in range(workers):
        length = slow_create[1] if slow_create and slow_create[0] == k else create_ns
        number, handle = record.create(clock, clock + length)
        began = clock + length - create_ns // 3
        record.run(number, began, began + 3700, cpu=3700 if k % 50 else 1200)
        record.lock(number, lock, began + 1000, began + (1900 if k in contended else 1180),
                    began + (2000 if k in contended else 1280), k in contended)
        handles.append(handle)
        clock += length
    for handle in handles:
        record.join(handle, clock, clock + 30000)
        clock += 30000
    return record


TIMELINES = [
    # (what, program, arguments, the record)
    ("fold_sum past the thread limit, in waves", "fold_sum", ["3000"], lambda: fold_record(3000, 700, 100000, 50000)),
    ("fold_sum 16, a bar a worker", "fold_sum", ["16"], lambda: fold_record(16, 1000, 100000, 20000)),
    ("mutex_total on a quiet machine", "mutex_total", [], lambda: lock_record("mutex", 1000, 100000)),
    ("spin_total, some workers finding the lock held", "spin_total", [],
     lambda: lock_record("spin", 1000, 60000, contended={10, 400, 700})),
    ("mutex_total under load: the middle's start takes 2 ms", "mutex_total", [],
     lambda: lock_record("mutex", 1000, 59000, slow_create=(500, 2000000))),
]


class TraceFigures(unittest.TestCase):
    def test_every_picture(self):
        for what, program, args, make in TIMELINES:
            with self.subTest(what), tempfile.TemporaryDirectory() as out:
                record = make()
                timeline = trace_view.build({"pid": 1}, record.events, program, args)
                name = os.path.join(out, f"{program}.png")
                found.clear()
                trace_view.draw(timeline, program, name, f"$ ./tools/trace {program} {' '.join(args)}")
                self.assertEqual(found[f"{program}.png"], [])

    def test_the_middle_panel_says_what_it_draws(self):
        # Under load the call that starts the middle worker can take
        # milliseconds: the title gives the calls drawn, not only the median
        # of all.
        record = lock_record("mutex", 1000, 59000, slow_create=(500, 2000000))
        timeline = trace_view.build({"pid": 1}, record.events, "mutex_total", [])
        with tempfile.TemporaryDirectory() as out:
            titles.clear()
            trace_view.draw(timeline, "mutex_total", os.path.join(out, "mutex_total.png"), "x")
        middle = titles["mutex_total.png"][1]
        self.assertIn("2,000", middle)
        self.assertIn("median of all 1000 calls: 59 µs", middle)


if __name__ == "__main__":
    unittest.main()
