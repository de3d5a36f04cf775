"""bench/run_bench.py's summary.txt, on measurements made up for it: the
tracer's cost as a signed percentage. Run by the test suite as a script;
exits non-zero when a check fails."""
import os
import sys
import types
import unittest

sys.dont_write_bytecode = True
# The summary needs none of matplotlib, which the figure module loads: a
# stand-in takes its place.
sys.modules["figures"] = types.SimpleNamespace(plt=None)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import run_bench  # noqa: E402


def summary(untraced, traced):
    """The summary of a run whose tracer's cost runs took these seconds."""
    stamp = {"kind": "quick", "cores": 2, "when": "2000-01-01"}
    starts = {1: 20.0}
    locks = {kind: {t: 10.0 for t in run_bench.THREADS} for kind in ("mutex", "spin", "atomic")}
    fold = {"fold_sum": {100: 30000.0}, "floor": {100: 29000.0}}
    return run_bench.summary_text(stamp, starts, locks, None, fold, {"untraced": untraced, "traced": traced})


class TracerCost(unittest.TestCase):
    # (what, untraced seconds, traced seconds, the cost as summary.txt says it)
    CASES = [
        ("traced slower", [0.61, 0.60, 0.62], [0.66, 0.67, 0.65], "(+8 %)"),
        ("traced faster", [1.00, 1.00], [0.84, 0.84], "(-16 %)"),
        ("as fast", [0.50], [0.50], "(+0 %)"),
    ]

    def test_cost_is_signed_once(self):
        for what, untraced, traced, cost in self.CASES:
            with self.subTest(what):
                lines = [line for line in summary(untraced, traced).splitlines() if line.startswith(f"fold_sum {run_bench.TRACED_N},")]
                self.assertEqual(len(lines), 1)
                self.assertIn(f"s {cost}, {len(traced)} runs each", lines[0])


if __name__ == "__main__":
    unittest.main()
