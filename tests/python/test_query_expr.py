"""Building query expressions and their text."""

import subprocess
import sys

import pytest

from Quorvane import PyQueryExpr as Q

from conftest import strip_addresses


def text(expr):
    return strip_addresses(repr(expr))


def value(shown):
    return f"PyValue {{ obj: Py(@), primitave: {shown} }}"


@pytest.mark.parametrize(
    "expr, expected",
    [
        (Q.and_(), "And([])"),
        (Q.or_(), "Or([])"),
        (Q.in_("a", []), 'In("a", [])'),
        (Q.eq(attr="a", value=None), f'Eq("a", {value("Unknown, hash: " + str(hash(None)))})'),
        (Q.bt("a", 10, 1), f'Bt("a", {value("Int(10), hash: 10")}, {value("Int(1), hash: 1")})'),
        (Q.in_("a", (1, 1)), f'In("a", [{value("Int(1), hash: 1")}, {value("Int(1), hash: 1")}])'),
        # a range of ints is kept as its bounds; one beyond 64 bits is copied
        (Q.in_("a", range(2)), 'In("a", range(0, 2))'),
        (Q.in_("a", range(10**18, -5, -3)), 'In("a", range(1000000000000000000, -5, -3))'),
        (Q.in_("a", range(2**64 + 1, 2**64 + 2)), f'In("a", [{value("Unknown, hash: " + str(hash(2**64 + 1)))}])'),
        (Q.not_(Q.gt("x.y", 2.5)), f'Not(Gt("x.y", {value("Float(2.5), hash: " + str(hash(2.5)))}))'),
        (Q.or_(Q.lt("a", 1), Q.le("b", 2)),
         f'Or([Lt("a", {value("Int(1), hash: 1")}), Le("b", {value("Int(2), hash: 2")})])'),
        (Q.ne('q"\n', 3), f'Ne("q\\"\\n", {value("Int(3), hash: 3")})'),
        (Q.ge("a", 3), f'Ge("a", {value("Int(3), hash: 3")})'),
    ],
)
def test_repr(expr, expected):
    assert text(expr) == f"<QueryExpr: {expected}>"


def test_in_keeps_order_and_duplicates_of_strings():
    shown = text(Q.in_("a", ("a", "b", "c")))
    assert [part.split(")")[0] for part in shown.split("Str(")[1:]] == ['"a"', '"b"', '"c"']


@pytest.mark.parametrize(
    "build, argument",
    [
        (lambda: Q.in_("a", "abc"), "values"),
        (lambda: Q.in_("a", {1, 2}), "values"),
        (lambda: Q.in_("a", (x for x in [1])), "values"),
        (lambda: Q.in_("a", 5), "values"),
        (lambda: Q.eq(1, 2), "attr"),
        (lambda: Q.bt(None, 1, 2), "attr"),
        (lambda: Q.not_(Q.eq("a", 1), Q.eq("a", 2)), "not_"),
        (lambda: Q.not_("a"), "exprs"),
        (lambda: Q.and_(Q.eq("a", 1), "a"), "exprs"),
        (lambda: Q.or_(1), "exprs"),
        (lambda: Q.eq("a", 1, 2), "eq"),
        (lambda: Q.gt("a", value=1, attr="b"), "attr"),
    ],
)
def test_construction_errors(build, argument):
    with pytest.raises(TypeError, match=argument):
        build()


def test_operands_are_copied():
    e = Q.eq("a", 1)
    both = Q.or_(e, e)
    del e
    assert text(both).count("Eq(") == 2


def test_static_methods_work_through_an_instance():
    assert text(Q.eq("a", 1).eq("b", 2)).startswith('<QueryExpr: Eq("b"')


def test_deep_nesting_is_refused_not_crashed():
    e = Q.eq("a", 1)
    with pytest.raises(RecursionError):
        for _ in range(100_000):
            e = Q.not_(e)
    with pytest.raises(RecursionError):
        Q.and_(e, Q.not_(e))
    del e  # destroying the deepest accepted tree must not crash either


