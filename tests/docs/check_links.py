#!/usr/bin/env python3
"""Every relative link and image in the project's Markdown pages resolves:
the file or folder is there, and an anchor (#...) names a heading of the page
it points into. Links to other sites are left alone. Prints each one that
does not resolve, as PAGE:LINE: TARGET: why, and exits 1 when there is any.

Usage: check_links.py SOURCE_DIR"""
import glob
import os
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def slug(heading):
    """A heading's anchor, as the common Markdown renderers make it."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def prose_lines(path):
    """The page's lines outside fenced code blocks, with their numbers, and
    inline code spans blanked out."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, start=1):
            if line.lstrip().startswith("```"):
                fenced = not fenced
                continue
            if not fenced:
                yield number, re.sub(r"`[^`]*`", "", line)


def anchors(path):
    return {slug(line.lstrip("#")) for _, line in prose_lines(path) if line.startswith("#")}


def main():
    root = sys.argv[1]
    pages = [os.path.join(root, name) for name in ("README.md", "CONTRIBUTING.md")]
    pages += sorted(glob.glob(os.path.join(root, "docs", "**", "*.md"), recursive=True))
    broken = []
    checked = 0
    for page in pages:
        for number, line in prose_lines(page):
            for target in LINK.findall(line):
                if SCHEME.match(target):
                    continue
                checked += 1
                path, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                where = f"{os.path.relpath(page, root)}:{number}: {target}"
                if not os.path.exists(resolved):
                    broken.append(f"{where}: no such file")
                elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                    broken.append(f"{where}: no heading with that anchor")
    for line in broken:
        print(line)
    print(f"{checked} relative links and images in {len(pages)} pages, {len(broken)} that do not resolve")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
