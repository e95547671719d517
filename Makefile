# Everything runs inside a virtual environment of CPython 3.13 (override with PYTHON=...).
PYTHON ?= $(shell PYENV_VERSION=3.13 python3.13 -c 'import sys; print(sys.executable)' 2>/dev/null || command -v python3.13)
VENV ?= .venv
VPY := $(VENV)/bin/python
PIP := $(VPY) -m pip --disable-pip-version-check -q
BUILD_REQUIRES := "scikit-build-core>=0.11" "pybind11>=3.0,<4"

.PHONY: venv install test demo clean

# Further targets (bench, fuzz, test-asan, test-matrix, ...) live beside their code.
include $(wildcard */*.mk)

venv: $(VENV)/.ready
$(VENV)/.ready: pyproject.toml Makefile
	@test -n "$(PYTHON)" || { echo "no python3.13 found: pass PYTHON=/path/to/python3.13"; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --upgrade pip
	$(VPY) tests/requirements.py test > $(VENV)/requirements-test.txt
	$(PIP) install $(BUILD_REQUIRES) -r $(VENV)/requirements-test.txt
	touch $@

# Builds from source each time (incrementally, in build/) and installs into the venv.
install: venv
	$(PIP) install --no-build-isolation --no-deps --force-reinstall .

# -P: the checkout's qevio/ lacks its compiled half and must not shadow the installed package.
test: install
	$(VPY) -P -m pytest tests

demo: install
	$(VPY) tests/requirements.py demo > $(VENV)/requirements-demo.txt
	$(PIP) install -r $(VENV)/requirements-demo.txt
	$(VPY) examples/demo.py

clean:
	rm -rf build $(VENV) examples/out
