"""Live updates and reads: attribute assignment and reads on indexed and plain
objects, the collection protocol (sizing a view, membership), and ducks Dex's
remove-assign-add."""

import random

import measure
import peers
from formatting import fmt_ratio, fmt_time, goal, ratio_of

# The rows the goals judge, each against the plain object's row of its kind.
ONE_INDEX = "Quorvane, held by one index: o.size = v"
TWO_INDEXES = "Quorvane, held by two indexes: o.size = v"
ONE_INDEX_STR = "Quorvane, held by one index: o.type = v (a str)"
READ = "Quorvane: o.size (read)"
HOT_ONE_INDEX = "same Quorvane object each time, one index: o.size = v"
HOT_READ = "same Quorvane object each time: o.size (read)"

# Goals: each row's time per operation at most this many times its plain row's.
ASSIGN_WITHIN = 10
STR_ASSIGN_WITHIN = 5
READ_WITHIN = 2


def goals(results):
    update = results.get("update", {})

    def versus(label):
        row = update.get(label)
        if not row or row["compared_with"] not in update:
            return None, None, None
        base = update[row["compared_with"]]["per_op_s"]
        return row["per_op_s"], base, ratio_of(row["per_op_s"], base)

    out = []
    _, _, hot_set_ratio = versus(HOT_ONE_INDEX)
    for label, target in ((ONE_INDEX, "held by one index"), (TWO_INDEXES, "held by two indexes")):
        mine, base, ratio = versus(label)
        measured = "not measured" if ratio is None else f"{fmt_ratio(ratio)} ({fmt_time(mine)} vs {fmt_time(base)})"
        if ratio is not None and hot_set_ratio is not None and "one index" in label:
            measured += f"; the same object over and over: {fmt_ratio(hot_set_ratio)}"
        out.append(goal(f"indexed attribute assignment within {ASSIGN_WITHIN}x of a plain object's ({target})",
                        measured, None if ratio is None else ratio <= ASSIGN_WITHIN))
    mine, base, ratio = versus(ONE_INDEX_STR)
    out.append(goal(
        f"indexed str assignment within {STR_ASSIGN_WITHIN}x of a plain object's (held by one index)",
        "not measured" if ratio is None else f"{fmt_ratio(ratio)} ({fmt_time(mine)} vs {fmt_time(base)})",
        None if ratio is None else ratio <= STR_ASSIGN_WITHIN))
    mine, base, ratio = versus(READ)
    _, _, hot_read_ratio = versus(HOT_READ)
    measured = "not measured" if ratio is None else f"{fmt_ratio(ratio)} ({fmt_time(mine)} vs {fmt_time(base)})"
    if ratio is not None and hot_read_ratio is not None:
        measured += f"; the same object over and over: {fmt_ratio(hot_read_ratio)}"
    out.append(goal(f"attribute read within {READ_WITHIN}x of a plain object's", measured,
                    None if ratio is None else ratio <= READ_WITHIN))
    return out


# --------------------------------------------------------------------------


