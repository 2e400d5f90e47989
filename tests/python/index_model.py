"""A plain-Python account of a whole index: what it holds, which value sets
narrowing and union leave behind, what the nested snapshots under each
attribute remember, and what every reader returns. The state-machine test
(test_model_based.py) drives the real module and this model side by side.

Objects are known to the model by a sequence number given in creation order,
which is also the order the module lists them in.
"""

from model_values import equality_key, in_range, numeric, range_bounds

MAX_DEPTH = 8  # nesting below the outer object, and dots a path may use


def is_private(name):
    return name.startswith("_")


class Val:
    """A captured value: the object, its equality key and number fixed at capture."""

    __slots__ = ("obj", "key", "num", "ind")

    def __init__(self, obj, objects):
        self.obj = obj
        self.key = equality_key(obj)
        self.num = numeric(obj)
        self.ind = objects.get(id(obj))  # the MObj of an Indexable value


class MObj:
    """The model of one Indexable: its current values and its registrations."""

    def __init__(self, seq, obj, attrs):
        self.seq = seq
        self.obj = obj
        self.attrs = attrs  # name -> Val
        self.history = {name: [val] for name, val in attrs.items()}  # every value ever held
        self.cores = []  # cores registered with the object, duplicates kept


class Capture:
    """The snapshot of an inner object recorded in a nested index."""

    __slots__ = ("inner", "entries")

    def __init__(self, inner, entries):
        self.inner = inner
        self.entries = entries  # [(name, Val, Capture or None)]


def capture(inner, chain, depth):
    # An object already on the chain from the outer object is recorded but not
    # followed, and nothing is followed deeper than MAX_DEPTH.
    follow = depth < MAX_DEPTH and not any(inner is c for c in chain)
    entries = []
    for name, val in inner.attrs.items():
        if is_private(name):
            continue
        sub = capture(val.ind, chain + [inner], depth + 1) if follow and val.ind is not None else None
        entries.append((name, val, sub))
    return Capture(inner, entries)


def capture_for(outer, val):
    return capture(val.ind, [outer], 1) if val.ind is not None else None


def snapshot_of(obj):
    return [(name, val, capture_for(obj, val)) for name, val in obj.attrs.items() if not is_private(name)]


class MAttr:
    def __init__(self):
        self.values = {}  # equality key -> set of seq
        self.pairs = set()  # (number, seq); an int and an equal float are one pair
        self.parents = {}  # inner seq -> set of outer seq
        self.captures = {}  # inner seq -> the Capture the nested core records now
        self.nested = None  # MCore of the inner objects held now


class MCore:
    def __init__(self):
        self.members = set()
        self.items = {}  # seq -> MObj
        self.attrs = {}  # name -> MAttr

    # -- changes -----------------------------------------------------------
    def insert_object(self, obj, snapshot):
        self.members.add(obj.seq)
        self.items[obj.seq] = obj
        for name, val, cap in snapshot:
            self.index_value(obj.seq, name, val, cap)

    def index_value(self, seq, name, val, cap):
        attr = self.attrs.setdefault(name, MAttr())
        attr.values.setdefault(val.key, set()).add(seq)
        if val.num is not None:
            attr.pairs.add((val.num, seq))
        if cap is not None:
            inner = cap.inner.seq
            attr.parents.setdefault(inner, set()).add(seq)
            if attr.nested is None:
                attr.nested = MCore()
            # One snapshot per inner object: a new one replaces the earlier.
            earlier = attr.captures.get(inner)
            if earlier is not None:
                attr.nested.forget_values(inner, earlier.entries)
            attr.captures[inner] = cap
            attr.nested.insert_object(cap.inner, cap.entries)

    def forget_value(self, seq, name, val):
        attr = self.attrs.get(name)
        if attr is None:
            return
        ids = attr.values.get(val.key)
        if ids is not None:
            ids.discard(seq)
            if not ids:
                del attr.values[val.key]
        if val.num is not None:
            attr.pairs.discard((val.num, seq))
        if val.ind is not None:
            parents = attr.parents.get(val.ind.seq)
            if parents is not None:
                parents.discard(seq)
                if not parents:
                    # Held by no outer object any more: it leaves the nested core.
                    del attr.parents[val.ind.seq]
                    last = attr.captures.pop(val.ind.seq)
                    attr.nested.forget_values(val.ind.seq, last.entries)
                    attr.nested.members.discard(val.ind.seq)
                    del attr.nested.items[val.ind.seq]

    def forget_values(self, seq, entries):
        for name, val, _ in entries:
            self.forget_value(seq, name, val)

    def update_attribute(self, seq, name, old, new, cap):
        if is_private(name):
            return
        if old is not None:
            self.forget_value(seq, name, old)
        self.index_value(seq, name, new, cap)

    def remove_object(self, m):
        for name, val in m.attrs.items():
            if not is_private(name):
                self.forget_value(m.seq, name, val)
        self.members.discard(m.seq)
        del self.items[m.seq]
        m.cores[:] = [c for c in m.cores if c is not self]  # unregistered

    def clear(self):
        for m in self.items.values():
            m.cores[:] = [c for c in m.cores if c is not self]
        self.members.clear()
        self.items.clear()
        self.attrs.clear()

    def reduce(self, filters):
        kept = self.match(filters)
        for attr in self.attrs.values():
            for ids in attr.values.values():
                ids &= kept

    def union_with(self, other):
        for name, theirs in other.attrs.items():
            mine = self.attrs.setdefault(name, MAttr())
            for key, ids in theirs.values.items():
                # Only ids of objects this index holds: nothing would keep
                # any other current.
                kept = ids & self.members
                if kept:
                    mine.values.setdefault(key, set()).update(kept)

    # -- readers -----------------------------------------------------------
    def objects(self, seqs):
        """Objects of the ids that this item table holds, ascending."""
        return [self.items[s] for s in sorted(seqs) if s in self.items]

    def match(self, filters):
        """Ids matching keyword filters given as {name: [equality key, ...]}."""
        result = None
        for name, keys in filters.items():
            attr = self.attrs.get(name)
            acc = set()
            if attr is not None:
                for key in keys:
                    acc |= attr.values.get(key, set())
            result = acc if result is None else result & acc
        return result or set()

    def evaluate(self, universe, tree, level=0):
        op = tree[0]
        if op == "not_":
            return universe - self.evaluate(universe, tree[1], level)
        if op == "and_":
            acc = set(universe)
            for sub in tree[1:]:
                if not acc:
                    break
                acc &= self.evaluate(acc, sub, level)
            return acc
        if op == "or_":
            acc = set()
            for sub in tree[1:]:
                acc |= self.evaluate(universe, sub, level)
            return acc
        if op == "ne":
            return universe - self.evaluate(universe, ("eq",) + tree[1:], level)
        return self.leaf(universe, tree, level)

    def leaf(self, universe, tree, level):
        op, path, args = tree[0], tree[1], tree[2:]
        head, dot, rest = path.partition(".")
        attr = self.attrs.get(head)
        if attr is None:
            return set()
        if dot:
            if level >= MAX_DEPTH or attr.nested is None:
                return set()
            inner = attr.nested
            found = inner.leaf(inner.members, (op, rest) + args, level + 1)
            result = set()
            for s in found:
                result |= attr.parents.get(s, set())
            return result
        if op == "eq":
            return set(attr.values.get(equality_key(args[0]), set()))
        if op == "in_":
            result = set()
            for v in args[0]:
                result |= attr.values.get(equality_key(v), set())
            return result & universe
        bounds = range_bounds(args)
        if bounds is None:
            return set()
        return {s for x, s in attr.pairs if s in universe and in_range(op, x, bounds)}


