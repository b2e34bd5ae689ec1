# make demo: build, install and run the demo.  make test: build, install and run the tests.
# make test-sanitize: the tests again against an AddressSanitizer/UBSan build.
# make fuzz: build the libFuzzer targets and run each for FUZZ_SECONDS (default 60).
PYTHON ?= python3
PIP ?= $(PYTHON) -m pip
FUZZ_SECONDS ?= 60

.PHONY: deps install demo test test-sanitize bench fuzz
deps:
	@bash scripts/ensure-system-deps.sh

install: deps
	$(PIP) install --quiet --disable-pip-version-check --root-user-action=ignore ".[test]"

demo: install
	$(PYTHON) examples/demo.py

test: install
	$(PYTHON) -m pytest tests

test-sanitize: install
	PYTHON=$(PYTHON) bash scripts/test-sanitize.sh

bench: install
	$(PIP) install --quiet --disable-pip-version-check --root-user-action=ignore ".[bench]"
	$(PYTHON) bench/run.py

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh
