"""Runs the examples a caller would copy from the pages, as written, against
an install of the tree, and fails when one fails or prints other than its
page says.

    run_examples.py SOURCE_TREE INSTALL_PREFIX [PAGE ...]

The pages (by default the callers' guide and both manual pages) say what is
an example:

- docs/callers.md: every ```sh block, in order, in one shell, as a reader
  would paste them from the top of a clone (build/ and the other folders
  they name are a scratch folder's, tests/ the source tree's); a ```text
  block right after one is what it prints; a block whose info string names
  a path after its language (```c build/app/app.c) is a file to write
  there. The block after the comment "docs test: the suite's install stands
  for this block's" is not run: it builds and installs the tree, which the
  suite has done, and its P is the install's prefix.
- the manual pages: the .EX blocks that a troff comment marks, in a folder
  of the page's own: ".\\" example: file NAME" (a file; "... from PAGE" takes
  that page's file of the name instead), ".\\" example: session" (lines
  "$ command", with "\\" continuations, and what they print). They are run as
  on a system with the package installed: the install's bin, its libraries
  and its pkg-config and CMake files are found without being named, and the
  package's /usr/share/doc is the install's.

Exits 0 when every example ran and printed what its page says; otherwise
says which and how, and exits 1."""
import os
import re
import subprocess
import sys
import tempfile

SEPARATOR = "--- next example ---"


def markdown_examples(text):
    """(kind, body, extra) in the page's order: ("run", shell, printed or
    None), ("file", text, path), ("installed", shell, None)."""
    examples = []
    installed_next = False
    lines = text.splitlines()
    k = 0
    while k < len(lines):
        line = lines[k]
        if "docs test: the suite's install stands for this block's" in line:
            installed_next = True
        fence = re.match(r"^```(\S*)\s*(\S*)\s*$", line)
        if not fence or not fence.group(1):
            k += 1
            continue
        language, path = fence.group(1), fence.group(2)
        end = k + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        body = "\n".join(lines[k + 1:end]) + "\n"
        k = end + 1
        if path:
            examples.append(("file", body, path))
        elif language == "sh" and installed_next:
            examples.append(("installed", body, None))
            installed_next = False
        elif language == "sh":
            examples.append(("run", body, None))
        elif language == "text" and examples and examples[-1][0] == "run" and examples[-1][2] is None:
            examples[-1] = ("run", examples[-1][1], body)
    return examples


def plain(troff):
    """A line of troff as it reads: fonts and escapes resolved."""
    text = re.sub(r"\\f[BIRP]", "", troff)
    for escape, meaning in (("\\-", "-"), ("\\&", ""), ("\\(dq", '"'), ("\\(aq", "'"), ("\\e", "\\")):
        text = text.replace(escape, meaning)
    return text


def manual_examples(text):
    """The marked .EX blocks: ("file", text, name), ("copy", page, name),
    ("run", shell, printed)."""
    examples = []
    marks = []
    inside = None
    for line in text.splitlines():
        mark = re.match(r'^\.\\" example: (.*)$', line)
        if mark:
            marks.append(mark.group(1).split())
        elif line == ".EX" and marks:
            inside = []
        elif line == ".EE" and inside is not None:
            for words in marks:
                if words[0] == "file" and len(words) == 4 and words[2] == "from":
                    examples.append(("copy", words[3], words[1]))
                elif words[0] == "file":
                    examples.append(("file", "".join(line + "\n" for line in inside), words[1]))
                elif words[0] == "session":
                    examples += session(inside)
            marks, inside = [], None
        elif inside is not None:
            inside.append(plain(line))
    return examples


def session(lines):
    """A terminal session's commands, each with what it prints."""
    steps = []
    k = 0
    while k < len(lines):
        if not lines[k].startswith("$ "):
            raise SystemExit(f"a session that does not start with a command: {lines[k]!r}")
        command = lines[k][2:]
        while command.endswith("\\") and k + 1 < len(lines):
            k += 1
            command += "\n" + lines[k]
        k += 1
        printed = []
        while k < len(lines) and not lines[k].startswith("$ "):
            printed.append(lines[k])
            k += 1
        # On a terminal the error stream shows with the rest, and a
        # command that fails shows it only by what it prints.
        steps.append(("run", "{ " + command + "\n} 2>&1 || true\n", "".join(line + "\n" for line in printed)))
    return steps


