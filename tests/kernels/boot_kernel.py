#!/usr/bin/env python3
"""Runs the launcher's tests on one of Debian's kernels, booted in QEMU.

    boot_kernel.py --series 6.1|6.12 --tree TREE_FILE --driver DRIVER
                   --filter GTEST_FILTER [--user-filter GTEST_FILTER]
                   [--scope2-filter GTEST_FILTER] [--cache DIR] [--seconds N]
                   [--output FILE] [--kernel-args ARGS]

The kernel is Debian's own cloud kernel of that series, the newest that apt
knows (linux-image-6.1.0-N-cloud-amd64-unsigned, Debian 12's;
linux-image-6.12.N+deb12-cloud-amd64-unsigned, its long-term one), fetched
once by apt-get download into the cache folder and taken from there after.
The guest is an initramfs of this script's making: the test driver, the
programs the tree names, the commands the tests run and the libraries of
all of them, each at the path it has here, so that the tree's description
holds unchanged; busybox mounts the rest and powers off. The guest runs the
driver as root (the tests of --filter) and as a user of its own (those of
--user-filter, or else --filter), with Yama's ptrace_scope at 1 (the
default of Ubuntu and most CI runners), then as the user with ptrace_scope
at 2 (those of --scope2-filter, when given); it reports on the serial
console, which this script reads, and --output keeps all it wrote.
--kernel-args adds to the kernel's command line (ia32_emulation=0 takes the
32-bit system-call gate away, on 6.12).

Exit status 0 when every run passed, 1 when one failed (the guest's output
then follows), 77 (skipped, with one line saying why) when the kernel or
QEMU cannot be had here.
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIPPED = 77

# Each series: the package's name, as a pattern; apt knows several, the
# newest is taken.
SERIES = {
    "6.1": r"linux-image-6\.1\.0-[0-9]+-cloud-amd64-unsigned",
    "6.12": r"linux-image-6\.12\.[0-9]+\+deb12-cloud-amd64-unsigned",
}

# What the tests run besides the tree's programs, by name on the PATH.
COMMANDS = [
    "sh", "bash", "dash", "env", "setpriv", "unshare", "prlimit", "timeout", "cat", "sleep", "seq", "head",
    "mkfifo", "ln", "rm", "echo", "true", "false", "id", "ls", "mkdir", "chmod", "cp", "kill", "stat", "grep",
    "sed", "tr", "wc", "touch", "mktemp", "readlink", "tail", "sort", "uname", "nproc", "ps",
]

# The user the unprivileged runs take: no process of the guest has it but
# them.
GUEST_USER = 4242


def natural(text):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", text)]


def fail_skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIPPED)


def newest_package(series):
    """The newest package of the series that apt knows, or None."""
    pattern = SERIES[series]
    for attempt in range(2):
        found = subprocess.run(["apt-cache", "search", "--names-only", f"^{pattern}$"], capture_output=True,
                               text=True, check=False)
        names = sorted((line.split()[0] for line in found.stdout.splitlines() if line.strip()), key=natural)
        if names:
            return names[-1]
        # apt's lists may never have been read on this machine.
        if attempt == 0 and os.geteuid() == 0:
            subprocess.run(["apt-get", "update", "-qq"], capture_output=True, check=False)
    return None


def kernel_image(series, cache):
    """The path of the series' vmlinuz in the cache, fetched when missing."""
    package = newest_package(series)
    if package is None:
        # Without apt's lists, the newest kept here will do.
        kept = sorted((name for name in os.listdir(cache) if re.fullmatch(SERIES[series], name)), key=natural) \
            if os.path.isdir(cache) else []
        if not kept:
            fail_skip(f"cannot get Debian's {series} kernel: apt knows no package {SERIES[series]} and none is "
                      f"kept in {cache}")
        package = kept[-1]
    folder = os.path.join(cache, package)
    image = os.path.join(folder, "vmlinuz")
    if os.path.exists(image):
        return package, image
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=folder) as work:
        # apt's own user cannot write a folder of root's: it warns, and
        # fetches all the same.
        got = subprocess.run(["apt-get", "download", "-qq", package], cwd=work, capture_output=True, text=True,
                             check=False)
        debs = [name for name in os.listdir(work) if name.endswith(".deb")]
        if got.returncode != 0 or not debs:
            why = [line for line in got.stderr.splitlines() if line.startswith("E:")]
            fail_skip(f"cannot get {package}: apt-get download failed"
                      f"{' (' + why[-1] + ')' if why else ''}")
        unpacked = os.path.join(work, "unpacked")
        subprocess.run(["dpkg-deb", "-x", os.path.join(work, debs[0]), unpacked], check=True)
        boot = os.path.join(unpacked, "boot")
        images = [name for name in os.listdir(boot) if name.startswith("vmlinuz-")]
        if not images:
            fail_skip(f"cannot get {package}: it holds no vmlinuz")
        shutil.copyfile(os.path.join(boot, images[0]), image + ".part")
        os.rename(image + ".part", image)
    return package, image


