"""trace_view.py's choices that no run of a program pins down: the colours of
fold_sum's levels in its pictures. Run by the test suite as a script; exits
non-zero when a check fails."""
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "trace"))
import trace_view  # noqa: E402


def fold_workers(lengths_ms):
    """Two workers for each of fold_sum's levels, from 1 on, alive through
    the level's span, the spans one after another, of the lengths given."""
    workers, at = [], 0.0
    for level, length in enumerate(lengths_ms, start=1):
        for pair in range(2):
            workers.append({"level": level, "pair": pair, "created": at * 1e3, "joined": (at + length) * 1e3,
                            "run": (at * 1e3, (at + length) * 1e3), "cpu": 0.0})
        at += length
    return workers


def shrinking(levels, ratio):
    """Lengths of levels, each ratio times the one before, as fold_sum's
    shrink level by level."""
    return [1000 * ratio ** k for k in range(levels)]


class FoldColours(unittest.TestCase):
    # (what, lengths of the levels, the levels the waves fill together, or
    # None where that is the colours' to decide): where the cut at 1 % of the
    # whole falls among fold_sum 100000's 17 levels, and more levels long
    # enough to fill alone than a picture has colours for.
    CASES = [
        ("halving: levels 7-17 together", shrinking(17, 0.5), list(range(7, 18))),
        ("level 7 alone, 8-17 together", shrinking(17, 0.55), list(range(8, 18))),
        ("none too short", shrinking(5, 0.9), []),
        ("30 long levels", [100.0] * 30, None),
    ]

    def test_waves_give_every_entry_a_colour_of_its_own(self):
        for what, lengths, together in self.CASES:
            with self.subTest(what):
                entries = trace_view.wave_entries(fold_workers(lengths))
                groups = [group for _, group, _ in entries]
                if together is not None:
                    alone = [level for level in range(1, len(lengths) + 1) if level not in together]
                    self.assertEqual(groups, [[level] for level in alone] + ([together] if together else []))
                # Every level filled once, and no two entries alike.
                self.assertEqual(sorted(level for group in groups for level in group), list(range(1, len(lengths) + 1)))
                colours = [colour for _, _, colour in entries]
                self.assertEqual(len(set(colours)), len(colours), entries)

    def test_bars_give_every_level_a_colour_of_its_own(self):
        # Bars are drawn up to 64 workers: up to fold_sum 65, whose levels
        # number 7.
        colours = trace_view.level_colours(range(1, 8))
        self.assertEqual(sorted(colours), list(range(1, 8)))
        self.assertEqual(len(set(colours.values())), 7)


if __name__ == "__main__":
    unittest.main()
