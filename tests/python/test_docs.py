"""Runs the examples of the documentation so that they cannot drift from the code.

Every ```python block of docs/*.md and README.md is executed; the blocks of one
document run in order in one namespace, like a session. The examples state
their results with `assert`. Tracebacks point at the document's own lines.
"""

import ast
import pathlib
import re

import pytest

import Quorvane

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENTS = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md"]
FENCE = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def examples(path):
    """(first line number, code) of every python block of a document."""
    text = path.read_text(encoding="utf-8")
    for match in FENCE.finditer(text):
        yield text.count("\n", 0, match.start(1)) + 1, match.group(1)


def asserts(code):
    return any(isinstance(node, ast.Assert) for node in ast.walk(ast.parse(code)))


@pytest.mark.parametrize("path", DOCUMENTS, ids=lambda p: str(p.relative_to(ROOT)))
def test_examples_run(path):
    blocks = list(examples(path))
    assert blocks, f"{path.name} has no python examples"
    unchecked = [line for line, code in blocks if not asserts(code)]
    assert not unchecked, f"{path.name}: examples at lines {unchecked} assert nothing"
    namespace = {"__name__": f"docs_{path.stem}"}
    for line, code in blocks:
        # Pad with blank lines so that line numbers in tracebacks are the document's.
        exec(compile("\n" * (line - 1) + code, str(path), "exec"), namespace)


def public_names():
    """Every public name of the module and of its classes, dotted."""
    result = []
    for name, value in vars(Quorvane).items():
        if name.startswith("_"):
            continue
        result.append(name)
        if isinstance(value, type) and value.__module__ == "Quorvane":
            result += [f"{name}.{member}" for member in vars(value) if not member.startswith("_")]
    return result


def test_api_reference_covers_every_public_name():
    reference = (ROOT / "docs" / "api.md").read_text(encoding="utf-8")
    headings = set(re.findall(r"^#+ `([\w.]+)", reference, re.MULTILINE))
    names = public_names()
    assert "PyQueryExpr.in_" in names and "Index.add_object_many" in names
    assert [n for n in names if n not in headings] == []
