"""The stubs describe the methods the module's tables declare: for each one,
the same parameters (names, kinds and defaults, as inspect reads them from
__text_signature__) and the same summary line as the method's docstring."""

import ast
import inspect
import pathlib
import types

import pytest

import Quorvane

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "Quorvane-stubs" / "__init__.pyi"
CLASSES = ("Index", "FilteredIndex", "PyQueryExpr", "Indexable")
# Functions of the method tables (slot wrappers, __new__ and
# __class_getitem__ carry the interpreter's own signatures and docstrings).
TABLE_TYPES = (types.BuiltinFunctionType, types.MethodDescriptorType)
NOT_FROM_TABLES = ("__new__", "__class_getitem__")
P = inspect.Parameter


def stub_methods():
    """{"Class.method": (ast.FunctionDef, is static)} of the stubbed classes."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    found = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name in CLASSES:
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in item.decorator_list)
                    found[f"{node.name}.{item.name}"] = (item, static)
    return found


def table_methods():
    """{"Class.method": runtime object} of the stubbed classes' method tables."""
    found = {}
    for cls_name in CLASSES:
        cls = getattr(Quorvane, cls_name)
        for name, value in vars(cls).items():
            member = getattr(cls, name)
            if isinstance(member, TABLE_TYPES) and name not in NOT_FROM_TABLES:
                found[f"{cls_name}.{name}"] = member
    return found


def stub_parameters(node, static):
    """(name, kind, default) of the stub's parameters, without self."""
    a = node.args
    positional = [(p, P.POSITIONAL_ONLY) for p in a.posonlyargs] + [(p, P.POSITIONAL_OR_KEYWORD) for p in a.args]
    defaults = [P.empty] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    params = [(p.arg, kind, d) for (p, kind), d in zip(positional, defaults)]
    if not static:
        params = params[1:]
    if a.vararg:
        params.append((a.vararg.arg, P.VAR_POSITIONAL, P.empty))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        params.append((p.arg, P.KEYWORD_ONLY, P.empty if d is None else ast.literal_eval(d)))
    if a.kwarg:
        params.append((a.kwarg.arg, P.VAR_KEYWORD, P.empty))
    return params


def runtime_parameters(member):
    params = [(p.name, p.kind, p.default) for p in inspect.signature(member).parameters.values()]
    return params[1:] if isinstance(member, types.MethodDescriptorType) else params


def first_line(doc):
    return (doc or "").strip().splitlines()[0] if (doc or "").strip() else ""


STUBBED = stub_methods()
COMPARED = sorted(STUBBED.keys() & table_methods().keys())


def test_every_table_method_is_stubbed_and_compared():
    assert set(table_methods()) <= STUBBED.keys()
    assert {"Index.union_with", "Index.sorted_by", "FilteredIndex.value_counts", "PyQueryExpr.and_",
            "Indexable.__setstate__"} <= set(COMPARED)


@pytest.mark.parametrize("name", COMPARED)
def test_stub_parameters_equal_the_text_signature(name):
    node, static = STUBBED[name]
    member = table_methods()[name]
    assert isinstance(vars(getattr(Quorvane, name.split(".")[0]))[node.name], staticmethod) == static
    assert stub_parameters(node, static) == runtime_parameters(member)


@pytest.mark.parametrize("name", COMPARED)
def test_stub_summary_equals_the_docstring_summary(name):
    node, _ = STUBBED[name]
    assert first_line(ast.get_docstring(node)) == first_line(table_methods()[name].__doc__)