class Initramfs:
    """A cpio archive (the kernel's "newc" format) built in memory: each
    file at the path it has here, its folders root's and open to all."""

    def __init__(self):
        self.entries = {}  # guest path -> (mode, data)

    def folder(self, path):
        parts = path.strip("/").split("/")
        for k in range(1, len(parts) + 1):
            here = "/" + "/".join(parts[:k])
            if here not in self.entries:
                self.entries[here] = (stat.S_IFDIR | 0o755, b"")

    def data(self, path, text, mode=0o755):
        self.folder(os.path.dirname(path))
        self.entries[path] = (stat.S_IFREG | mode, text)

    def symlink(self, path, target):
        self.folder(os.path.dirname(path))
        self.entries[path] = (stat.S_IFLNK | 0o777, target.encode())

    def copy(self, path):
        """path as it is here, following its links, each link kept."""
        path = os.path.abspath(path)
        if path in self.entries and not stat.S_ISDIR(self.entries[path][0]):
            return
        # A link among its folders (Debian's /lib -> usr/lib) is a link there
        # too.
        parts = path.strip("/").split("/")
        for k in range(1, len(parts)):
            here = "/" + "/".join(parts[:k])
            if os.path.islink(here):
                target = os.readlink(here)
                self.symlink(here, target)
                self.copy(os.path.normpath(os.path.join(os.path.dirname(here), target, *parts[k:])))
                return
        if os.path.islink(path):
            target = os.readlink(path)
            self.symlink(path, target)
            self.copy(os.path.normpath(os.path.join(os.path.dirname(path), target)))
            return
        with open(path, "rb") as source:
            contents = source.read()
        mode = os.stat(path).st_mode & 0o7777
        # Readable by the guest's user too, whatever it is here.
        self.data(path, contents, (mode | 0o444 | (0o111 if mode & 0o100 else 0)) & ~0o022)
        if contents[:4] == b"\x7fELF":
            for library in libraries(path):
                self.copy(library)

    def write(self, out):
        inode = 1
        for path in sorted(self.entries):
            mode, contents = self.entries[path]
            inode += 1
            write_entry(out, path.lstrip("/"), mode, contents, inode)
        write_entry(out, "TRAILER!!!", 0, b"", 0)


def write_entry(out, name, mode, contents, inode):
    encoded = name.encode() + b"\0"
    fields = (inode, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0, len(contents), 0, 0, 0, 0, len(encoded), 0)
    header = b"070701" + "".join(f"{value:08X}" for value in fields).encode() + encoded
    out.write(header + b"\0" * (-len(header) % 4))
    out.write(contents + b"\0" * (-len(contents) % 4))


def libraries(program):
    """The shared libraries program loads, as the dynamic linker finds them."""
    listed = subprocess.run(["ldd", program], capture_output=True, text=True, check=False).stdout
    found = []
    for line in listed.splitlines():
        match = re.search(r"(?:=> )?(/\S+) \(0x", line)
        if match:
            found.append(match.group(1))
    return found


