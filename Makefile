# make demo: build, install and run the demo.  make test: build, install and run the tests.
# Both work in the project's virtual environment .venv, made on first use
# (PYTHON=/path/to/python uses that interpreter instead, as it is). They build
# the repaired wheel (make wheel) in a persistent build folder, so a second run
# without source changes compiles nothing, and install it with the test extras.
# make wheel: the abi3 manylinux wheel in dist/, libsodium and libcrypto inside.
# make sdist: the source archive in dist/.
# make test-sanitize: the tests again against an AddressSanitizer/UBSan build.
# make fuzz: build the libFuzzer targets and run each for FUZZ_SECONDS (default 60).
VENV := $(CURDIR)/.venv
PYTHON ?= $(VENV)/bin/python
PIP = $(PYTHON) -m pip --quiet --disable-pip-version-check
PIP_INSTALL = $(PIP) install --root-user-action=ignore
FUZZ_SECONDS ?= 60

.PHONY: deps venv wheel sdist install demo test test-sanitize bench fuzz
deps:
	@bash scripts/ensure-system-deps.sh

venv: deps
	@VENV=$(VENV) PYTHON=$(PYTHON) bash scripts/ensure-venv.sh

wheel: venv
	@PYTHON=$(PYTHON) bash scripts/build-wheel.sh

sdist: venv
	@mkdir -p build && $(PYTHON) -m build --sdist --no-isolation --outdir dist . >build/sdist.log 2>&1 \
	  || { cat build/sdist.log; exit 1; }
	@ls dist/tarnwell-*.tar.gz

# The same version is already installed after the first run: the wheel is
# reinstalled by itself, the test extras (and the audit's and the service's,
# which their tests need) only when missing.
install: wheel
	@wheel=$$(cat build/wheel-path) && $(PIP_INSTALL) "$$wheel[test,audit,serve]" \
	  && $(PIP_INSTALL) --no-deps --force-reinstall "$$wheel"

demo: install
	$(PYTHON) examples/demo.py

# The packaging tests take the wheel just built (tests/test_packaging.py).
test: install
	TARNWELL_WHEEL=$$(cat build/wheel-path) $(PYTHON) -m pytest tests

test-sanitize: install
	PYTHON=$(PYTHON) bash scripts/test-sanitize.sh

bench: install
	$(PIP_INSTALL) "$$(cat build/wheel-path)[bench]"
	$(PYTHON) bench/run.py

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh
