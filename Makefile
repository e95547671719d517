# Everything runs inside virtual environments of CPython 3.13 (override with PYTHON=...).
# `make` alone lists the targets; each further group of them lives in a .mk
# file beside its code, included below.
PYTHON ?= $(shell PYENV_VERSION=3.13 python3.13 -c 'import sys; print(sys.executable)' 2>/dev/null || command -v python3.13)
VENV ?= .venv
VPY := $(VENV)/bin/python
PIP_FLAGS := --disable-pip-version-check -q
PIP := $(VPY) -m pip $(PIP_FLAGS)
BUILD_REQUIRES := "scikit-build-core>=0.11" "pybind11>=3.0,<4"

.DEFAULT_GOAL := help
.PHONY: help venv install test test-stress demo clean

##@ Setting up and testing
help: ## lists these targets
	@awk 'FNR == 1 { file = FILENAME } \
	  /^##@ / { printf "\n%s (%s):\n", substr($$0, 5), file } \
	  /^[A-Za-z0-9_.-]+:.*## / { split($$0, part, ":.*## "); printf "  make %-15s %s\n", part[1], part[2] }' \
	  $(MAKEFILE_LIST)
	@echo; echo "PYTHON=/path/to/python3.13 picks the interpreter (default: pyenv's 3.13, or python3.13 on PATH)."

# $(call make_venv,DIR,INTERPRETER,GROUPS,PIN) makes a fresh venv in DIR with
# what building the module needs, the runtime dependencies and the optional
# groups GROUPS of pyproject.toml. A PIN such as numpy==1.26.* holds for these
# and for whatever is installed into the venv later.
define make_venv
@test -n "$(2)" || { echo "no interpreter for $(1): pass PYTHON=/path/to/python3.13 (or PYTHON312=...)"; exit 1; }
$(call check_python,$(2))
rm -rf $(1)
$(2) -m venv $(1)
$(1)/bin/python -m pip $(PIP_FLAGS) install --upgrade pip
echo '$(4)' > $(1)/constraints.txt
$(call venv_install,$(1),$(3),$(BUILD_REQUIRES))
touch $(1)/.ready
endef

# The oldest Python the package installs on, as pyproject.toml says it.
MIN_PYTHON := $(shell sed -n 's/^requires-python = ">=\([0-9.]*\)"/\1/p' pyproject.toml)

# $(call check_python,INTERPRETER) stops at once, before anything is made or
# installed, when INTERPRETER cannot run or is older than MIN_PYTHON.
define check_python
@$(1) -c 'import sys; sys.exit(sys.version_info < tuple(map(int, "$(MIN_PYTHON)".split("."))))' 2>/dev/null || { \
  echo "$(1) is $$($(1) --version 2>/dev/null || echo not a Python that runs); libqev needs Python $(MIN_PYTHON) or newer:" \
       "pass PYTHON=/path/to/python3.13 (or PYTHON=python3.12)"; exit 1; }
endef

# $(call venv_install,DIR,GROUPS,MORE): the runtime dependencies, the optional
# groups GROUPS of pyproject.toml and the requirements MORE, into the venv in DIR.
define venv_install
$(1)/bin/python tests/requirements.py $(2) > $(1)/requirements.txt
$(1)/bin/python -m pip $(PIP_FLAGS) install -c $(1)/constraints.txt $(3) -r $(1)/requirements.txt
endef

# Builds from source each time (incrementally, in build/) into the venv.
INSTALL_MODULE = $(PIP) install --no-build-isolation --no-deps --force-reinstall .

venv: $(VENV)/.ready ## makes .venv: build requirements and NumPy only
$(VENV)/.ready: pyproject.toml tests/requirements.py Makefile
	$(call make_venv,$(VENV),$(PYTHON),,)

# The demo's and the tests' own requirements come on top, each when first needed.
$(VENV)/.ready-%: $(VENV)/.ready
	$(call venv_install,$(VENV),$*)
	touch $@

install: venv ## builds the module and installs it into .venv
	$(INSTALL_MODULE)

demo: $(VENV)/.ready-demo ## builds, installs, encodes a sample photograph and reads it back
	$(INSTALL_MODULE)
	$(VPY) examples/demo.py

test: $(VENV)/.ready-test lint test-tools ## checks the style, builds, installs and runs the Python tests but the stress tests
	$(INSTALL_MODULE)
	$(VPY) -m pytest tests -m "not stress"

test-stress: $(VENV)/.ready-test test-tools ## builds, installs and runs the stress tests: exits with threads in flight, killed writers, racing threads
	$(INSTALL_MODULE)
	$(VPY) -m pytest tests -m stress

# bindfs mounts a folder through FUSE, which refuses unnamed files as NFS and
# SMB mounts do, for the tests of what a killed writer leaves there; they
# skip without it, without /dev/fuse or without root.
.PHONY: test-tools
test-tools:
	@command -v bindfs >/dev/null || [ "$$(id -u)" != 0 ] || { echo "installing bindfs from Debian"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 bindfs; } \
	  || echo "bindfs could not be installed: the tests that need a FUSE folder skip"

clean: ## removes the builds, every venv, dist/ and the demo's output
	rm -rf build dist $(VENV) .venv-* examples/out

##@ Style
# ruff, clang-format and mypy (with NumPy) at the versions of the lint group of pyproject.toml,
# in a venv of their own; `make test` runs `make lint` first.
LINT_VENV := .venv-lint
CXX_SOURCES = $(shell find include lib module tests/cpp fuzz benchmarks examples/cpp examples/c -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' | sort)
.PHONY: lint format

# $(call group_venv,DIR,GROUP): a fresh venv in DIR holding the dependency
# group GROUP of pyproject.toml and nothing else, for a tool pinned there.
define group_venv
@test -n "$(PYTHON)" || { echo "no interpreter for $(1): pass PYTHON=/path/to/python3.13"; exit 1; }
rm -rf $(1)
$(PYTHON) -m venv $(1)
$(1)/bin/python -m pip $(PIP_FLAGS) install --upgrade pip
$(1)/bin/python -m pip $(PIP_FLAGS) install --group $(2)
touch $(1)/.ready
endef

$(LINT_VENV)/.ready: pyproject.toml Makefile
	$(call group_venv,$(LINT_VENV),lint)

lint: $(LINT_VENV)/.ready ## checks the style without changing a file: ruff check, ruff format --check, clang-format, mypy --strict
	@status=0; \
	$(LINT_VENV)/bin/ruff check . || status=1; \
	$(LINT_VENV)/bin/ruff format --check . || status=1; \
	$(LINT_VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES) || status=1; \
	$(LINT_VENV)/bin/mypy --strict --cache-dir build/mypy src/qevio || status=1; \
	exit $$status

format: $(LINT_VENV)/.ready ## applies the style: ruff check --fix, ruff format, clang-format -i
	$(LINT_VENV)/bin/ruff check --fix .
	$(LINT_VENV)/bin/ruff format .
	$(LINT_VENV)/bin/clang-format -i $(CXX_SOURCES)

include $(sort $(wildcard */*.mk)) tests/cpp/cpp.mk