def build_initramfs(args, run_conf, out_path):
    image = Initramfs()
    busybox = shutil.which("busybox") or "/bin/busybox"
    image.copy(busybox)
    image.copy("/bin/busybox")
    # busybox's commands, for what the host's own do not cover, last on
    # the guest's PATH.
    listed = subprocess.run([busybox, "--list"], capture_output=True, text=True, check=False).stdout
    for name in listed.split():
        image.symlink(f"/busybox/{name}", os.path.realpath(busybox))
    # Each by every name the tests may give it (/bin/sh, /usr/bin/sh).
    for command in COMMANDS:
        for folder in ("/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"):
            if os.path.isfile(os.path.join(folder, command)):
                image.copy(os.path.join(folder, command))
    image.copy(args.driver)
    image.copy(args.tree)
    with open(args.tree) as tree:
        for line in tree:
            value = line.rstrip("\n").partition("=")[2]
            if value.startswith("/") and os.path.isfile(value):
                image.copy(value)
    for name in ("/etc/passwd", "/etc/group"):
        image.data(name, b"", 0o644)
    image.data("/etc/passwd", f"root:x:0:0:root:/root:/bin/sh\ntester:x:{GUEST_USER}:{GUEST_USER}::/tmp:/bin/sh\n"
               .encode(), 0o644)
    image.data("/etc/group", f"root:x:0:\ntty:x:5:\ntester:x:{GUEST_USER}:\n".encode(), 0o644)
    image.folder("/root")
    image.folder("/proc")
    image.folder("/sys")
    image.folder("/dev")
    image.folder("/tmp")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest_init.sh"), "rb") as init:
        image.data("/init", init.read())
    image.data("/run.conf", run_conf.encode(), 0o644)
    with open(out_path, "wb") as out:
        image.write(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", choices=sorted(SERIES), required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--filter", required=True)
    parser.add_argument("--user-filter", default="")
    parser.add_argument("--scope2-filter", default="")
    parser.add_argument("--cache", default=os.path.join(os.environ.get("XDG_CACHE_HOME") or
                                                        os.path.expanduser("~/.cache"), "systems-exercises",
                                                        "kernels"))
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--output", help="also write the guest's whole output to this file")
    parser.add_argument("--kernel-args", default="")
    args = parser.parse_args()

    qemu = shutil.which("qemu-system-x86_64")
    if qemu is None:
        fail_skip("no qemu-system-x86_64 here (Debian: apt-get install qemu-system-x86)")
    package, kernel = kernel_image(args.series, args.cache)

    runs = [("root", 1, 0, args.filter), ("user", 1, GUEST_USER, args.user_filter or args.filter)]
    if args.scope2_filter:
        runs.append(("user-scope2", 2, GUEST_USER, args.scope2_filter))
    conf = [f"TEST_TREE='{args.tree}'", f"DRIVER='{args.driver}'", "RUNS='"]
    conf += [f"{name} {scope} {uid} {gtest_filter}" for name, scope, uid, gtest_filter in runs]
    conf += ["'", ""]
    with tempfile.TemporaryDirectory() as work:
        initrd = os.path.join(work, "initrd.cpio")
        build_initramfs(args, "\n".join(conf), initrd)
        command = [qemu, "-accel", "tcg", "-smp", "2", "-m", "1536", "-display", "none", "-monitor", "none",
                   "-serial", "stdio", "-no-reboot", "-kernel", kernel, "-initrd", initrd,
                   "-append", f"console=ttyS0 quiet loglevel=3 panic=-1 {args.kernel_args}".strip()]
        started = time.monotonic()
        try:
            booted = subprocess.run(command, capture_output=True, timeout=args.seconds, check=False)
            output = booted.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired as expired:
            output = (expired.stdout or b"").decode(errors="replace")
            output += f"\n@@ the guest did not end within {args.seconds} s\n"
        seconds = time.monotonic() - started
    if args.output:
        with open(args.output, "w") as kept:
            kept.write(output)
    return report(package, runs, output, seconds)


def report(package, runs, output, seconds):
    """One line per run, then why each skipped test was skipped, and by
    name the tests that passed at ptrace_scope 2, which a host without Yama
    skips (tools/test says where they ran); the guest's whole output when a
    run did not pass."""
    lines = output.replace("\r", "").splitlines()
    ended = {}
    for line in lines:
        match = re.match(r"@@ run (\S+) ended (\d+)", line)
        if match:
            ended[match.group(1)] = int(match.group(2))
    passed = True
    print(f"{package}: booted and ran in {seconds:.0f} s")
    listed = []
    for name, scope, uid, _ in runs:
        block = section(lines, name)
        passed_tests = [line[len("[       OK ]"):].rsplit(" (", 1)[0].strip() for line in block
                        if line.startswith("[       OK ]")]
        ran = len(passed_tests)
        if scope == 2:
            listed += [f"  passed as {name}: {test}" for test in passed_tests]
        skipped = 0
        for k, line in enumerate(block):
            # GoogleTest: "FILE:LINE: Skipped", the reason, then the test.
            if line.endswith(": Skipped") and k + 1 < len(block):
                following = [l for l in block[k + 1:] if l.startswith("[  SKIPPED ]")]
                test = following[0][len("[  SKIPPED ]"):].rsplit(" (", 1)[0].strip() if following else "?"
                listed.append(f"  skipped as {name}: {test}: {block[k + 1]}")
                skipped += 1
        ok = ended.get(name) == 0 and ran > 0
        passed = passed and ok
        who = "root" if uid == 0 else f"user {uid}"
        print(f"  {name} ({who}, ptrace_scope {scope}): {'passed' if ok else 'FAILED'}, {ran} passed, "
              f"{skipped} skipped")
    print("\n".join(listed))
    if not passed:
        print("the guest's output:")
        print(output)
    return 0 if passed else 1


def section(lines, name):
    inside = False
    block = []
    for line in lines:
        if line.startswith(f"@@ run {name} began"):
            inside = True
        elif line.startswith(f"@@ run {name} ended"):
            inside = False
        elif inside:
            block.append(line)
    return block


if __name__ == "__main__":
    sys.exit(main())
