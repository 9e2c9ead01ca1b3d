#!/usr/bin/env python3
"""Says which readers of fuzz/README.md's lists no fuzz run reached: reads the function counts
`llvm-profdata show --all-functions --counts` prints for the merged profile of every driver's
run and names each listed reader whose functions all ran zero times, or that the build lacks.
Rows whose driver is "none" are left out. Exits 1 when a reader was not reached."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def listed_readers():
    names = []
    for line in (ROOT / "fuzz" / "README.md").read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or cells[1].startswith("none") or not cells[0].startswith("`"):
            continue
        names += re.findall(r"`([a-z_][a-z0-9_]*)`", cells[0])
    return sorted(set(names))


def function_counts(text):
    """Each function's mangled name and its entry count."""
    counts, name = {}, None
    for line in text.splitlines():
        if re.match(r"^  \S.*:$", line):
            name = line.strip()[:-1]
        elif name and line.strip().startswith("Function count:"):
            counts[name] = counts.get(name, 0) + int(line.split(":")[1])
            name = None
    return counts


def main():
    counts = function_counts(sys.stdin.read())
    unreached, missing = [], []
    for reader in listed_readers():
        # A C++ name holds the identifier as <length><identifier>.
        pattern = re.compile(rf"(?<![0-9]){len(reader)}{reader}(?![a-z0-9_])")
        runs = [n for name, n in counts.items() if pattern.search(name)]
        if not runs:
            missing.append(reader)
        elif max(runs) == 0:
            unreached.append(reader)
    for reader in missing:
        print(f"NOT BUILT: {reader} is in no fuzz driver's build")
    for reader in unreached:
        print(f"NOT REACHED: {reader} never ran")
    total = len(listed_readers())
    print(f"coverage: {total - len(missing) - len(unreached)} of {total} listed readers ran")
    return 1 if missing or unreached else 0


if __name__ == "__main__":
    sys.exit(main())
