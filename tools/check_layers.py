#!/usr/bin/env python3
"""Holds every quoted #include under src/ to the folder map in the README's Layout section.

The map is read from the README itself, so the text a reader trusts is the rule the build
enforces. Its rows, each starting four spaces in:

    NAMES           ALLOWED: what the row is

NAMES are one or more comma-separated paths under src/ (folders, or files without their
extension), or `label = path, path, ...` to name a group of files; a NAMES part that ends in
a comma goes on on the next line. ALLOWED is a comma-separated list up to the first colon
on the row's lines (or `nothing of ours`): row names, labels, or paths. A row may include its
own files, what it allows, and what the rows it allows may include in turn; a path allows
that file or folder only. A file belongs to the row whose path is the longest one that
covers it. The map must not let a row reach itself again: that is a pair of folders that
include each other, or an arrow pointing back up.

Exits 1 naming every file and include the map does not allow. `--self-test` runs the check
on small fixture trees and exits 1 when it does not find what it should.
"""

from __future__ import annotations

import argparse
import re
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MAP_INTRO = "may include which"
NOTHING = "nothing of ours"
SOURCE_SUFFIXES = {".cpp", ".hpp", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

# Includes that other branches of work remove; each names the including file and the
# include. The check passes them and says so; once they are gone this list is empty.
TEMPORARY_ALLOWED: set[tuple[str, str]] = {
    # The h2c upgrade hands its outcome to server/ instead of calling HTTP/2 from h1.
    ("src/h1/h2c_upgrade.cpp", "h2/serve.hpp"),
    # The shutdown state moves to runtime/, below the engines.
    ("src/h1/h2c_upgrade.hpp", "server/shutdown_state.hpp"),
    ("src/h1/websocket_upgrade.hpp", "server/shutdown_state.hpp"),
    ("src/h1/connection.hpp", "server/shutdown_state.hpp"),
    ("src/h2/websocket_stream.hpp", "server/shutdown_state.hpp"),
    ("src/h2/serve.hpp", "server/shutdown_state.hpp"),
    ("src/engine/websocket_run.hpp", "server/shutdown_state.hpp"),
}


class MapError(Exception):
    pass


@dataclass
class Row:
    key: str  # the label, or the first name
    paths: list[str]
    allowed: list[str]
    line: int
    reach: set[str] = field(default_factory=set)  # rows (keys) and paths it may include


def map_lines(readme: str) -> list[tuple[int, str]]:
    """The indented block after the line that introduces the map, with line numbers."""
    lines = readme.splitlines()
    for start, text in enumerate(lines):
        if MAP_INTRO in text:
            break
    else:
        raise MapError(f"README: no line saying '{MAP_INTRO}' introduces the map")
    block: list[tuple[int, str]] = []
    for number, text in enumerate(lines[start + 1 :], start + 2):
        if text.startswith("    "):
            block.append((number, text.rstrip()))
        elif text.strip() and block:
            break
        elif text.strip() and not text.startswith(" ") and not block:
            continue  # the rest of the introduction
    if not block:
        raise MapError("README: the map has no rows")
    return block


def split_list(text: str) -> list[str]:
    return [item.strip() for item in text.split(",") if item.strip()]


def parse_map(readme: str) -> list[Row]:
    rows: list[Row] = []
    block = map_lines(readme)
    i = 0
    while i < len(block):
        number, text = block[i]
        if text[4] == " ":
            raise MapError(f"README:{number}: a continuation line before any row")
        parts = re.split(r" {2,}", text[4:], maxsplit=1)
        head = parts[0]
        body = parts[1] if len(parts) > 1 else ""
        while head.endswith(",") and i + 1 < len(block) and not body:
            i += 1
            parts = re.split(r" {2,}", block[i][1].strip(), maxsplit=1)
            head += " " + parts[0]
            body = parts[1] if len(parts) > 1 else ""
        while i + 1 < len(block) and block[i + 1][1][4] == " ":
            i += 1
            body += " " + block[i][1].strip()
        i += 1
        label, eq, names = head.partition("=")
        paths = split_list(names if eq else head)
        key = label.strip() if eq else paths[0]
        if NOTHING in body.split(":", 1)[0]:
            allowed: list[str] = []
        elif ":" in body:
            allowed = split_list(body.split(":", 1)[0])
        else:
            raise MapError(f"README:{number}: row '{key}' has no ':' after what it may include")
        rows.append(Row(key, paths, allowed, number))
    return rows


def covers(prefix: str, stem: str) -> bool:
    return stem == prefix or stem.startswith(prefix + "/")


def stem_of(path: str) -> str:
    """src-relative path without its extension: the form the map's paths take."""
    p = Path(path)
    return str(p.with_suffix("")) if p.suffix in SOURCE_SUFFIXES else str(p)


def owner(rows: list[Row], stem: str) -> Row | None:
    best: tuple[int, Row] | None = None
    for row in rows:
        for path in row.paths:
            if covers(path, stem) and (best is None or len(path) > best[0]):
                best = (len(path), row)
    return best[1] if best else None


def resolve_reach(rows: list[Row], src: Path) -> None:
    """Each row's reach: the rows it names, their reach in turn, and the paths named."""
    by_key = {row.key: row for row in rows}
    for row in rows:
        for name in row.paths:
            if not any(covers(name, stem_of(str(f.relative_to(src)))) for f in src.rglob("*")):
                raise MapError(f"README:{row.line}: '{name}' names nothing under src/")
        for name in row.allowed:
            if name in by_key:
                continue
            named = [r for r in rows if name in r.paths]
            if named:
                continue
            if not any(covers(name, stem_of(str(f.relative_to(src)))) for f in src.rglob("*")):
                raise MapError(f"README:{row.line}: '{name}' is no row and names nothing under src/")

    def direct(row: Row) -> set[str]:
        out: set[str] = set()
        for name in row.allowed:
            target = by_key.get(name) or next((r for r in rows if name in r.paths), None)
            out.add(target.key if target else name)
        return out

    for row in rows:
        seen: set[str] = set()
        todo = list(direct(row))
        while todo:
            name = todo.pop()
            if name in seen:
                continue
            seen.add(name)
            if name == row.key:
                raise MapError(
                    f"README:{row.line}: row '{row.key}' reaches itself again through what it "
                    "may include: two rows would include each other"
                )
            if name in by_key:
                todo.extend(direct(by_key[name]))
        row.reach = seen


def violations(root: Path, temporary: set[tuple[str, str]]) -> tuple[list[str], list[str]]:
    """(forbidden includes, temporary entries that no longer occur)."""
    rows = parse_map((root / "README.md").read_text(encoding="utf-8"))
    src = root / "src"
    resolve_reach(rows, src)
    keys = {r.key for r in rows}
    problems: list[str] = []
    used: set[tuple[str, str]] = set()
    for path in sorted(p for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES):
        rel = str(path.relative_to(src))
        shown = f"src/{rel}"
        row = owner(rows, stem_of(rel))
        if row is None:
            problems.append(f"{shown}: no row of the README map covers this file")
            continue
        for match in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            include = match.group(1)
            if not (src / include).exists():
                continue  # beside the file, or generated: not a folder of src/
            stem = stem_of(include)
            target = owner(rows, stem)
            if target is row:
                continue
            if target is not None and target.key in row.reach:
                continue
            if any(covers(name, stem) for name in row.reach if name not in keys):
                continue
            if (shown, include) in temporary:
                used.add((shown, include))
                continue
            where = target.key if target else "no row"
            problems.append(
                f'{shown}: #include "{include}" ({where}) is not something row '
                f"'{row.key}' may include"
            )
    stale = [f'{f}: "{inc}"' for f, inc in sorted(temporary - used)]
    return problems, stale


# ---- self-test ---------------------------------------------------------------------------

FIXTURE_README = """# fixture

Which folder of `src/` may include which:

    app             net, base/bytes: the top
    net             low: sockets
    net/tls         low: the secure wrap
    pure = low/text, low/num
                    nothing of ours: values
    low             pure: the ground floor
    base            nothing of ours
"""


def run_fixture(readme: str, files: dict[str, str], temporary=frozenset()) -> tuple[list, list]:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "README.md").write_text(readme)
        for rel, text in files.items():
            (root / "src" / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / "src" / rel).write_text(text)
        return violations(root, set(temporary))


