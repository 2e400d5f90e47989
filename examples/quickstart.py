"""A tour of Quorvane on a generated catalogue of products.

Builds an index over a few hundred thousand products (each with a nested
supplier), then asks keyword, range, compound and dotted-path questions,
narrows a view and rebases it, and shows results following assignments.
Run it with `make demo`.
"""

import random
import sys
import time

from Quorvane import Index, Indexable, PyQueryExpr as Q

PRODUCTS = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000


class Supplier(Indexable):
    pass


class Product(Indexable):
    pass


def step(title):
    """Prints a titled step with the time it took."""
    class Timer:
        def __enter__(self):
            self.start = time.perf_counter()
            return self

        def __exit__(self, *exc):
            ms = (time.perf_counter() - self.start) * 1000
            print(f"  {title:<58} {ms:9.2f} ms")

    return Timer()


def main():
    rng = random.Random(2026)
    countries = ["NO", "IT", "PE", "JP", "KE"]
    categories = ["tools", "garden", "kitchen", "toys", "books", "audio"]
    print(f"Quorvane tour over {PRODUCTS:,} products\n")

    with step("create 500 suppliers and the products"):
        suppliers = [Supplier(name=f"supplier-{i}", country=rng.choice(countries), rating=rng.randint(1, 5))
                     for i in range(500)]
        products = [
            Product(sku=f"P{i:07d}", category=rng.choice(categories), price=round(rng.uniform(1, 500), 2),
                    stock=rng.randint(0, 1000), supplier=rng.choice(suppliers), discontinued=rng.random() < 0.05)
            for i in range(PRODUCTS)
        ]

    index = Index()
    with step("index every product (add_object_many)"):
        index.add_object_many(products)

    with step("keyword filter: category='toys', discontinued=False"):
        toys = index.get_by_attribute(category="toys", discontinued=False)
    print(f"    -> {len(toys):,} toys on sale")

    with step("keyword filter with alternatives: category in (tools, garden)"):
        outdoor = index.get_by_attribute(category=["tools", "garden"])
    print(f"    -> {len(outdoor):,} tools or garden products")

    with step("range: 10 <= price <= 12"):
        cheap = index.reduced_query(Q.bt("price", 10, 12)).collect()
    print(f"    -> {len(cheap):,} products between 10 and 12")

    query = Q.and_(Q.eq("category", "kitchen"), Q.lt("price", 20), Q.gt("stock", 900), Q.not_(Q.eq("discontinued", True)))
    with step("compound: kitchen, price < 20, stock > 900, not discontinued"):
        bargains = index.reduced_query(query).collect()
    print(f"    -> {len(bargains):,} kitchen bargains, e.g. {[p.sku for p in bargains[:3]]}")

    with step("dotted path: supplier.country == 'JP' and supplier.rating >= 4"):
        japanese = index.reduced_query(Q.and_(Q.eq("supplier.country", "JP"), Q.ge("supplier.rating", 4))).collect()
    print(f"    -> {len(japanese):,} products from well-rated Japanese suppliers")

    with step("list comprehension doing the same compound question"):
        by_hand = [p for p in products if p.category == "kitchen" and p.price < 20 and p.stock > 900
                   and not p.discontinued]
    assert by_hand == bargains

    with step("view: audio products, narrowed again to in-stock ones"):
        audio = index.reduced(category="audio")
        in_stock = audio.reduced_query(Q.gt("stock", 0))
        listed = in_stock.collect()
    print(f"    -> {len(audio.collect()):,} audio products, {len(listed):,} in stock")

    with step("rebase the in-stock audio view into its own index"):
        audio_index = in_stock.rebase()
    print(f"    -> rebased index holds {len(audio_index.collect()):,} products")

    target = bargains[0] if bargains else products[0]
    print(f"\n  live updates on {target.sku} (price {target.price}, stock {target.stock})")
    with step("assign price = 250.0 and stock = 0"):
        target.price = 250.0
        target.stock = 0
    still = target in index.reduced_query(query).collect()
    expensive = target in index.reduced_query(Q.bt("price", 249.5, 250.5)).collect()
    print(f"    -> still a kitchen bargain: {still}; found among 249.5..250.5: {expensive}")
    if target in listed:
        print(f"    -> the rebased audio index sees the new stock: "
              f"{target in audio_index.get_by_attribute(stock=0)}")

    with step("reduce the main index to category='books' (equality only)"):
        index.reduce(category="books")
    print(f"    -> keyword filters now see {len(index.get_by_attribute(discontinued=False)):,} products; "
          f"collect still lists {len(index.collect()):,}")


if __name__ == "__main__":
    main()
