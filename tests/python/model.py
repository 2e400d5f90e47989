"""A plain-Python account of what queries and filters select, used to check
the index against a recomputation from the objects' own attributes."""

from Quorvane import Indexable

from model_values import equality_key, in_range, numeric, range_bounds

MISSING = object()


def attribute(obj, path):
    """The value a dotted path reaches from `obj`, or MISSING."""
    head, _, rest = path.partition(".")
    value = getattr(obj, head, MISSING)
    if not rest:
        return value
    if value is MISSING or not isinstance(value, Indexable):
        return MISSING
    return attribute(value, rest)


def matches(value, op, args):
    """Whether one object's value satisfies a leaf condition."""
    if value is MISSING:
        return op == "ne"
    if op in ("eq", "ne"):
        equal = equality_key(value) == equality_key(args[0])
        return equal if op == "eq" else not equal
    if op == "in_":
        return any(equality_key(value) == equality_key(v) for v in args[0])
    x = numeric(value)
    bounds = range_bounds(args)
    if x is None or bounds is None:
        return False
    return in_range(op, x, bounds)


def select(objects, tree):
    """Objects satisfying a query tree given as nested tuples."""
    op = tree[0]
    if op == "and_":
        result = list(objects)
        for sub in tree[1:]:
            keep = {id(o) for o in select(result, sub)}
            result = [o for o in result if id(o) in keep]
        return result
    if op == "or_":
        keep = set()
        for sub in tree[1:]:
            keep |= {id(o) for o in select(objects, sub)}
        return [o for o in objects if id(o) in keep]
    if op == "not_":
        drop = {id(o) for o in select(objects, tree[1])}
        return [o for o in objects if id(o) not in drop]
    path, args = tree[1], tree[2:]
    return [o for o in objects if matches(attribute(o, path), op, args)]


def build(tree):
    """The PyQueryExpr of a tree given as nested tuples."""
    from Quorvane import PyQueryExpr as Q

    op = tree[0]
    if op in ("and_", "or_"):
        return getattr(Q, op)(*(build(t) for t in tree[1:]))
    if op == "not_":
        return Q.not_(build(tree[1]))
    return getattr(Q, op)(*tree[1:])
