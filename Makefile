# The two commands of the README. Both do all set-up on a fresh machine:
# scripts/bootstrap.sh makes the project environment .venv from the base
# interpreter PYTHON (any CPython >= 3.11, Debian's own included) and every
# command below runs inside it.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
export VELMORA_VENV := $(VENV)

.PHONY: setup demo test bench docs sanitize tsan wheel wheel-check

setup:
	PYTHON=$(PYTHON) ./scripts/bootstrap.sh

# mpirun on this machine only: loopback and shared memory, as root too, more
# processes than cores allowed, idle processes yielding the CPU.
MPIRUN := OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
  OMPI_MCA_mpi_yield_when_idle=1 OMPI_MCA_btl_tcp_if_include=lo OMPI_MCA_oob_tcp_if_include=lo \
  mpirun --oversubscribe

# With the extra velmora[distributed] installed, the demo also solves one
# Poisson problem on two processes.
demo: setup
	JAX_ENABLE_X64=1 $(PY) examples/demo.py
	@if $(PY) -c 'import velmora._distributed, mpi4py' 2>/dev/null; then \
	  echo "velmora.distributed on 2 processes:"; \
	  JAX_ENABLE_X64=1 $(MPIRUN) -n 2 $(PY) examples/distributed_poisson.py; \
	fi

test: setup
	JAX_ENABLE_X64=1 $(PY) -m pytest -q tests

# The set-up also builds the raw CHOLMOD/KLU reference module the benchmarks
# compare against.
bench: setup
	JAX_ENABLE_X64=1 $(PY) benchmarks/run.py $(BENCH_ARGS)

# The documentation site in site/, from docs/ and the installed package's
# docstrings (mkdocs.yml). Strict: a broken link or reference, a public
# object without a docstring or an example of a page that fails stops the
# build. The docs tools come from requirements-docs.txt, into .venv.
docs: setup
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-docs.txt
	NO_MKDOCS_2_WARNING=1 $(PY) -m mkdocs build --strict

# The test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (installed into build/asan-site); fails on any
# sanitizer report and on any leak of velmora's own memory. ARGS narrows the
# run, e.g. make sanitize ARGS=tests/test_fuzz.py
sanitize: setup
	PYTHON=$(PY) ./scripts/sanitize.sh $(ARGS)

# The concurrency tests against a ThreadSanitizer build (build/tsan-site);
# fails on any data race or lock-order report in velmora's code. ARGS
# narrows the run, as for sanitize.
tsan: setup
	PYTHON=$(PY) ./scripts/tsan.sh $(ARGS)

# A binary wheel in dist/ with CHOLMOD, KLU, their SuiteSparse libraries and
# OpenBLAS inside (auditwheel); wheel-check installs it into a fresh
# environment (build/wheel-venv) and runs the test suite against it (ARGS
# narrows the run, as for sanitize).
wheel: setup
	PYTHON=$(PY) ./scripts/wheel.sh

wheel-check: wheel
	PYTHON=$(PY) ./scripts/wheel_check.sh $(ARGS)
