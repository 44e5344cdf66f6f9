# The two commands of the README. Both do all set-up on a fresh machine.
PYTHON ?= python3

.PHONY: setup demo test bench sanitize

setup:
	./scripts/bootstrap.sh

demo: setup
	JAX_ENABLE_X64=1 $(PYTHON) examples/demo.py

test: setup
	JAX_ENABLE_X64=1 $(PYTHON) -m pytest -q tests

# The set-up also builds the raw CHOLMOD/KLU reference module the benchmarks
# compare against.
bench: setup
	JAX_ENABLE_X64=1 $(PYTHON) benchmarks/run.py $(BENCH_ARGS)

# The test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (installed into build/asan-site); fails on any
# sanitizer report and on any leak of velmora's own memory. ARGS narrows the
# run, e.g. make sanitize ARGS=tests/test_fuzz.py
sanitize: setup
	PYTHON=$(PYTHON) ./scripts/sanitize.sh $(ARGS)
