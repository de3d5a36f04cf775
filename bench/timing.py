"""Runs a program as a child and measures it: wall time and CPU time."""
import os
import subprocess
import time


def run(argv):
    """Returns (wall seconds, CPU seconds, stdout bytes) of one run of argv."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"{argv} exited with {code}")
    return wall, usage.ru_utime + usage.ru_stime, out


def build_dir(root):
    """The default build, built first so the figures are for current code."""
    build = os.path.join(root, "build", "default")
    subprocess.run(["cmake", "--preset", "default"], cwd=root, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "default", "-j2"], cwd=root, check=True,
                   stdout=subprocess.DEVNULL)
    return build