def self_test() -> list[str]:
    base = {
        "base/bytes.hpp": "",
        "base/other.hpp": "",
        "low/text.hpp": "",
        "low/num.hpp": '#include "low/text.hpp"\n',
        "low/io.hpp": '#include "low/num.hpp"\n',
        "net/socket.hpp": '#include "low/io.hpp"\n',
        "net/tls/wrap.hpp": "",
    }
    cases = [
        # (what, extra files, temporary list, the problems expected, the stale expected)
        ("allowed, in turn, and a named file pass",
         {"app/main.cpp": '#include "net/socket.hpp"\n#include "low/text.hpp"\n'
                          '#include "base/bytes.hpp"\n#include "app/main.hpp"\n#include <vector>\n',
          "app/main.hpp": ""}, (), [], []),
        ("an upward include fails naming file and include",
         {"app/main.cpp": "", "low/up.cpp": '#include "net/socket.hpp"\n'}, (),
         ['src/low/up.cpp: #include "net/socket.hpp" (net) is not something row \'low\' may include'],
         []),
        ("a path allows that file only",
         {"app/main.cpp": '#include "base/other.hpp"\n'}, (),
         ['src/app/main.cpp: #include "base/other.hpp" (base) is not something row \'app\' may include'],
         []),
        ("a row's name allows that row, not other rows under its folder",
         {"app/main.cpp": '#include "net/tls/wrap.hpp"\n'}, (),
         ['src/app/main.cpp: #include "net/tls/wrap.hpp" (net/tls) is not something row \'app\' '
          'may include'], []),
        ("a labelled group is its own row",
         {"app/main.cpp": "", "low/text.hpp": '#include "low/io.hpp"\n'}, (),
         ['src/low/text.hpp: #include "low/io.hpp" (low) is not something row \'pure\' may include'],
         []),
        ("the temporary list passes its entry and names stale ones",
         {"app/main.cpp": "", "low/up.cpp": '#include "net/socket.hpp"\n'},
         {("src/low/up.cpp", "net/socket.hpp"), ("src/low/gone.cpp", "net/socket.hpp")},
         [], ['src/low/gone.cpp: "net/socket.hpp"']),
        ("a file no row covers fails",
         {"app/main.cpp": "", "extra/x.cpp": ""}, (),
         ["src/extra/x.cpp: no row of the README map covers this file"], []),
    ]
    failures = []
    for what, extra, temporary, want, want_stale in cases:
        got, stale = run_fixture(FIXTURE_README, {**base, **extra}, temporary)
        if (got, stale) != (want, want_stale):
            failures.append(f"{what}: got {got} {stale}, want {want} {want_stale}")
    bad_maps = [
        ("a pair that includes each other",
         FIXTURE_README.replace("nothing of ours: values", "net: values"),
         "reaches itself again"),
        ("a row without its colon", FIXTURE_README.replace("net             low: sockets",
                                                            "net             low sockets"),
         "has no ':'"),
        ("a name that is nothing", FIXTURE_README.replace("net, base/bytes", "net, base/byte"),
         "names nothing under src/"),
    ]
    for what, readme, want in bad_maps:
        try:
            run_fixture(readme, {**base, "app/main.cpp": ""})
            failures.append(f"{what}: accepted")
        except MapError as error:
            if want not in str(error):
                failures.append(f"{what}: {error}")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--root", type=Path, default=ROOT, help="the repository (default: this one)")
    parser.add_argument("--self-test", action="store_true", help="check the check on fixtures")
    args = parser.parse_args()
    if args.self_test:
        failures = self_test()
        for failure in failures:
            print(f"check_layers self-test: {failure}", file=sys.stderr)
        return 1 if failures else 0
    try:
        problems, stale = violations(args.root, TEMPORARY_ALLOWED)
    except MapError as error:
        print(f"check_layers: {error}", file=sys.stderr)
        return 1
    for entry in stale:
        print(f"check_layers: the temporary list names an include that is gone: {entry}")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} includes the README map does not allow",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
