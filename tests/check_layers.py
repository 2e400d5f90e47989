"""Fails when a source file under src/quorvane includes a file of a layer above
its own, or when structures/ and binding/ include each other, or when python/
reaches past the layers that do the work into structures/ (it converts
arguments, takes borrows, releases the interpreter lock, calls one routine
below and builds the Python result; the id sets and trees are core's and
query's to use).

Layers, top to bottom: python -> query -> core -> {structures, binding} ->
support. A file may include its own folder and any folder below it. Prints
each offending line as path:line: text.
"""

import re
import sys
from pathlib import Path

RANK = {"python": 0, "query": 1, "core": 2, "structures": 3, "binding": 3, "support": 4}
# Folders a folder may not include although they are below it.
SKIPPED = {"python": {"structures"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def violations(root: Path):
    for path in sorted(root.rglob("*")):
        if path.suffix not in {".cpp", ".hpp"}:
            continue
        relative = path.relative_to(root)
        folder = relative.parts[0] if len(relative.parts) > 1 else ""
        if folder not in RANK:
            yield f"{root / relative}: not in a layer folder ({', '.join(RANK)})"
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1).split("/")
            if len(target) == 1:
                continue  # a file of the same folder
            if target[0] not in RANK:
                yield f"{root / relative}:{number}: {line.strip()}  (unknown folder {target[0]}/)"
            elif RANK[target[0]] < RANK[folder] or (
                RANK[target[0]] == RANK[folder] and target[0] != folder
            ) or target[0] in SKIPPED.get(folder, ()):
                yield f"{root / relative}:{number}: {line.strip()}  ({folder}/ may not include {target[0]}/)"


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src" / "quorvane"
    found = list(violations(root))
    for message in found:
        print(message)
    if found:
        print(f"{len(found)} include(s) against the layer order "
              "python -> query -> core -> {structures, binding} -> support")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
