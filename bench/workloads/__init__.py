"""One module per workload of the benchmark harness (bench/harness.py), each
with the goals its figures are judged against beside the code that measures
them. bench/ is on the import path (the harness runs from there), so the
modules import `measure`, `peers` and `formatting` as top-level names."""
