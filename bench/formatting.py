"""How figures are written and a goal is recorded, shared by the workloads'
goals and the report."""


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.3g} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds:.3g} s"


def fmt_ratio(value):
    if value is None:
        return "-"
    return f"{value:.3g}x"


def fmt_bytes(value):
    return "-" if value is None else f"{value:,.0f}"


def ratio_of(a, b):
    return None if a is None or b is None or b == 0 else a / b


def size_label(n):
    n = int(n)
    if n >= 1_000_000 and n % 1_000_000 == 0:
        return f"{n // 1_000_000}M"
    if n >= 1_000 and n % 1_000 == 0:
        return f"{n // 1_000}k"
    return str(n)


def goal(target, measured, met):
    """One row of the targets table: what is aimed at, the figure this run
    measured, and whether it is met (None when it could not be measured)."""
    return {"target": target, "measured": measured, "met": met}
