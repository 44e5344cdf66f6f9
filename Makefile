# The two commands of the README. Both do all set-up on a fresh machine.
PYTHON ?= python3

.PHONY: setup demo test bench sanitize

setup:
	./scripts/bootstrap.sh

demo: setup
	JAX_ENABLE_X64=1 $(PYTHON) examples/demo.py

test: setup
	JAX_ENABLE_X64=1 $(PYTHON) -m pytest -q tests

# The benchmarks also need the raw CHOLMOD/KLU reference module, so this
# target runs the set-up with it switched on.
bench:
	VELMORA_CMAKE_DEFINES=-Ccmake.define.VELMORA_BENCH=ON ./scripts/bootstrap.sh
	JAX_ENABLE_X64=1 $(PYTHON) benchmarks/run.py $(BENCH_ARGS)
