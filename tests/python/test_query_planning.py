"""The planner's choices never change an answer: each branch of the And
planner and of the nested step, reached with sizes that trigger it, checked
against a plain filter over the objects."""

import random

import pytest

from Quorvane import Index, Indexable, PyQueryExpr as Q


class Thing(Indexable):
    pass


class Origin(Indexable):
    pass


def things(n, seed=5):
    """`v` takes 10 numbers, `f` many distinct floats, `a` 2 values, `b` 3, `c` 10."""
    rng = random.Random(seed)
    return [Thing(v=rng.randrange(10), f=rng.random(), a=rng.randrange(2), b=rng.randrange(3), c=rng.randrange(10))
            for _ in range(n)]


def check(objects, index, expr, predicate):
    want = [o for o in objects if predicate(o)]
    assert index.reduced_query(expr).collect() == want
    return want


# (objects, expression, predicate): the range goes first and is confined to
# the next set; with few numbers and a large middle answer each number goes
# through the sets on its own, else the range is united first.
RANGE_CASES = {
    "pushed_through_each_set": (6000, Q.and_(Q.lt("v", 2), Q.eq("b", 0), Q.eq("a", 1)),
                                lambda o: o.v < 2 and o.b == 0 and o.a == 1),
    "pushed_through_a_membership": (6000, Q.and_(Q.le("v", 1), Q.in_("b", [0, 2]), Q.eq("a", 0), Q.eq("c", 3)),
                                    lambda o: o.v <= 1 and o.b in (0, 2) and o.a == 0 and o.c == 3),
    "united_first_few_middle_ids": (600, Q.and_(Q.lt("v", 2), Q.eq("b", 0), Q.eq("a", 1)),
                                    lambda o: o.v < 2 and o.b == 0 and o.a == 1),
    "united_first_one_set": (6000, Q.and_(Q.bt("v", 0, 1), Q.eq("b", 2)), lambda o: 0 <= o.v <= 1 and o.b == 2),
    "many_numbers_from_the_tree": (6000, Q.and_(Q.lt("f", 0.2), Q.eq("b", 0), Q.eq("a", 1)),
                                   lambda o: o.f < 0.2 and o.b == 0 and o.a == 1),
    "range_after_a_dense_set": (30000, Q.and_(Q.lt("v", 5), Q.eq("a", 0)), lambda o: o.v < 5 and o.a == 0),
    "range_after_a_sparse_set": (3000, Q.and_(Q.ge("v", 3), Q.eq("c", 4), Q.ne("a", 0)),
                                 lambda o: o.v >= 3 and o.c == 4 and o.a != 0),
}


@pytest.mark.parametrize("n, expr, predicate", RANGE_CASES.values(), ids=RANGE_CASES.keys())
def test_range_plans_answer_as_a_filter(n, expr, predicate):
    objects = things(n)
    index = Index()
    index.add_object_many(objects)
    assert check(objects, index, expr, predicate)
    # A view confines every plan to its own objects.
    view = index.reduced_query(Q.ne("c", 7))
    inside = [o for o in objects if o.c != 7]
    assert view.reduced_query(expr).collect() == [o for o in inside if predicate(o)]


# Among 30,000 objects, each value of `a` and `b` fills its block of ids
# densely and each of `c` or `v` lists its few: the few ids go through all
# the dense sets before the next block is read.
DENSE_CASES = {
    "few_ids_through_dense_sets": (Q.and_(Q.eq("a", 1), Q.eq("c", 4), Q.eq("b", 0)),
                                   lambda o: o.a == 1 and o.c == 4 and o.b == 0),
    # `a`, the largest set, comes ninth, after the sets that go together.
    "more_sets_than_go_through_at_once": (Q.and_(*[Q.eq("c", 9), Q.eq("v", 3), Q.eq("b", 2)] * 2, Q.eq("c", 9),
                                                 Q.eq("v", 3), Q.eq("a", 0)),
                                          lambda o: o.c == 9 and o.v == 3 and o.b == 2 and o.a == 0),
    "each_number_through_dense_sets": (Q.and_(Q.lt("v", 2), Q.eq("b", 0), Q.eq("a", 1)),
                                       lambda o: o.v < 2 and o.b == 0 and o.a == 1),
    "each_number_through_a_few_and_dense_sets": (Q.and_(Q.bt("v", 3, 5), Q.eq("a", 0), Q.eq("c", 2), Q.eq("b", 1)),
                                                 lambda o: 3 <= o.v <= 5 and o.a == 0 and o.c == 2 and o.b == 1),
}


@pytest.mark.parametrize("expr, predicate", DENSE_CASES.values(), ids=DENSE_CASES.keys())
def test_sets_intersected_at_once_answer_as_a_filter(expr, predicate):
    objects = things(30000)
    index = Index()
    index.add_object_many(objects)
    assert check(objects, index, expr, predicate)
    view = index.reduced_query(Q.ne("c", 7))
    assert view.reduced_query(expr).collect() == [o for o in objects if o.c != 7 and predicate(o)]