def run(examples, folder, environment, prefix, files_of_pages):
    """Runs a page's examples in one shell in folder: the number of
    failures, each told on standard error."""
    script = ["set -e"]
    expected = []
    for kind, body, extra in examples:
        if kind == "file":
            path = os.path.join(folder, extra)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(body)
        elif kind == "copy":
            with open(os.path.join(folder, extra), "w") as f:
                f.write(files_of_pages[body][extra])
        elif kind == "installed":
            if "P=" not in body or "cmake --install" not in body:
                sys.stderr.write(f"the block the install stands for no longer installs into P:\n{body}")
                return 1
            script.append(f"P={prefix}")
        else:
            script += [body.rstrip("\n"), f"echo '{SEPARATOR}'"]
            expected.append((body, extra))
    result = subprocess.run(["bash", "-c", "\n".join(script)], cwd=folder, env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    printed = result.stdout.split(SEPARATOR + "\n")
    failures = 0
    for k, (body, wanted) in enumerate(expected):
        if k >= len(printed) - 1:
            sys.stderr.write(f"this example failed (status {result.returncode}):\n{body}\n"
                             f"it printed:\n{printed[-1]}\nand on its error stream:\n{result.stderr}\n")
            return failures + 1
        if wanted is not None and printed[k] != wanted:
            failures += 1
            sys.stderr.write(f"this example printed other than its page says:\n{body}\n"
                             f"the page:\n{wanted}\nprinted:\n{printed[k]}\n")
    return failures


def main():
    if len(sys.argv) < 3:
        sys.stderr.write("usage: run_examples.py SOURCE_TREE INSTALL_PREFIX [PAGE ...]\n")
        return 2
    source, prefix = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    pages = sys.argv[3:] or ["docs/callers.md", "schedinfo/procsched.3", "emulator/schedinfo-emulate.1"]
    libdir = next(os.path.join(prefix, d) for d in ("lib", "lib64") if os.path.isdir(os.path.join(prefix, d)))
    failures = 0
    files_of_pages = {}
    with tempfile.TemporaryDirectory() as scratch:
        for page in pages:
            with open(os.path.join(source, page)) as f:
                text = f.read()
            folder = os.path.join(scratch, os.path.basename(page))
            os.makedirs(folder)
            environment = dict(os.environ, LC_ALL="C")
            if page.endswith(".md"):
                # From the top of a clone: its tests, and a build/ of the run's own.
                os.symlink(os.path.join(source, "tests"), os.path.join(folder, "tests"))
                os.makedirs(os.path.join(folder, "build"))
                examples = markdown_examples(text)
            else:
                # As with the package installed.
                examples = manual_examples(text)
                for k, (kind, body, extra) in enumerate(examples):
                    if kind == "run":
                        examples[k] = (kind, body.replace("/usr/share/doc/", os.path.join(prefix, "share/doc/")),
                                       extra)
                environment.update(
                    PATH=os.path.join(prefix, "bin") + os.pathsep + environment["PATH"],
                    LD_LIBRARY_PATH=libdir, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"),
                    CMAKE_PREFIX_PATH=prefix)
            files_of_pages[os.path.basename(page)] = {extra: body for kind, body, extra in examples
                                                      if kind == "file"}
            if not examples:
                sys.stderr.write(f"{page}: no example found\n")
                failures += 1
                continue
            page_failures = run(examples, folder, environment, prefix, files_of_pages)
            if page_failures:
                sys.stderr.write(f"{page}: {page_failures} example(s) failed\n")
            failures += page_failures
            print(f"{page}: {sum(1 for kind, _, _ in examples if kind == 'run')} commands, "
                  f"{'all as the page says' if not page_failures else f'{page_failures} failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