def update_workload(built, sample_size, dex_sample_size, repeats):
    from Quorvane import Index

    quorvane = built.alts[peers.Quorvane.name]
    things, plain, sizes, types = quorvane.objects, built.plain, built.data.sizes, built.data.types
    n = len(things)
    size = max(1, min(sample_size, n // 3))
    rng = random.Random(11)
    positions = rng.sample(range(n), 2 * size)
    one, two = positions[:size], positions[size:]
    new = lambda where: [sizes[i] % 100 + 1 for i in where]  # noqa: E731 - always a different value
    old = lambda where: [sizes[i] for i in where]  # noqa: E731

    # Objects in `two` are also held by a second index.
    second = Index()
    second.add_object_many([things[i] for i in two])

    def assign(objects, where):
        objs, forth, back = [objects[i] for i in where], new(where), old(where)

        def run():
            for o, v in zip(objs, forth):
                o.size = v
            for o, v in zip(objs, back):
                o.size = v
        return run, 2 * len(objs)

    next_type = {t: peers.TYPES[(k + 1) % len(peers.TYPES)] for k, t in enumerate(peers.TYPES)}

    def assign_type(objects, where):
        """A str attribute, to the next of the five types and back. The name
        is written out in the loop, as in assign(): setattr() would time a
        call beside the store."""
        objs, forth, back = [objects[i] for i in where], [next_type[types[i]] for i in where], [types[i] for i in where]

        def run():
            for o, v in zip(objs, forth):
                o.type = v
            for o, v in zip(objs, back):
                o.type = v
        return run, 2 * len(objs)

    def empty_loop(objects, where):
        # Iterating touches each object (its reference count), so this is
        # also the cost of reaching objects scattered over the heap.
        objs, forth, back = [objects[i] for i in where], new(where), old(where)

        def run():
            for o, v in zip(objs, forth):
                pass
            for o, v in zip(objs, back):
                pass
        return run, 2 * len(objs)

    def read(objects, where):
        objs = [objects[i] for i in where]

        def run():
            for o in objs:
                o.size
            for o in objs:
                o.size
        return run, 2 * len(objs)

    def assign_hot(obj, count):
        """The same object over and over (everything it touches stays in
        cache), to two values in turn and then back to its own."""
        own = obj.size
        values = [own % 100 + 1, (own + 1) % 100 + 1] * (count // 2) + [own]

        def run():
            for v in values:
                obj.size = v
        return run, len(values)

    def read_hot(obj, count):
        turns = [None] * count

        def run():
            for _ in turns:
                obj.size
        return run, count

    # name: (call, operations per call, the row it is compared with)
    cold_set, cold_read = "plain object: o.size = v", "plain object: o.size (read)"
    cold_str = "plain object: o.type = v (a str)"
    hot_set, hot_read = "same plain object each time: o.size = v", "same plain object each time: o.size (read)"
    calls = {
        "loop overhead (zip, no assignment)": (*empty_loop(plain, one), cold_set),
        cold_set: (*assign(plain, one), cold_set),
        ONE_INDEX: (*assign(things, one), cold_set),
        TWO_INDEXES: (*assign(things, two), cold_set),
        cold_str: (*assign_type(plain, one), cold_str),
        ONE_INDEX_STR: (*assign_type(things, one), cold_str),
        cold_read: (*read(plain, one), cold_read),
        READ: (*read(things, one), cold_read),
        hot_set: (*assign_hot(plain[one[0]], size), hot_set),
        HOT_ONE_INDEX: (*assign_hot(things[one[0]], size), hot_set),
        hot_read: (*read_hot(plain[one[0]], size), hot_read),
        HOT_READ: (*read_hot(things[one[0]], size), hot_read),
    }
    # The collection protocol: sizing a view (a fifth of the objects) without
    # listing it, and asking an index for one object against a Python set of
    # the same objects.
    view, held = quorvane.index.reduced(color=peers.COLOR), set(things)
    members = [things[i] for i in one]

    def view_size(count):
        def run():
            for _ in range(count):
                len(view)
        return run, count

    def view_size_listed(count):
        def run():
            for _ in range(count):
                len(view.collect())
        return run, count

    def contains(container):
        def run():
            for o in members:
                o in container  # noqa: B015 - the membership test is what is timed
            for o in members:
                o in container  # noqa: B015
        return run, 2 * len(members)

    listed, sized, in_set = "Quorvane: len(view.collect())", "Quorvane: len(view)", "Python set: o in s"
    calls[listed] = (*view_size_listed(20), listed)
    calls[sized] = (*view_size(20), listed)
    calls[in_set] = (*contains(held), in_set)
    calls["Quorvane: o in idx"] = (*contains(quorvane.index), in_set)
    dex = built.alts.get(peers.DucksDex.name)
    if dex is not None:
        where = one[:max(1, min(dex_sample_size, size))]
        objs, forth, back = [plain[i] for i in where], new(where), old(where)
        container = dex.dex

        def dex_update():
            for o, v in zip(objs, forth):
                container.remove(o)
                o.size = v
                container.add(o)
            for o, v in zip(objs, back):
                container.remove(o)
                o.size = v
                container.add(o)
        calls["ducks Dex: remove, o.size = v, add"] = (dex_update, 2 * len(objs), cold_set)
    medians = measure.round_robin({k: fn for k, (fn, _, _) in calls.items()}, repeats, 0.0)
    second = None
    built.check()  # every value is back where it was
    return {k: {"per_op_s": medians[k] / count, "ops": count, "compared_with": base}
            for k, (_, count, base) in calls.items()}