@pytest.mark.parametrize("expr, predicate", [
    (Q.and_(Q.le("w", 1), Q.eq("b", 0), Q.eq("a", 1)), lambda o: o.w <= 1 and o.b == 0 and o.a == 1),
    (Q.and_(Q.bt("w", 40, 42), Q.eq("b", 2), Q.eq("a", 0)), lambda o: 40 <= o.w <= 42 and o.b == 2 and o.a == 0),
])
def test_range_parts_far_smaller_than_the_next_set_are_each_confined_to_it(expr, predicate):
    # `w` takes 100 numbers: each of the range's numbers holds a few ids
    # against the thousands of `b`'s set, listed in one block, and is looked
    # up there on its own before the parts are united.
    rng = random.Random(11)
    objects = [Thing(w=rng.randrange(100), a=rng.randrange(2), b=rng.randrange(3)) for _ in range(10000)]
    index = Index()
    index.add_object_many(objects)
    assert check(objects, index, expr, predicate)


def test_a_changed_value_set_is_not_taken_for_its_number():
    # True beside 1 makes the value set of 1 larger than the tree's pairs of
    # 1 (True takes no part in ranges): that number comes from the tree.
    objects = things(6000)
    for o in objects[::7]:
        if o.v == 1:
            o.v = True
    index = Index()
    index.add_object_many(objects)
    check(objects, index, Q.and_(Q.lt("v", 2), Q.eq("b", 0), Q.eq("a", 1)),
          lambda o: o.v is not True and o.v < 2 and o.b == 0 and o.a == 1)


def test_answers_hold_while_an_attribute_goes_from_few_numbers_to_many():
    # Few numbers shared by many objects are kept apart from many distinct
    # ones: ranges and ordered answers are the same before, across and after
    # the change, for the index and a view held throughout.
    objects = things(3000)
    index = Index()
    index.add_object_many(objects)
    view = index.reduced_query(Q.ne("c", 7))
    rng = random.Random(3)

    def answers_match():
        for expr, predicate in ((Q.lt("v", 3.5), lambda o: o.v < 3.5), (Q.bt("v", 2, 6), lambda o: 2 <= o.v <= 6),
                                (Q.and_(Q.ge("v", 5), Q.eq("a", 1)), lambda o: o.v >= 5 and o.a == 1)):
            check(objects, index, expr, predicate)
            assert view.reduced_query(expr).collect() == [o for o in objects if o.c != 7 and predicate(o)]
        assert index.sorted_by("v", limit=50) == sorted(objects, key=lambda o: o.v)[:50]
        inside = [o for o in objects if o.c != 7]
        assert view.sorted_by("v", reverse=True, limit=20, offset=5) == sorted(inside, key=lambda o: -o.v)[5:25]
        assert (index.min("v"), view.max("v")) == (min(o.v for o in objects), max(o.v for o in inside))

    answers_match()
    for _ in range(4):
        for o in rng.sample(objects, 60):
            o.v = rng.randrange(1000) / 8
        answers_match()
    for o in objects:
        o.v = rng.randrange(10)
    answers_match()


def test_wide_ranges_over_a_few_dozen_numbers_follow_moves_that_make_and_empty_numbers():
    # Forty-odd numbers, some held by one object or two, so that moves keep
    # emptying numbers and bringing new ones in between the others: ranges
    # of every width, most of them taking many numbers whole, stay those of a
    # plain filter, for the index and a view held throughout.
    rng = random.Random(11)
    objects = [Thing(w=rng.randrange(40) if i >= 12 else 100 + i, a=rng.randrange(2)) for i in range(1500)]
    index = Index()
    index.add_object_many(objects)
    view = index.reduced_query(Q.eq("a", 1))
    bounds = [(lo, hi) for lo in (-1, 0, 3, 9, 17, 30) for hi in (2, 8, 20, 33, 39, 200) if lo <= hi]

    def answers_match():
        for lo, hi in bounds:
            want = [o for o in objects if lo <= o.w <= hi]
            assert index.reduced_query(Q.bt("w", lo, hi)).collect() == want, (lo, hi)
            assert view.reduced_query(Q.lt("w", hi)).collect() == [o for o in objects if o.a == 1 and o.w < hi]
            assert len(index.reduced_query(Q.and_(Q.gt("w", lo), Q.eq("a", 0)))) == sum(
                1 for o in objects if o.w > lo and o.a == 0)

    answers_match()
    for round_ in range(6):
        for o in rng.sample(objects, 150):
            # Numbers of their own (between the shared ones and past them)
            # come and go; the rest move among the shared numbers.
            o.w = rng.choice([rng.randrange(40), rng.randrange(40) + 0.5, 100 + rng.randrange(30)])
        answers_match()


