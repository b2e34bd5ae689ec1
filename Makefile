# make demo: build, install and run the demo.  make test: build, install and run the tests.
PYTHON ?= python3
PIP ?= $(PYTHON) -m pip

.PHONY: deps install demo test bench
deps:
	@bash scripts/ensure-system-deps.sh

install: deps
	$(PIP) install --quiet --disable-pip-version-check --root-user-action=ignore ".[test]"

demo: install
	$(PYTHON) examples/demo.py

test: install
	$(PYTHON) -m pytest tests

bench: install
	$(PIP) install --quiet --disable-pip-version-check --root-user-action=ignore ".[bench]"
	$(PYTHON) bench/run.py