class MView:
    """A filtered view: the shared core and a fixed set of ids."""

    def __init__(self, core, ids):
        self.core = core
        self.ids = set(ids)


class Model:
    def __init__(self):
        self.by_address = {}  # id(real object) -> MObj
        self.objects = []
        self.next_seq = 0

    def capture(self, value):
        return Val(value, self.by_address)

    def new_object(self, obj, attrs):
        captured = {}
        for name, value in attrs.items():
            captured[name] = self.capture(value)
        m = MObj(self.next_seq, obj, captured)
        self.next_seq += 1
        self.by_address[id(obj)] = m
        self.objects.append(m)
        return m

    def add_object(self, core, m):
        core.insert_object(m, snapshot_of(m))
        m.cores.append(core)

    def add_object_many(self, core, ms):
        snapshots = [snapshot_of(m) for m in ms]  # all taken before any insertion
        for m, snapshot in zip(ms, snapshots):
            core.insert_object(m, snapshot)
            m.cores.append(core)

    def assign(self, m, name, value):
        new = self.capture(value)
        if m.cores and not is_private(name):
            cap = capture_for(m, new)  # the object's map still holds the old value
            old = m.attrs.get(name)
            for core in m.cores:
                core.update_attribute(m.seq, name, old, new, cap)
        m.attrs[name] = new
        m.history.setdefault(name, []).append(new)

    def rebase(self, view):
        core = MCore()
        for m in view.core.objects(view.ids):
            m.cores.append(core)
            core.insert_object(m, snapshot_of(m))
        return core


def keyword_keys(value):
    """The equality keys one keyword argument filters on."""
    if isinstance(value, str):
        return [equality_key(value)]
    try:
        items = iter(value)
    except TypeError:
        return [equality_key(value)]
    return [equality_key(v) for v in items]


# -- ordered and aggregate answers (sorted_by, min, max, value_counts) --------
def ordered_seqs(core, ids, name, reverse=False, numbers_only=False):
    """Ids by their number under `name`, ties ascending, then (unless
    `numbers_only`) the ids with no number, ascending; only held ids."""
    attr = core.attrs.get(name)
    pairs = sorted((p for p in (attr.pairs if attr else ()) if p[1] in ids and p[1] in core.items),
                   key=lambda p: p[1])
    pairs.sort(key=lambda p: p[0], reverse=reverse)  # stable: ties keep ascending ids
    numbered = [s for _, s in pairs]
    if numbers_only:
        return numbered
    taken = set(numbered)
    return numbered + sorted(s for s in ids if s in core.items and s not in taken)


def value_counts(core, ids, name, is_nan=lambda key: False, dropna=True):
    """[(equality key, count)] of the values held under `name` within `ids`:
    most held first, ties by first holder. NaN values (`is_nan` of their
    key) are left out with `dropna`, else counted under the first one met."""
    attr = core.attrs.get(name)
    counted, nans = [], []
    for key, seqs in (attr.values.items() if attr else ()):
        within = seqs & ids
        if within:
            (nans if is_nan(key) else counted).append((key, len(within), min(within)))
    if nans and not dropna:
        first = min(nans, key=lambda c: c[2])
        counted.append((first[0], sum(c[1] for c in nans), first[2]))
    counted.sort(key=lambda c: (-c[1], c[2]))
    return [(key, count) for key, count, _ in counted]
