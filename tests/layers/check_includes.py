#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder its layer may not reach (see src/LAYOUT.md).

Usage: check_includes.py SRC_DIR    checks the tree
       check_includes.py --self-test checks the checker on a small made-up tree
"""

import re
import sys
import tempfile
from pathlib import Path

# What each folder may include besides itself: its own core and ui/, and the core and ui/ of
# every folder in its row. A folder's core never includes its own ui/. A "folder/ui" row stands
# for that ui/ alone and keeps it out of the rows that name only the folder: netaudio's windows
# sit with the instruments while its protocol sits beside the engine.
BELOW_ENGINE = ["zotools", "utility", "platform"]
BELOW_FRAMEWORK = ["engine", "netaudio", "inputpatch", *BELOW_ENGINE]
BELOW_SHELL = ["framework", *BELOW_FRAMEWORK]
BELOW_INSTRUMENTS = ["shell", *BELOW_SHELL]
MAY_INCLUDE = {
    "app": ["analysers", "spl", "meters", "netaudio/ui", "levelwatch", *BELOW_INSTRUMENTS],
    "analysers": BELOW_INSTRUMENTS,
    "spl": BELOW_INSTRUMENTS,
    "meters": BELOW_INSTRUMENTS,
    "netaudio/ui": BELOW_INSTRUMENTS,
    "shell": BELOW_SHELL,
    "framework": BELOW_FRAMEWORK,
    "netaudio": ["engine", *BELOW_ENGINE],
    "inputpatch": ["engine", *BELOW_ENGINE],
    "engine": BELOW_ENGINE,
    "zotools": ["utility", "platform"],
    "utility": ["platform"],
    "platform": [],
    "levelwatch": ["platform"],
}
FOLDERS = {row.split("/")[0] for row in MAY_INCLUDE}
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def unit_of(parts):
    """"engine/ui/X.h" -> "engine/ui"; "platform/log/Log.h" -> "platform"."""
    if len(parts) > 2 and parts[1] == "ui":
        return f"{parts[0]}/ui"
    return parts[0]


def row_of(unit):
    return MAY_INCLUDE.get(unit, MAY_INCLUDE.get(unit.split("/")[0]))


def may_include(source, target):
    target_folder = target.split("/")[0]
    if source.split("/")[0] == target_folder:
        return target == source or not target.endswith("/ui")
    row = row_of(source)
    return target in row or (target_folder in row and target not in MAY_INCLUDE)


def target_unit(src, file, included):
    """The unit an include names, or None for what lies outside src/ (Qt, the C++ library)."""
    beside = file.parent / included
    if beside.is_file() and src in beside.resolve().parents:
        return unit_of(beside.resolve().relative_to(src.resolve()).parts)
    parts = Path(included).parts
    if len(parts) < 2 or not (src / parts[0]).is_dir():
        return None
    return unit_of(parts)


def violations(src):
    src = Path(src)
    found = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
            continue
        relative = file.relative_to(src)
        if len(relative.parts) < 2:
            continue
        source = unit_of(relative.parts)
        # A program's main.cpp is built beside its folder's libraries, not into the core.
        if file.name == "main.cpp":
            source = f"{relative.parts[0]}/ui"
        if source.split("/")[0] not in FOLDERS:
            found.append(f"src/{relative}: folder src/{relative.parts[0]}/ has no row in the "
                         f"layer table of {Path(__file__).name}")
            continue
        lines = file.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = target_unit(src, file, match.group(1))
            if target is None:
                continue
            where = f"src/{relative}:{number}: includes \"{match.group(1)}\""
            if target.split("/")[0] not in FOLDERS:
                found.append(f"{where}: folder src/{target.split('/')[0]}/ has no row in the "
                             f"layer table of {Path(__file__).name}")
            elif target.split("/")[0] == "app" and source.split("/")[0] != "app":
                found.append(f"{where}: only the program (src/app/) may include app/; hand "
                             "what is needed down as an interface or a callback")
            elif not may_include(source, target):
                if source.split("/")[0] == target.split("/")[0]:
                    reason = f"the core of {source} never includes its own ui/"
                else:
                    allowed = ", ".join(row_of(source)) or "nothing outside itself"
                    reason = f"{source} may include only {allowed}"
                found.append(f"{where}: {reason}")
    return found


# (file under a made-up src/, the folder it includes, whether the layers allow it)
SELF_TEST_CASES = [
    ("platform/log/A.cpp", "app/X.h", False),
    ("spl/A.cpp", "app/X.h", False),
    ("app/ui/A.cpp", "spl/ui/X.h", True),
    ("app/A.cpp", "netaudio/ui/X.h", True),
    ("app/A.cpp", "app/ui/X.h", False),
    ("app/main.cpp", "app/ui/X.h", True),
    ("analysers/A.cpp", "shell/X.h", True),
    ("analysers/ui/A.cpp", "shell/ui/X.h", True),
    ("analysers/ui/A.cpp", "netaudio/ui/X.h", False),
    ("analysers/A.cpp", "netaudio/X.h", True),
    ("shell/A.cpp", "analysers/X.h", False),
    ("shell/A.cpp", "framework/X.h", True),
    ("framework/A.cpp", "shell/X.h", False),
    ("framework/A.cpp", "utility/ui/X.h", True),
    ("engine/A.cpp", "engine/ui/X.h", False),
    ("engine/ui/A.cpp", "engine/X.h", True),
    ("engine/A.cpp", "framework/X.h", False),
    ("netaudio/A.cpp", "shell/X.h", False),
    ("netaudio/A.cpp", "engine/X.h", True),
    ("netaudio/ui/A.cpp", "shell/X.h", True),
    ("netaudio/ui/A.cpp", "netaudio/X.h", True),
    ("inputpatch/A.cpp", "netaudio/X.h", False),
    ("zotools/A.cpp", "engine/X.h", False),
    ("utility/A.cpp", "platform/log/X.h", True),
    ("utility/A.cpp", "zotools/X.h", False),
    ("platform/A.cpp", "utility/X.h", False),
    ("levelwatch/A.cpp", "platform/X.h", True),
    ("levelwatch/A.cpp", "engine/X.h", False),
    ("newfolder/A.cpp", "platform/X.h", False),
]


def self_test():
    failures = []
    for source, included, allowed in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            src = Path(root) / "src"
            for folder in FOLDERS:
                (src / folder).mkdir(parents=True)
            file = src / source
            file.parent.mkdir(parents=True, exist_ok=True)
            file.write_text(f'#include "{included}"\n#include <QString>\n')
            found = violations(src)
            if bool(found) == allowed:
                failures.append(f"{source} including {included}: expected "
                                f"{'no complaint' if allowed else 'a complaint'}, got {found}")
    # A core reaching its own ui/ by a path relative to itself is caught too.
    with tempfile.TemporaryDirectory() as root:
        src = Path(root) / "src"
        (src / "engine" / "ui").mkdir(parents=True)
        (src / "engine" / "ui" / "X.h").write_text("")
        (src / "engine" / "A.cpp").write_text('#include "ui/X.h"\n')
        if not violations(src):
            failures.append("engine/A.cpp including \"ui/X.h\" beside it: expected a complaint")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = violations(argv[1])
    for violation in found:
        print(violation)
    if found:
        print(f"{len(found)} include(s) against the layer order (src/LAYOUT.md)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
