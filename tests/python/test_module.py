import ast
import gc
import importlib.metadata
import inspect
import pathlib
import sys
import tomllib
import types
import weakref

import pytest

import Quorvane
from Quorvane import FilteredIndex, Index, Indexable, InternalFault, PyQueryExpr, sum_as_string

from conftest import Item


def test_members_are_registered_in_order():
    public = [name for name in vars(Quorvane) if not name.startswith("__")]
    assert public == ["sum_as_string", "Index", "Indexable", "FilteredIndex", "PyQueryExpr", "InternalFault"]


def reimport():
    module = sys.modules.pop("Quorvane")
    try:
        import Quorvane as again

        return again, module
    finally:
        sys.modules["Quorvane"] = module


def test_reimport_returns_the_same_module():
    again, module = reimport()
    assert again is module


def test_reimport_allocates_nothing_that_stays():
    for _ in range(50):
        reimport()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(2000):
        reimport()
    gc.collect()
    assert sys.getallocatedblocks() - before < 500


def test_version_is_the_package_version():
    # The installed metadata and, for a build straight from the tree, the
    # version pyproject.toml declares.
    assert Quorvane.__version__ == importlib.metadata.version("quorvane")
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    with pyproject.open("rb") as file:
        assert Quorvane.__version__ == tomllib.load(file)["project"]["version"]


def test_internal_fault_derives_directly_from_base_exception():
    assert InternalFault.__bases__ == (BaseException,)
    assert not issubclass(InternalFault, Exception)


@pytest.mark.parametrize("isolated", [True, False])
def test_second_interpreter_is_refused(isolated):
    if sys.version_info >= (3, 13):
        # 3.13 renamed the module and reports the failure as a value.
        interpreters = pytest.importorskip("_interpreters")
        interp = interpreters.create("isolated" if isolated else "legacy")
        try:
            failure = interpreters.run_string(interp, "import Quorvane")
            assert failure is not None and failure.type.__name__ == "ImportError", failure
        finally:
            interpreters.destroy(interp)
        return
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create(isolated=isolated)
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError"):
            interpreters.run_string(interp, "import Quorvane")
    finally:
        interpreters.destroy(interp)


def test_indexable_subclass_works():
    class Product(Indexable):
        pass

    assert Product(a=1).a == 1


@pytest.mark.parametrize(
    "instance",
    [Index(), Index().reduced(), PyQueryExpr.eq("a", 1), Indexable()],
    ids=["Index", "FilteredIndex", "PyQueryExpr", "Indexable"],
)
def test_no_instance_dict_or_weak_references(instance):
    with pytest.raises(TypeError):
        weakref.ref(instance)
    if not isinstance(instance, Indexable):
        with pytest.raises(AttributeError):
            instance.anything = 1


@pytest.mark.parametrize(
    "callable_, signature",
    [
        (sum_as_string, "(a, b)"),
        (Index, "()"),
        (Indexable, "(*_args, **kwargs)"),
        (Index.add_object, "($self, py_ref)"),
        (Index.add_object_many, "($self, objs)"),
        (Index.get_by_attribute, "($self, **kwargs)"),
        (Index.reduce, "($self, **kwargs)"),
        (Index.collect, "($self)"),
        (Index.union_with, "($self, other)"),
        (Index.reduced, "($self, **kwargs)"),
        (Index.reduced_query, "($self, query)"),
        (FilteredIndex.reduced, "($self, **kwargs)"),
        (FilteredIndex.reduced_query, "($self, query)"),
        (FilteredIndex.collect, "($self)"),
        (FilteredIndex.rebase, "($self)"),
        (Indexable.__dir__, "($self)"),
        (PyQueryExpr.eq, "(attr, value)"),
        (PyQueryExpr.ne, "(attr, value)"),
        (PyQueryExpr.gt, "(attr, value)"),
        (PyQueryExpr.ge, "(attr, value)"),
        (PyQueryExpr.le, "(attr, value)"),
        (PyQueryExpr.bt, "(attr, lower, upper)"),
        (PyQueryExpr.lt, "(attr, value)"),
        (PyQueryExpr.in_, "(attr, values)"),
        (PyQueryExpr.and_, "(*exprs)"),
        (PyQueryExpr.or_, "(*exprs)"),
        (PyQueryExpr.not_, "(exprs)"),
    ],
)
def test_text_signatures(callable_, signature):
    assert callable_.__text_signature__ == signature


def test_docstrings_follow_the_signatures():
    assert sum_as_string.__doc__ == "Formats the sum of two numbers as string."
    assert Index.collect.__doc__ == "Every object the index holds, in ascending id order."
    assert FilteredIndex.__text_signature__ is None and PyQueryExpr.__text_signature__ is None


STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "Quorvane-stubs" / "__init__.pyi"


def runtime_members():
    """(dotted name, object) of the module, its functions and classes (the
    iterator type included) and every routine each class defines."""
    yield "Quorvane", Quorvane
    classes = [v for v in vars(Quorvane).values() if isinstance(v, type)] + [type(iter(Index()))]
    for name, value in vars(Quorvane).items():
        if callable(value) and not isinstance(value, type) and not name.startswith("__"):
            yield name, value
    for cls in classes:
        yield cls.__name__, cls
        for name, value in vars(cls).items():
            if inspect.isroutine(value) or isinstance(value, (staticmethod, classmethod)):
                yield f"{cls.__name__}.{name}", getattr(cls, name)


@pytest.mark.parametrize("name, member", list(runtime_members()), ids=lambda v: v if isinstance(v, str) else "")
def test_everything_has_a_docstring_beyond_its_signature(name, member):
    doc = member.__doc__ or ""
    assert doc.strip(), f"{name} has no docstring"
    # The text signature header is consumed, never shown as the doc itself.
    assert "\n--\n" not in doc and "($self" not in doc