def nested(n_outer, n_origins, seed=9):
    rng = random.Random(seed)
    origins = [Origin(country="AB"[i % 2] if i < 8 else rng.choice("ABCDEFG")) for i in range(n_origins)]
    # The first origins are held by a few objects each (small holder sets),
    # the rest by many.
    outer = [Thing(k=i % 4, origin=origins[i % 8]) if i < 24 else
             Thing(k=rng.randrange(100), origin=rng.choice(origins[8:])) for i in range(n_outer)]
    index = Index()
    index.add_object_many(outer)
    return outer, origins, index


def country(o):
    """Where the path origin.country leads from `o`, None when nowhere."""
    origin = getattr(o, "origin", None)
    return origin.country if isinstance(origin, Origin) else None


# With 8000 objects, about 1150 hold an origin in "A" (2300 in "B" or "C"):
# fewer candidates than holders are looked up one by one, up to twice as
# many confine each holder set, more (or none) unite the holders first.
NESTED_CASES = {
    "few_candidates": (Q.and_(Q.eq("origin.country", "A"), Q.eq("k", 3)),
                       lambda o: country(o) == "A" and o.k == 3),
    "few_candidates_not_equal": (Q.and_(Q.ne("origin.country", "A"), Q.eq("k", 3)),
                                 lambda o: country(o) != "A" and o.k == 3),
    "few_candidates_range": (Q.and_(Q.lt("k", 2), Q.in_("origin.country", ["B", "C"])),
                             lambda o: o.k < 2 and country(o) in ("B", "C")),
    "few_candidates_through_or": (Q.and_(Q.eq("k", 5), Q.or_(Q.eq("origin.country", "A"), Q.eq("origin.country", "B"))),
                                  lambda o: o.k == 5 and country(o) in ("A", "B")),
    "some_candidates": (Q.and_(Q.eq("origin.country", "A"), Q.lt("k", 20)),
                        lambda o: country(o) == "A" and o.k < 20),
    "many_candidates": (Q.and_(Q.eq("origin.country", "A"), Q.lt("k", 90)),
                        lambda o: country(o) == "A" and o.k < 90),
    "no_candidates_yet": (Q.eq("origin.country", "B"), lambda o: country(o) == "B"),
}


@pytest.mark.parametrize("expr, predicate", NESTED_CASES.values(), ids=NESTED_CASES.keys())
def test_nested_plans_answer_as_a_filter(expr, predicate):
    outer, _, index = nested(8000, 300)
    assert check(outer, index, expr, predicate)
    view = index.reduced_query(Q.ge("k", 1))
    assert view.reduced_query(expr).collect() == [o for o in outer if o.k >= 1 and predicate(o)]


# Changes to what the outer objects hold, each followed by every nested plan.
# Each returns the objects the index holds afterwards.
def move_between_origins(outer, origins, index, rng):
    for o in outer[::5]:
        o.origin = rng.choice(origins)  # the first eight are held by a few objects
    return outer


def drop_to_none(outer, origins, index, rng):
    for o in outer[1::7]:
        o.origin = None
    return outer


def drop_to_plain_value(outer, origins, index, rng):
    for o in outer[2::11]:
        o.origin = "plain"
    return outer


def give_own_origins(outer, origins, index, rng):
    for o in outer[4::50]:
        o.origin = Origin(country=rng.choice("AB"))  # held by this object alone
    return outer


def remove_objects(outer, origins, index, rng):
    gone = outer[3::6]
    index.remove_object_many(gone)
    gone_ids = {id(o) for o in gone}
    return [o for o in outer if id(o) not in gone_ids]


def reduce_then_move(outer, origins, index, rng):
    # Dotted paths and ranges still see every object after a reduce, and an
    # object narrowed away is found under an origin assigned later.
    index.reduce(k=7)
    for o in outer[::3]:
        o.origin = rng.choice(origins)
    return outer


def take_origins_back(outer, origins, index, rng):
    for o in outer:
        if country(o) is None:
            o.origin = rng.choice(origins)
    return outer


CHANGES = [move_between_origins, drop_to_none, drop_to_plain_value, give_own_origins, remove_objects,
           reduce_then_move, take_origins_back]


def test_nested_plans_follow_changes():
    # Candidates from ranges only: a reduce leaves ranges (and dotted paths)
    # seeing every object.
    cases = [NESTED_CASES[name] for name in
             ("few_candidates_range", "some_candidates", "many_candidates", "no_candidates_yet")]
    cases.append((Q.and_(Q.lt("k", 1), Q.ne("origin.country", "B")), lambda o: o.k < 1 and country(o) != "B"))
    rng = random.Random(3)
    outer, origins, index = nested(8000, 300)
    for change in CHANGES:
        outer = change(outer, origins, index, rng)
        for expr, predicate in cases:
            want = [o for o in outer if predicate(o)]
            assert index.reduced_query(expr).collect() == want, change.__name__