A, B, C, D = Q.eq("a", 1), Q.lt("b", 2), Q.ne("c", 3), Q.in_("d", [4])


@pytest.mark.parametrize(
    "built, expected",
    [
        (A & B, Q.and_(A, B)),
        (A | B, Q.or_(A, B)),
        (~A, Q.not_(A)),
        (~~A, Q.not_(Q.not_(A))),
        # chains of one operator flatten, from either side and both
        (A & B & C, Q.and_(A, B, C)),
        (A & (B & C), Q.and_(A, B, C)),
        ((A & B) & (C & D), Q.and_(A, B, C, D)),
        (Q.and_(A, B) & Q.and_(), Q.and_(A, B)),
        (A | B | C | D, Q.or_(A, B, C, D)),
        # different operators nest
        ((A & B) | C, Q.or_(Q.and_(A, B), C)),
        (A & (B | C), Q.and_(A, Q.or_(B, C))),
        (~(A & B) & C, Q.and_(Q.not_(Q.and_(A, B)), C)),
        (~A & ~B, Q.and_(Q.not_(A), Q.not_(B))),
    ],
)
def test_operators_build_the_combinators_trees(built, expected):
    assert text(built) == text(expected)


@pytest.mark.parametrize("operand", [1, "a", None, True, [A], Q])
def test_operator_with_a_non_query_operand_is_a_type_error(operand):
    for combine in (lambda: A & operand, lambda: operand & A, lambda: A | operand, lambda: operand | A):
        with pytest.raises(TypeError, match="unsupported operand"):
            combine()


def test_operators_leave_their_operands_unchanged():
    left, right = A & B, C & D
    before = text(left), text(right)
    left & right, left | right, ~left
    assert (text(left), text(right)) == before


def test_long_operator_chain_stays_flat():
    # As many terms as nested combinators would refuse: the chain is one and_.
    e = Q.eq("a", 0)
    for i in range(1, 3000):
        e = e & Q.eq("a", i)
    assert text(e).count("Eq(") == 3000
    assert text(Q.not_(e)).startswith("<QueryExpr: Not(And([")


def test_operators_refuse_deep_nesting():
    e = Q.eq("a", 1)
    with pytest.raises(RecursionError):
        for _ in range(2000):
            e = ~(e | Q.eq("b", 2))
    with pytest.raises(RecursionError):
        e & ~e


def test_operands_shared_by_two_chains_stay_apart():
    base = A & B
    left, right = base & C, D | (base | C)
    assert text(base & D) == text(Q.and_(A, B, D))
    assert text(left) == text(Q.and_(A, B, C))
    assert text(right) == text(Q.or_(D, Q.and_(A, B), C))
    assert text(~left & (C & base)) == text(Q.and_(Q.not_(Q.and_(A, B, C)), C, A, B))


# Building a chain by operators takes about as long per term however long
# the chain is (each `&` used to copy every term gathered so far), from
# either side; the chain answers and reads as and_/or_ of its terms.
LONG_CHAINS = """
from Quorvane import Index, Indexable, PyQueryExpr as Q

n = 200_000
terms = [Q.eq("a", i) for i in range(n)]
appended, prepended = terms[0], terms[0]
for term in terms[1:]:
    appended = appended & term
    prepended = term | prepended
print(repr(appended) == repr(Q.and_(*terms)))
print(repr(prepended) == repr(Q.or_(*reversed(terms))))
held = [Indexable(a=i * 7) for i in range(1000)]
idx = Index()
idx.add_object_many(held)
print(idx.reduced_query(prepended).collect() == [o for o in held if o.a < n])
print(idx.reduced_query(appended & Q.eq("a", 0)).collect() == [])
del appended, prepended, terms
print("done")
"""


def test_long_operator_chains_build_in_linear_time():
    run = subprocess.run([sys.executable, "-c", LONG_CHAINS], capture_output=True, text=True, timeout=60)
    assert run.stdout.split() == ["True", "True", "True", "True", "done"], run.stdout + run.stderr[-3000:]
