# make demo: build, install and run the demo.  make test: build, install and run the tests.
# make fuzz: build the libFuzzer targets and run each for FUZZ_SECONDS (default 60).
PYTHON ?= python3
PIP ?= $(PYTHON) -m pip
FUZZ_SECONDS ?= 60

.PHONY: deps install demo test bench fuzz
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

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh
