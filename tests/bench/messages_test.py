"""What bench/run_bench.py says on standard error before it draws: Google
Benchmark's DEBUG warning said in the bench's own words, its other warnings
passed on, and the rest of what thread_costs says shown only when it fails;
a redraw without measurements, or with --quick, refused before anything is
made. Run by the test suite as a script; exits non-zero when a check fails."""
import contextlib
import io
import json
import os
import stat
import sys
import tempfile
import types
import unittest

sys.dont_write_bytecode = True
# Nothing here draws: a stand-in takes the place of the figure module and
# the matplotlib it loads.
sys.modules["figures"] = types.SimpleNamespace(plt=None)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import run_bench  # noqa: E402

# A thread_costs that writes its JSON and speaks as Debian's Google Benchmark
# does: its context and warnings on standard error, its table on standard
# output, then exits with STATUS.
STAND_IN = """#!/bin/sh
for arg; do
  case $arg in --benchmark_out=*) echo '{"benchmarks": []}' >"${arg#--benchmark_out=}" ;; esac
done
echo 'Run on (2 X 2000 MHz CPU s)' >&2
echo '***WARNING*** CPU scaling is enabled, the benchmark real time measurements may be noisy.' >&2
echo '***WARNING*** Library was built as DEBUG. Timings may be affected.' >&2
echo 'Benchmark             Time             CPU   Iterations'
echo 'BM_one_median      1.00 ns         1.00 ns           10'
[ STATUS = 0 ] || echo 'thread_costs: something went wrong' >&2
exit STATUS
"""


def said(call):
    """What call writes on standard error, and what it returns or exits with."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        try:
            outcome = call()
        except SystemExit as leaving:
            outcome = leaving.code
    return err.getvalue(), outcome


class ThreadCosts(unittest.TestCase):
    def run_stand_in(self, status):
        with tempfile.TemporaryDirectory() as scratch:
            binary = os.path.join(scratch, "thread_costs")
            with open(binary, "w") as f:
                f.write(STAND_IN.replace("STATUS", str(status)))
            os.chmod(binary, stat.S_IRWXU)
            return said(lambda: run_bench.run_thread_costs(binary, run_bench.QUICK,
                                                           os.path.join(scratch, "thread_costs.json")))

    def test_warnings_in_the_benchs_words(self):
        err, report = self.run_stand_in(0)
        self.assertEqual(report, {"benchmarks": []})
        self.assertEqual(err.splitlines(), [
            "***WARNING*** CPU scaling is enabled, the benchmark real time measurements may be noisy.",
            run_bench.DEBUG_NOTE,
            "benchmarks: BM_one_median",
        ])

    def test_a_failure_shows_what_it_said(self):
        err, outcome = self.run_stand_in(3)
        self.assertIn("failed with status 3", outcome)
        self.assertIn("thread_costs: something went wrong\n", err)
        self.assertIn("Run on (2 X 2000 MHz CPU s)\n", err)


class Refusals(unittest.TestCase):
    def main(self, *args):
        sys.argv = ["run_bench.py", *args]
        return said(run_bench.main)

    def test_redraw_without_measurements(self):
        with tempfile.TemporaryDirectory() as scratch:
            for present in ([], ["thread_costs.json"], ["fold_sum.json"]):
                with self.subTest(present=present):
                    out = os.path.join(scratch, "-".join(["figures", *present]))
                    os.mkdir(out)
                    for name in present:
                        with open(os.path.join(out, name), "w") as f:
                            json.dump({}, f)
                    err, status = self.main("--redraw", "--out", out)
                    self.assertEqual(status, 2)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("run_bench.py: nothing to redraw"), err)
                    self.assertIn(f"tools/bench --out {out} measures", err)
                    self.assertEqual(sorted(os.listdir(out)), sorted(present))

    def test_redraw_of_no_folder_makes_none(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "figures")
            _, status = self.main("--redraw", "--out", out)
            self.assertEqual(status, 2)
            self.assertFalse(os.path.exists(out))

    def test_quick_and_redraw_exclude_each_other(self):
        for args in (["--quick", "--redraw"], ["--redraw", "--quick"]):
            with self.subTest(args=args):
                err, status = self.main(*args)
                self.assertEqual(status, 2)
                self.assertTrue(err.startswith("usage: run_bench.py"), err)
                self.assertIn("not allowed with argument", err)


if __name__ == "__main__":
    unittest.main()
