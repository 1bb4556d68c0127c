#!/usr/bin/python3
"""Lists every C++ namespace that does not match its folder.

A folder's namespace is its name under its program's root: daemon/ is
korvald (daemon/internal/ adds nothing), desktop/src/ is quillon,
desktop/framework/ quillon::framework, platform/ platform, bench/ bench,
stand-ins/ stand_ins (a hyphen in a folder's name is an underscore).
Folders that only lay a component out add nothing: include/NAME/, src/,
a back end's folder (core/, gtk/, headless/, win32/). A testing/ folder is
its component's namespace with ::testing; a tests/ or testdata/ folder
holds tests, which are in the namespace of the code they test (any
component's, or its ::testing). ::detail is allowed everywhere. platform/
is one folder of areas, each a namespace of its own (platform::net,
platform::sockets, ...). A block that
only declares other namespaces' types (`class X;`) is not counted.

Prints one line per mismatch (path, namespace, expected) and exits 1 if
there is any. Run from anywhere: scripts/check-namespaces.py [ROOT]
"""

import pathlib
import re
import subprocess
import sys

ROOTS = [
    ("daemon/internal", "korvald"),
    ("daemon/proto", "korvald"),
    ("daemon", "korvald"),
    ("desktop/framework", "quillon::framework"),
    ("desktop/src", "quillon"),
    ("desktop", "quillon"),
    ("platform", "platform"),
    ("bench", "bench"),
    ("stand-ins", "stand_ins"),
]
LAYOUT = {"include", "src", "core", "gtk", "headless", "win32"}
TEST_FOLDERS = {"tests", "testdata"}


def strip_code(text):
    """The text without comments, string and character literals."""
    pattern = re.compile(
        r'//[^\n]*|/\*.*?\*/|R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
        re.S)
    return pattern.sub(lambda m: "\n" * m.group(0).count("\n") if m.group(0).startswith("/*") else " ", text)


def declared_namespaces(text):
    """Full names of the named namespace blocks that define something."""
    code = strip_code(text)
    tokens = re.finditer(r'\bnamespace\s+([A-Za-z_][\w:]*)\s*\{|\bnamespace\s*\{|[{}]', code)
    stack, found, opened = [], [], []
    for m in tokens:
        tok = m.group(0)
        if tok == "}":
            if stack:
                entry = stack.pop()
                if entry is not None and entry[0]:
                    body = code[entry[1]:m.start()]
                    if not re.fullmatch(r'(\s*(class|struct)\s+\w+\s*;)*\s*', body):
                        found.append(entry[0])
            continue
        if tok == "{":
            stack.append(None)
            continue
        if m.group(1) is None:  # anonymous namespace
            outer = [e for e in stack if e is not None]
            stack.append(("", m.end()))
            continue
        if any(e is None for e in stack):
            stack.append(None)
            continue
        outer = [e[0] for e in stack if e is not None and e[0]]
        name = m.group(1) if not outer else outer[-1] + "::" + m.group(1)
        stack.append((name, m.end()))
    return sorted(set(found))


def expected_for(rel):
    """(namespace, is_test) for a file's folder, or None outside every root."""
    parts = list(rel.parent.parts)
    path = "/".join(parts)
    for root, ns in ROOTS:
        if path == root or path.startswith(root + "/"):
            rest = parts[len(root.split("/")):]
            break
    else:
        return None
    names = ns.split("::")
    is_test = False
    i = 0
    while i < len(rest):
        part = rest[i]
        if part in TEST_FOLDERS:
            is_test = True
            break
        if part == "include":
            i += 2  # include/NAME/
            continue
        if part not in LAYOUT:
            names.append(part.replace("-", "_"))
        i += 1
    return "::".join(names), is_test


def component_namespaces(files):
    names = set()
    for rel in files:
        got = expected_for(rel)
        if got and not got[1]:
            names.add(got[0])
    return names


def fits(ns, expected):
    if expected.startswith("platform") and re.fullmatch(r"platform(::\w+)*", ns):
        return True
    return ns == expected or ns in (expected + "::detail", expected + "::testing") or (
        ns.startswith(expected + "::") and ns.split("::")[-1] == "detail"
        and fits("::".join(ns.split("::")[:-1]), expected))


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "*.h", "*.cpp"],
                            check=True, capture_output=True, text=True).stdout.split()
    files = [pathlib.Path(f) for f in listed]
    components = component_namespaces(files)
    bad = 0
    for rel in files:
        got = expected_for(rel)
        if got is None:
            continue
        expected, is_test = got
        for ns in declared_namespaces((root / rel).read_text(errors="replace")):
            if fits(ns, expected):
                continue
            if is_test and any(fits(ns, c) for c in components):
                continue
            print(f"{rel}: {ns} (folder: {expected})")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