def stub_functions():
    """(dotted name, parameter names) of the stubs' functions and methods,
    without self or cls."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    scopes = [("", tree.body)] + [(f"{n.name}.", n.body) for n in tree.body if isinstance(n, ast.ClassDef)]
    for prefix, body in scopes:
        for node in body:
            if not isinstance(node, ast.FunctionDef):
                continue
            a = node.args
            params = [p.arg for p in a.posonlyargs + a.args]
            if prefix and not any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list):
                params = params[1:]
            params += [f"*{a.vararg.arg}"] if a.vararg else []
            params += [p.arg for p in a.kwonlyargs]
            params += [f"**{a.kwarg.arg}"] if a.kwarg else []
            yield prefix + node.name, params


def runtime_parameters(obj):
    prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [prefix.get(p.kind, "") + p.name for p in inspect.signature(obj).parameters.values()]


# The functions of the module's method tables. Slot wrappers and __new__
# name their parameters as the interpreter does (the class itself carries
# the constructor's signature), and __class_getitem__ has none.
TABLE_TYPES = (types.BuiltinFunctionType, types.MethodDescriptorType)
NOT_FROM_TABLES = (".__new__", ".__class_getitem__")


def test_runtime_signatures_match_the_stubs():
    runtime = {}
    for name, member in runtime_members():
        if isinstance(member, type):
            if member.__text_signature__ is not None:
                runtime[f"{name}.__init__"] = runtime_parameters(member)
        elif isinstance(member, TABLE_TYPES) and not name.endswith(NOT_FROM_TABLES):
            names = runtime_parameters(member)
            runtime[name] = names[1:] if isinstance(member, types.MethodDescriptorType) else names
    assert {"Index.__init__", "Indexable.__init__", "Index.sorted_by", "PyQueryExpr.and_"} <= runtime.keys()
    stubs = dict(stub_functions())
    assert {name: stubs.get(name) for name in runtime} == runtime


def test_query_methods_are_registered_in_order():
    names = [n for n, v in vars(PyQueryExpr).items() if isinstance(v, staticmethod)]
    assert names == ["eq", "ne", "gt", "ge", "le", "bt", "lt", "in_", "and_", "or_", "not_"]


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2, 3), {}, "5"),
        ((0, 0), {}, "0"),
        ((2**64 - 1, 1), {}, "0"),
        ((), {"b": 2, "a": 3}, "5"),
        ((True, 1), {}, "2"),
    ],
)
def test_sum_as_string(args, kwargs, expected):
    assert sum_as_string(*args, **kwargs) == expected


def test_sum_as_string_uses_index():
    class Two:
        def __index__(self):
            return 2

    assert sum_as_string(Two(), 3) == "5"


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((-1, 0), OverflowError, None),
        ((2**64, 0), OverflowError, None),
        ((1.5, 1), TypeError, "argument 'a'"),
        ((1, "x"), TypeError, "argument 'b'"),
        ((1,), TypeError, "missing 1 required argument: 'b'"),
        ((1, 2, 3), TypeError, "takes 2 positional arguments but 3 were given"),
    ],
)
def test_sum_as_string_errors(args, error, message):
    with pytest.raises(error) as info:
        sum_as_string(*args)
    if message:
        assert message in str(info.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Index().add_object(), "Index.add_object() missing 1 required argument: 'py_ref'"),
        (lambda: Index().add_object(1), "argument 'py_ref'"),
        (lambda: Index().add_object(Item(), Item()), "Index.add_object() takes 1 positional argument but 2 were given"),
        (lambda: Index().add_object(Item(), py_ref=Item()), "got multiple values for argument 'py_ref'"),
        (lambda: Index().add_object(obj=Item()), "Index.add_object() got an unexpected keyword argument 'obj'"),
        (lambda: Index().get_by_attribute(1), "Index.get_by_attribute() takes 0 positional arguments but 1 was given"),
        (lambda: Index().collect(1), "Index.collect() takes 0 positional arguments"),
        (lambda: Index().union_with(1), "argument 'other'"),
        (lambda: Index().reduced_query("a"), "argument 'query'"),
        (lambda: PyQueryExpr.eq("a"), "PyQueryExpr.eq() missing 1 required argument: 'value'"),
        (lambda: PyQueryExpr.and_(x=PyQueryExpr.eq("a", 1)), "PyQueryExpr.and_() takes no keyword arguments"),
    ],
)
def test_argument_errors_name_method_and_argument(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert message in str(info.value)





def built(text):
    """An equal str that is not the interned one a call site passes."""
    made = "".join(["_", text])[1:]
    assert made == text and made is not sys.intern(text)
    return made


def numbers(objects):
    return [o.n for o in objects]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda idx: numbers(idx.sorted_by(**{built("attr"): "n", built("limit"): 1})), [0]),
        (lambda idx: numbers(idx.sorted_by("n", **{built("reverse"): True, built("limit"): 1})), [2]),
        (lambda idx: idx.min(**{built("attr"): "n"}), 0),
        (lambda idx: numbers(idx.reduced_query(**{built("query"): PyQueryExpr.eq("n", 1)})), [1]),
        (lambda idx: idx.add_object(**{built("py_ref"): Item(n=3)}) or len(idx), 4),
    ],
)
def test_keywords_match_by_text_as_well_as_by_identity(call, expected):
    idx = Index()
    idx.add_object_many([Item(n=v) for v in range(3)])
    assert call(idx) == expected


def test_a_keyword_built_at_run_time_is_refused_by_name():
    with pytest.raises(TypeError, match=r"Index.sorted_by\(\) got an unexpected keyword argument 'revers'"):
        Index().sorted_by("n", **{built("revers"): True})
