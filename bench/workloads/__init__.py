"""One module per workload of the benchmark harness (bench/harness.py). bench/
is on the import path (the harness runs from there), so the modules import
`measure`, `peers` and `report` as top-level names."""
