# Every target sets up what it needs on a fresh machine: Debian packages, the
# project venv (.venv, Python 3.12), the extension module and the native
# test binaries. Set-up steps leave stamps in .stamps/ so repeating them is quick.

SHELL := /bin/bash
PYTHON_VERSION := 3.12
VENV := .venv
PY := $(VENV)/bin/python
STAMPS := .stamps
NATIVE_BUILD := build/native
APT_PACKAGES := g++ cmake ninja-build pkg-config libabsl-dev libgtest-dev libbenchmark-dev
SOURCES := $(shell find src third_party -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h') CMakeLists.txt pyproject.toml
NATIVE_SOURCES := $(SOURCES) $(shell find tests/native bench/native -name '*.cpp' -o -name 'CMakeLists.txt' 2>/dev/null)

.PHONY: setup native test test-native test-python test-stubs demo bench bench-native clean
.PHONY: soak test-asan

setup: $(STAMPS)/module

$(STAMPS)/apt: Makefile
	@missing=$$(for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	@mkdir -p $(STAMPS) && touch $@

$(STAMPS)/venv: $(STAMPS)/apt pyproject.toml
	@test -x $(PY) || python$(PYTHON_VERSION) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q scikit-build-core cmake ninja pytest hypothesis 'pyright[nodejs]==1.1.414'
	@touch $@

$(STAMPS)/module: $(STAMPS)/venv $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation '.[test]'
	@touch $@

native: $(STAMPS)/native

$(STAMPS)/native: $(STAMPS)/apt $(NATIVE_SOURCES)
	/usr/bin/cmake -S . -B $(NATIVE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQUORVANE_PYTHON_MODULE=OFF -DQUORVANE_NATIVE_TESTS=ON -DQUORVANE_NATIVE_BENCH=ON >/dev/null
	/usr/bin/cmake --build $(NATIVE_BUILD)
	@touch $@

test-native: native
	/usr/bin/ctest --test-dir $(NATIVE_BUILD) --output-on-failure

test-python: setup
	$(PY) -m pytest tests/python -q

# Everything, the sanitizer run included (it adds about 8 minutes on 2 cores);
# test-native and test-python are the quick loops. The include check comes
# first: no source file may include a layer above its own (see the script).
test: setup native test-stubs
	$(PY) tests/check_layers.py
	/usr/bin/ctest --test-dir $(NATIVE_BUILD) --output-on-failure
	$(PY) -m pytest tests/python -q
	$(MAKE) --no-print-directory test-asan

# The type stubs ship in the wheel (reinstalled when they change); stubtest
# checks the tree's copy against the built module, in a scratch directory so
# that mypy's cache stays out of the tree. Then mypy --strict and pyright (its
# wheel carries the checker and, with the nodejs extra, a Node.js runtime: no
# download at run time) check a typed example against the installed stubs.
$(STAMPS)/module: src/Quorvane-stubs/__init__.pyi

$(STAMPS)/mypy: $(STAMPS)/venv
	$(PY) -m pip install -q mypy
	@touch $@

test-stubs: setup $(STAMPS)/mypy
	@scratch=$$(mktemp -d) && cp src/Quorvane-stubs/__init__.pyi $$scratch/Quorvane.pyi && \
	  (cd $$scratch && MYPYPATH=. $(CURDIR)/$(PY) -m mypy.stubtest Quorvane \
	    --allowlist $(CURDIR)/src/Quorvane-stubs/stubtest-allowlist.txt); \
	  status=$$?; rm -rf $$scratch; exit $$status
	$(PY) -m mypy --strict --cache-dir=/dev/null tests/typing/typed_example.py
	$(VENV)/bin/pyright -p tests/typing/pyrightconfig.json --pythonpath $(CURDIR)/$(PY) tests/typing/typed_example.py

# The state machine and the thread stress test with many more examples and a
# longer run (QUORVANE_SOAK=1 selects their soak settings): tens of minutes.
soak: setup
	QUORVANE_SOAK=1 $(PY) -m pytest tests/python/test_model_based.py tests/python/test_stress.py -q

# The whole Python suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (about 5 minutes to build, 3 to run): the runtimes
# are preloaded into the venv's interpreter, Python allocates through malloc so
# that the sanitizer sees its objects, and any report fails the run (pytest
# captures at the Python level only, so reports reach the terminal). Leaks of
# the interpreter itself are suppressed in tests/sanitize/lsan.supp. The
# benchmark-harness check is left out: its child processes load third-party
# packages whose own leaks are not ours.
ASAN_BUILD := build/asan
ASAN_ENV = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(ASAN_BUILD) \
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:check_initialization_order=1:strict_string_checks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-asan: $(STAMPS)/venv
	/usr/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=ON \
	  -DQUORVANE_PYTHON_MODULE=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	/usr/bin/cmake --build $(ASAN_BUILD)
	$(ASAN_ENV) $(PY) -c "import Quorvane; assert Quorvane.__file__.startswith('$(CURDIR)/$(ASAN_BUILD)/'), Quorvane.__file__"
	$(ASAN_ENV) $(PY) -m pytest tests/python -q -p no:cacheprovider --capture=sys \
	  --ignore=tests/python/test_bench_harness.py

bench-native: native
	$(NATIVE_BUILD)/bench/native/tree_bench --benchmark_min_time=0.2

# The peers the harness measures Quorvane against, in the project venv
# (pyarrow: pandas keeps its strings in Arrow arrays when it is installed).
$(STAMPS)/bench-peers: $(STAMPS)/venv bench/build-constraints.txt
	$(PY) -m pip install -q --build-constraint bench/build-constraints.txt ducks pandas pyarrow matplotlib
	@touch $@

# Every workload side by side, 11 to 15 minutes on 2 cores; writes
# bench/results.md, bench/results.json and bench/query_scaling.png.
bench: setup native $(STAMPS)/bench-peers
	$(PY) bench/harness.py --out-dir bench --floor-bin $(NATIVE_BUILD)/bench/native/floor

clean:
	rm -rf build $(STAMPS)

demo: setup
	$(PY) examples/quickstart.py
