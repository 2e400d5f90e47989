"""Random sequences of operations on several indexes, views and objects,
checked step by step against the plain-Python model in index_model.py.

QUORVANE_SOAK=1 selects a profile with many more and longer runs (`make soak`).
"""

import math
from decimal import Decimal
from fractions import Fraction
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, note, settings, strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition, rule,
                                 run_state_machine_as_test)

from Quorvane import FilteredIndex, Index, Indexable, PyQueryExpr as Q

from index_model import MCore, Model, MView, keyword_keys, ordered_seqs, value_counts
from model_values import equality_key, is_nan
from model import build

settings.register_profile(
    "quorvane-model", max_examples=200, stateful_step_count=50, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
settings.register_profile(
    "quorvane-model-soak", max_examples=1000, stateful_step_count=80, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
SOAK = os.environ.get("QUORVANE_SOAK") == "1"
PROFILE = "quorvane-model-soak" if SOAK else "quorvane-model"
# The soak runs several rounds of its own: one long run would keep its whole
# tree of explored choices in memory (gigabytes).
ROUNDS = 8 if SOAK else 1


class Thing(Indexable):
    """Application class of the machine's objects."""


class SmallInt(int):
    """An int subclass: equal to its int, never numeric."""


class RaisingHash:
    def __hash__(self):
        raise ValueError("no hash")


class EqOnly:
    def __eq__(self, other):
        return self is other


NAN_A, NAN_B = float("nan"), float("nan")
DECIMAL_NAN = Decimal("NaN")
# Every value keeps its identity for the whole run: NaN and the unhashable
# objects above are equal only to themselves.
SCALARS = [
    0, 1, -1, -2, 2, 7, 2**63 - 1, -(2**63), 2**53, 2**53 + 1, 2**53 + 2, 2**64, -(2**70),
    2**62, 2**61 - 1, float(2**64), 2**64 + 2**61 - 1,  # equal hashes, different numbers
    0.0, -0.0, 1.0, 1.5, 1 + 2**-52, float(2**53 + 2), 2.0**53, 2.0**63, -(2.0**63),
    math.inf, -math.inf, NAN_A, NAN_B, 5e-324, -5e-324, 2.2250738585072014e-308,
    True, False, None, "x", "y", "", "é", "\ud800", [1], [], (1, 2), SmallInt(7), RaisingHash(), EqOnly(),
    # Other number types compare by value; values of equal hash by ==.
    Decimal(-1), Decimal(-2), Decimal("1.5"), Decimal(1) / 3, Fraction(1, 3), Fraction(-1), DECIMAL_NAN,
    Decimal("9.99"), 9.99, complex(2, 0), complex(1, 1), (1, -1), (1, -2), (1.0, "x"), (1, "x"),
    frozenset({1, 2}), b"x", np.int64(7), np.float64(1.5), np.float32(0.5), np.uint64(2**64 - 1),
    np.str_("x"), np.True_,
]
# Half the draws come from a few values, so that objects and queries meet often.
COMMON = [0, 1, 2, 1.0, -0.0, 2**63 - 1, "x", True, None, NAN_A]
NAMES = ["a", "b", "p", "q", "_h", "a.b", ""]
COMMON_NAMES = ["a", "b", "p", "q"]
NESTING_NAMES = {"p", "q"}  # only these hold objects, which keeps snapshots small
PATHS = ["a.b", "p.p", "p.q.a", "q.p.b", "p.p.p.a", "q.q.q.q.b", "p.", ".a", "_h", "zz", "", "p.a.b", "p.a.b.c"]
COMMON_PATHS = ["a", "b", "p", "q", "p.a", "p.b", "q.a", "q.b"]
MAX_OBJECTS, MAX_INDEXES, MAX_VIEWS = 14, 5, 8

scalars = st.one_of(st.sampled_from(COMMON), st.sampled_from(SCALARS))
names = st.one_of(st.sampled_from(COMMON_NAMES), st.sampled_from(NAMES))
paths = st.one_of(st.sampled_from(COMMON_PATHS), st.sampled_from(PATHS))
slots = st.integers(min_value=0, max_value=63)  # picks an entry of a list modulo its length


class IndexMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.model = Model()
        self.indexes = []  # (Index, MCore)
        self.views = []  # (FilteredIndex, MView)
        self.labels = 0

    # -- a readable account of the steps, shown with a failing example ------
    def label(self, m, prefix):
        self.labels += 1
        m.label = f"{prefix}{self.labels}"
        return m.label

    def show(self, value):
        m = self.model.by_address.get(id(value))
        if m is not None:
            return f"o{m.seq}"
        if isinstance(value, (list, tuple)) and not isinstance(value, SmallInt):
            return "[" + ", ".join(self.show(v) for v in value) + "]"
        return repr(value)

    def show_tree(self, tree):
        if tree[0] in ("and_", "or_", "not_"):
            return f"{tree[0]}(" + ", ".join(self.show_tree(t) for t in tree[1:]) + ")"
        return f"{tree[0]}({tree[1]!r}, " + ", ".join(self.show(v) for v in tree[2:]) + ")"

    # -- helpers -----------------------------------------------------------
    def seqs(self, objects):
        return [self.model.by_address[id(o)].seq for o in objects]

    def expect(self, mobjs):
        return [m.seq for m in mobjs]

    def value(self, data, name):
        """A value for attribute `name`: often one that some object holds now."""
        source = data.draw(st.integers(0, 4))
        if source < 2 and name in NESTING_NAMES and self.model.objects:
            return self.model.objects[data.draw(slots) % len(self.model.objects)].obj
        if source < 4:
            held = [m.attrs[name].obj for m in self.model.objects if name in m.attrs]
            if held:
                return held[data.draw(slots) % len(held)]
        return data.draw(scalars)

    def query_value(self, data, path):
        return self.value(data, path.rpartition(".")[2])

    def tree(self, data, depth=0):
        if depth >= 3 or data.draw(st.integers(0, 9)) < 6:
            op = data.draw(st.sampled_from(["eq", "ne", "gt", "ge", "lt", "le", "bt", "in_"]))
            path = data.draw(paths)
            if op == "bt":
                return (op, path, self.query_value(data, path), self.query_value(data, path))
            if op == "in_":
                n = data.draw(st.integers(0, 3))
                return (op, path, [self.query_value(data, path) for _ in range(n)])
            return (op, path, self.query_value(data, path))
        op = data.draw(st.sampled_from(["and_", "or_", "not_"]))
        if op == "not_":
            return (op, self.tree(data, depth + 1))
        return (op, *(self.tree(data, depth + 1) for _ in range(data.draw(st.integers(0, 3)))))

    def keywords(self, data):
        """Keyword filters as given to the module, and the keys they filter on."""
        kwargs = {}
        for _ in range(data.draw(st.sampled_from([1, 1, 1, 2, 2, 0]))):
            name = data.draw(st.one_of(names, st.just("zz")))
            shape = data.draw(st.sampled_from(["one", "one", "list", "tuple", "generator"]))
            if shape == "one":
                kwargs[name] = self.value(data, name)
            else:
                items = [self.value(data, name) for _ in range(data.draw(st.integers(0, 3)))]
                kwargs[name] = {"list": list, "tuple": tuple, "generator": iter}[shape](items)
        # A generator is consumed by the call: the model reads a copy first.
        filters, given, shown = {}, {}, []
        for name, value in kwargs.items():
            if hasattr(value, "__next__"):
                items = list(value)
                filters[name] = keyword_keys(items)
                given[name] = iter(items)
                shown.append(f"{name}=iter({self.show(items)})")
            else:
                filters[name] = keyword_keys(value)
                given[name] = value
                shown.append(f"{name}={self.show(value)}")
        return given, filters, ", ".join(shown)

    def target(self, data):
        """An index or a view to narrow, with its model."""
        choices = self.views if self.views and data.draw(st.integers(0, 2)) == 0 else self.indexes
        return choices[data.draw(slots) % len(choices)]

    def keep_view(self, view, mview):
        self.views.append((view, mview))
        if len(self.views) > MAX_VIEWS:
            self.views.pop(0)

    @initialize(data=st.data())
    def start(self, data):
        for _ in range(6):
            self.new_object(data)
        for _ in range(2):
            self.new_index(data)

    # -- objects -----------------------------------------------------------
    @precondition(lambda self: len(self.model.objects) < MAX_OBJECTS)
    @rule(data=st.data())
    def new_object(self, data):
        attrs = {}
        for name in COMMON_NAMES:
            # "q" is rare, so that an object is often the only one holding it.
            if data.draw(st.integers(0, 3)) > (2 if name == "q" else 0):
                attrs[name] = self.value(data, name)
        for _ in range(data.draw(st.integers(0, 2))):
            name = data.draw(st.sampled_from(NAMES))
            attrs[name] = self.value(data, name)
        m = self.model.new_object(Thing(**attrs), attrs)
        note(f"o{m.seq} = Thing({', '.join(f'{k}={self.show(v)}' for k, v in attrs.items())})")

    @precondition(lambda self: self.model.objects)
    @rule(data=st.data())
    def assign(self, data):
        m = self.model.objects[data.draw(slots) % len(self.model.objects)]
        name = data.draw(names)
        old = m.attrs.get(name)
        if old is not None and data.draw(st.integers(0, 4)) == 0:
            value = old.obj  # the same value again: a nested value is snapshotted anew
        else:
            value = self.value(data, name)
        note(f"o{m.seq}.{name} = {self.show(value)}")
        setattr(m.obj, name, value)
        self.model.assign(m, name, value)
        assert getattr(m.obj, name) is value
        # Probe where the object was and where it went, in every index.
        probes = [value] + ([old.obj] if old is not None else [])
        trees = [(op, name, v) for v in probes for op in ("eq", "ge", "le")]
        for v in probes:
            inner = self.model.by_address.get(id(v))
            if inner is not None:
                # An earlier snapshot of the inner object is replaced: probe its earlier values too.
                for n, xs in inner.history.items():
                    for x in xs[-3:]:
                        trees.append(("eq", f"{name}.{n}", x.obj))
                        if x.ind is not None:  # and one level further down, where cycles stop
                            trees += [("eq", f"{name}.{n}.{k}", y.obj) for k, y in x.ind.attrs.items()]
        for idx, core in self.indexes:
            for tree in trees:
                found = self.seqs(idx.reduced_query(build(tree)).collect())
                expected = self.expect(core.objects(core.evaluate(core.members, tree)))
                assert found == expected, f"{core.label}.reduced_query({self.show_tree(tree)})"

    # -- indexes -----------------------------------------------------------
    @precondition(lambda self: len(self.indexes) < MAX_INDEXES)
    @rule(data=st.data())
    def new_index(self, data):
        """A new index, given some of the objects one by one or in one batch."""
        idx, core = Index(), MCore()
        self.label(core, "I")
        objects = self.model.objects
        ms = [objects[i] for i in sorted(set(data.draw(st.lists(st.integers(0, len(objects) - 1), max_size=8))))]
        if data.draw(st.booleans()):
            note(f"{core.label} = Index(); {core.label}.add_object_many({[f'o{m.seq}' for m in ms]})")
            idx.add_object_many([m.obj for m in ms])
            self.model.add_object_many(core, ms)
        else:
            note(f"{core.label} = Index(); add_object of {[f'o{m.seq}' for m in ms]}")
            for m in ms:
                idx.add_object(m.obj)
                self.model.add_object(core, m)
        self.indexes.append((idx, core))

    @precondition(lambda self: self.indexes and self.model.objects)
    @rule(data=st.data())
    def add_object(self, data):
        idx, core = self.indexes[data.draw(slots) % len(self.indexes)]
        m = self.model.objects[data.draw(slots) % len(self.model.objects)]
        note(f"{core.label}.add_object(o{m.seq})")
        idx.add_object(m.obj)
        self.model.add_object(core, m)
        # Once held, the object shows wherever the index's sets name it, stale
        # entries that a union brought in included: probe all its old values.
        for name, vals in m.history.items():
            for v in vals[-3:]:
                found = self.seqs(idx.get_by_attribute(**{name: [v.obj]}))
                expected = self.expect(core.objects(core.match({name: [v.key]})))
                assert found == expected, f"{core.label}.get_by_attribute({name}=[{self.show(v.obj)}])"

    @precondition(lambda self: self.indexes and self.model.objects)
    @rule(data=st.data())
    def add_object_many(self, data):
        idx, core = self.indexes[data.draw(slots) % len(self.indexes)]
        picks = data.draw(st.lists(slots, max_size=5))
        ms = [self.model.objects[i % len(self.model.objects)] for i in picks]
        if len({id(m) for m in ms}) < len(ms):
            # An object listed twice is refused before anything changes.
            with pytest.raises(RuntimeError):
                idx.add_object_many([m.obj for m in ms])
            return
        note(f"{core.label}.add_object_many({[f'o{m.seq}' for m in ms]})")
        idx.add_object_many(tuple(m.obj for m in ms))
        self.model.add_object_many(core, ms)

    @precondition(lambda self: self.indexes and self.model.objects)
    @rule(data=st.data(), discard=st.booleans())
    def remove_object(self, data, discard):
        idx, core = self.indexes[data.draw(slots) % len(self.indexes)]
        m = self.model.objects[data.draw(slots) % len(self.model.objects)]
        held = m.seq in core.members
        note(f"{core.label}.{'discard' if discard else 'remove'}_object(o{m.seq})  # held: {held}")
        if discard:
            assert idx.discard_object(m.obj) is held
        elif not held:
            with pytest.raises(KeyError):
                idx.remove_object(m.obj)
        else:
            idx.remove_object(m.obj)
        if held:
            core.remove_object(m)

    @precondition(lambda self: self.indexes and self.model.objects)
    @rule(data=st.data())
    def remove_object_many(self, data):
        idx, core = self.indexes[data.draw(slots) % len(self.indexes)]
        picks = data.draw(st.lists(slots, max_size=5))
        ms = [self.model.objects[i % len(self.model.objects)] for i in picks]
        if len({id(m) for m in ms}) < len(ms):
            with pytest.raises(RuntimeError):
                idx.remove_object_many([m.obj for m in ms])
            return
        if any(m.seq not in core.members for m in ms):
            # All or nothing: one object not held refuses the whole call.
            with pytest.raises(KeyError):
                idx.remove_object_many([m.obj for m in ms])
            return
        note(f"{core.label}.remove_object_many({[f'o{m.seq}' for m in ms]})")
        idx.remove_object_many([m.obj for m in ms])
        for m in ms:
            core.remove_object(m)

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def clear(self, data):
        if data.draw(st.integers(0, 3)):
            return  # keep it rare: it empties an index
        idx, core = self.indexes[data.draw(slots) % len(self.indexes)]
        note(f"{core.label}.clear()")
        idx.clear()
        core.clear()

    @precondition(lambda self: len(self.indexes) > 2)
    @rule()
    def drop_index(self):
        # The Index object goes at once (it is released by its reference count);
        # its views and objects keep the shared parts, as the model's do.
        note(f"del {self.indexes[0][1].label}")
        self.indexes.pop(0)

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def union_with(self, data):
        a, ma = self.indexes[data.draw(slots) % len(self.indexes)]
        b, mb = self.indexes[data.draw(slots) % len(self.indexes)]
        if a is b:
            with pytest.raises(RuntimeError):
                a.union_with(b)
            return
        note(f"{ma.label}.union_with({mb.label})")
        a.union_with(b)
        ma.union_with(mb)

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def reduce(self, data):
        if data.draw(st.integers(0, 3)):
            return  # narrowing empties most value sets: keep it rare
        idx, core = self.indexes[data.draw(slots) % len(self.indexes)]
        given, filters, shown = self.keywords(data)
        note(f"{core.label}.reduce({shown})")
        idx.reduce(**given)
        core.reduce(filters)

    # -- readers -----------------------------------------------------------
    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def get_by_attribute(self, data):
        idx, core = self.indexes[data.draw(slots) % len(self.indexes)]
        given, filters, shown = self.keywords(data)
        call = f"{core.label}.get_by_attribute({shown})"
        assert self.seqs(idx.get_by_attribute(**given)) == self.expect(core.objects(core.match(filters))), call

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def reduced(self, data):
        source, m = self.target(data)
        given, filters, shown = self.keywords(data)
        call = f"{m.label}.reduced({shown})"
        view = source.reduced(**given)
        if isinstance(m, MView):
            # A view of a view holds only what its index holds at that moment.
            mview = MView(m.core, m.core.match(filters) & m.ids & m.core.members)
        else:
            mview = MView(m, m.match(filters))
        note(f"{self.label(mview, 'V')} = {call}")
        assert isinstance(view, FilteredIndex)
        assert self.seqs(view.collect()) == self.expect(mview.core.objects(mview.ids)), call
        self.keep_view(view, mview)

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def reduced_query(self, data):
        source, m = self.target(data)
        for _ in range(data.draw(st.integers(1, 4))):
            view, mview = self.query_checked(source, m, self.tree(data))
        self.keep_view(view, mview)

    def query_checked(self, source, m, tree):
        """source.reduced_query(tree) checked against the model: the view and its model."""
        call = f"{m.label}.reduced_query({self.show_tree(tree)})"
        view = source.reduced_query(build(tree))
        if isinstance(m, MView):
            mview = MView(m.core, m.core.evaluate(m.ids, tree) & m.ids & m.core.members)
        else:
            mview = MView(m, m.evaluate(m.members, tree))
        note(f"{self.label(mview, 'V')} = {call}")
        assert self.seqs(view.collect()) == self.expect(mview.core.objects(mview.ids)), call
        return view, mview

    @precondition(lambda self: self.indexes and self.model.objects)
    @rule(data=st.data())
    def dotted_among_few(self, data):
        """A dotted path after a condition few objects meet: the holders of
        the inner objects found often outnumber the candidates left, which
        are then looked up one by one."""
        source, m = self.target(data)
        holder = self.model.objects[data.draw(slots) % len(self.model.objects)]
        nests = [name for name in sorted(NESTING_NAMES) if name in holder.attrs and holder.attrs[name].ind]
        if not nests:
            return
        name = data.draw(st.sampled_from(nests))
        inner = holder.attrs[name].ind
        # More objects come to hold the same inner object.
        for pick in data.draw(st.lists(slots, max_size=4)):
            other = self.model.objects[pick % len(self.model.objects)]
            note(f"o{other.seq}.{name} = o{inner.seq}")
            setattr(other.obj, name, inner.obj)
            self.model.assign(other, name, inner.obj)
        path = data.draw(st.sampled_from(sorted(inner.attrs) + ["a"]))
        value = inner.attrs[path].obj if path in inner.attrs else data.draw(scalars)
        few = data.draw(st.sampled_from([("eq", name, inner.obj), ("eq", "a", self.value(data, "a")),
                                         ("ne", "b", self.value(data, "b"))]))
        dotted = (data.draw(st.sampled_from(["eq", "ne", "ge"])), f"{name}.{path}", value)
        # Alone, the dotted path is confined by a view's objects only.
        # Alone, the dotted path is confined by a view's objects only.
        self.query_checked(source, m, ("and_", few, dotted) if data.draw(st.booleans()) else dotted)

    @precondition(lambda self: self.views and len(self.indexes) < MAX_INDEXES)
    @rule(data=st.data())
    def rebase(self, data):
        view, mview = self.views[data.draw(slots) % len(self.views)]
        core = self.model.rebase(mview)
        note(f"{self.label(core, 'I')} = {mview.label}.rebase()")
        self.indexes.append((view.rebase(), core))

    # -- ordered and aggregate answers ---------------------------------------
    def answer_source(self, data):
        """An index or a view with its model core, the ids it answers over and
        the keywords of the call: half the time a query passed as `where=`,
        whose model ids are those of reduced_query's."""
        where, m = self.target(data)
        core, ids = (m.core, m.ids) if isinstance(m, MView) else (m, m.members)
        if data.draw(st.booleans()):
            return where, core, ids, {}
        tree = self.tree(data)
        note(f"where={self.show_tree(tree)}")
        kept = core.evaluate(ids, tree) & ids if isinstance(m, MView) else core.evaluate(ids, tree)
        return where, core, kept, {"where": build(tree)}

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def sorted_by(self, data):
        where, core, ids, kw = self.answer_source(data)
        name = data.draw(names)
        reverse, numbers_only = data.draw(st.booleans()), data.draw(st.booleans())
        limit = data.draw(st.one_of(st.none(), st.integers(0, 6)))
        offset = data.draw(st.integers(0, 4))
        call = f"sorted_by({name!r}, reverse={reverse}, limit={limit}, offset={offset}, numbers_only={numbers_only})"
        if "." in name:
            with pytest.raises(ValueError):
                where.sorted_by(name, reverse=reverse, limit=limit, offset=offset, numbers_only=numbers_only, **kw)
            return
        got = where.sorted_by(name, reverse=reverse, limit=limit, offset=offset, numbers_only=numbers_only, **kw)
        want = ordered_seqs(core, ids, name, reverse, numbers_only)[offset:]
        assert self.seqs(got) == (want if limit is None else want[:limit]), call

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def min_max(self, data):
        where, core, ids, kw = self.answer_source(data)
        name = data.draw(names)
        largest = data.draw(st.booleans())
        if "." in name:
            with pytest.raises(ValueError):
                where.max(name, **kw) if largest else where.min(name, **kw)
            return
        got = where.max(name, **kw) if largest else where.min(name, **kw)
        first = ordered_seqs(core, ids, name, reverse=largest, numbers_only=True)[:1]
        # The number as its first holder stores it now: the very object.
        want = core.items[first[0]].attrs[name].obj if first else None
        assert got is want, f"{'max' if largest else 'min'}({name!r}) = {got!r}, expected {want!r}"

    @precondition(lambda self: self.indexes)
    @rule(data=st.data())
    def value_counts(self, data):
        where, core, ids, kw = self.answer_source(data)
        name = data.draw(names)
        if "." in name:
            with pytest.raises(ValueError):
                where.value_counts(name, **kw)
            return
        # The dict the module builds, from an object of each value: one that
        # cannot be a key raises here as it does there.
        holders = {val.key: val.obj for m in self.model.objects for val in m.history.get(name, ())}
        dropna = data.draw(st.sampled_from([None, True, False]))
        if dropna is not None:
            kw = {**kw, "dropna": dropna}

        def nan_key(key):
            return is_nan(holders[key])

        want, error = {}, None
        try:
            for key, count in value_counts(core, ids, name, nan_key, dropna is not False):
                want[holders[key]] = count
        except Exception as e:  # noqa: BLE001 - an unhashable value
            error = type(e)
        if error is not None:
            with pytest.raises(error):
                where.value_counts(name, **kw)
            return
        got = where.value_counts(name, **kw)
        shown = f"value_counts({name!r}) = {got!r}"
        assert [(equality_key(k), n) for k, n in got.items()] == [(equality_key(k), n) for k, n in want.items()], shown

    @invariant()
    def listings_agree(self):
        for idx, core in self.indexes:
            assert self.seqs(idx.collect()) == self.expect(core.objects(core.members)), f"{core.label}.collect()"
        for view, mview in self.views:
            assert self.seqs(view.collect()) == self.expect(mview.core.objects(mview.ids)), f"{mview.label}.collect()"

    # --- The collection protocol: len, in and iter agree with collect() ---
    @invariant()
    def collections_agree_with_collect(self):
        for x, label in [(idx, core.label) for idx, core in self.indexes] + \
                [(view, mview.label) for view, mview in self.views]:
            held = x.collect()
            assert len(x) == len(held) and bool(x) == bool(held), f"len({label})"
            assert list(x) == held, f"list({label})"
            assert all(o in x for o in held), f"... in {label}"


@pytest.mark.parametrize("round_", range(ROUNDS))
def test_state_machine_agrees_with_the_model(round_):
    run_state_machine_as_test(IndexMachine, settings=settings.get_profile(PROFILE))


@pytest.mark.parametrize("others", [pytest.param(0, id="only-holder"), pytest.param(1, id="two-holders")])
def test_a_new_snapshot_replaces_the_old_when_the_only_holder_reassigns(others):
    inner = Thing(b=1)
    outer = Thing(p=inner)
    idx = Index()
    idx.add_object_many([outer] + [Thing(p="elsewhere") for _ in range(others)])
    inner.b = 2
    outer.p = inner  # a second snapshot of the same inner object
    assert idx.reduced_query(Q.eq("p.b", 2)).collect() == [outer]
    assert idx.reduced_query(Q.eq("p.b", 1)).collect() == []


def test_union_then_add_then_assign_leaves_no_stale_entry():
    o = Thing(a=0)
    mine, theirs = Index(), Index()
    theirs.add_object(o)
    mine.union_with(theirs)
    mine.add_object(o)
    o.a = 1
    assert mine.get_by_attribute(a=1) == [o]
    assert mine.get_by_attribute(a=0) == []
    assert mine.reduced_query(Q.eq("a", 0)).collect() == []


@pytest.mark.parametrize("kept", [0, 1], ids=["none-kept", "one-kept"])
def test_holders_dropped_by_reduce_leave_the_range_once_reassigned(kept):
    dropped = [Thing(n=2, k="d"), Thing(n=2, k="d")]
    others = [Thing(n=2, k="k") for _ in range(kept)] + [Thing(n=3, k="k")]
    idx = Index()
    idx.add_object_many(dropped + others)
    idx.reduce(k="k")
    dropped[0].n = 5
    dropped[1].n = 2.5
    assert idx.reduced_query(Q.bt("n", 2, 2)).collect() == others[:kept]
    assert idx.reduced_query(Q.ge("n", 2.5)).collect() == dropped + others[kept:]
    assert idx.get_by_attribute(n=[2, 5, 2.5]) == dropped + others[:kept]
