"""Import-and-query check of an installed Quorvane, run by check_install.sh
from a scratch directory. With QUORVANE_EXPECT_GRAFTED=1 (a repaired wheel)
it also checks that every non-system library the extension needs resolves
inside the wheel's own library directory, both by name and by what this
process has actually mapped."""

import importlib.metadata
import os
import pathlib
import subprocess
import sys

import Quorvane
from Quorvane import Index, Indexable, PyQueryExpr as Q

module = pathlib.Path(Quorvane.__file__)
assert module.is_relative_to(sys.prefix), f"{module} is not the installed copy under {sys.prefix}"
assert Quorvane.__version__ == importlib.metadata.version("quorvane"), Quorvane.__version__
stubs = module.parent / "Quorvane-stubs" / "__init__.pyi"
assert stubs.is_file(), f"the type stubs are missing from {module.parent}"


class Product(Indexable):
    pass


products = [Product(sku=f"P{i}", price=float(i), category="tools" if i % 2 else "garden") for i in range(100)]
index = Index()
index.add_object_many(products)
cheap_tools = index.reduced_query(Q.and_(Q.lt("price", 10), Q.eq("category", "tools")))
assert [p.sku for p in cheap_tools.collect()] == ["P1", "P3", "P5", "P7", "P9"]
products[3].price = 50.0
assert [p.sku for p in index.reduced_query(Q.lt("price", 10)).reduced(category="tools").collect()] == [
    "P1", "P5", "P7", "P9"]

if os.environ.get("QUORVANE_EXPECT_GRAFTED") == "1":
    libs = module.parent / "quorvane.libs"
    grafted = {p.name for p in libs.iterdir()} if libs.is_dir() else set()
    assert any(name.startswith("libabsl_") for name in grafted), f"no Abseil library grafted into {libs}"
    # The C library, the C++ runtime and their kin come from the system, as
    # the manylinux tag allows; everything else must be the wheel's own.
    system = ("libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "libpthread.so", "ld-linux")
    dynamic = subprocess.run(["readelf", "-d", str(module)], check=True, capture_output=True, text=True).stdout
    needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    outside = [name for name in needed if name not in grafted and not name.startswith(system)]
    assert not outside, f"needed libraries not in the wheel: {outside}"
    mapped = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split(maxsplit=5)[5].strip() if len(line.split(maxsplit=5)) == 6 else ""
            if "libabsl_" in path:
                mapped.add(pathlib.Path(path))
    assert mapped, "no Abseil library is loaded"
    strays = sorted(str(p) for p in mapped if p.parent != libs)
    assert not strays, f"Abseil loaded from outside the wheel: {strays}"
    print(f"smoke test passed: {len(mapped)} Abseil libraries loaded, all from {libs}")
else:
    print(f"smoke test passed: Quorvane {Quorvane.__version__} from {module.parent}")
