# Distribution files and the supported range of interpreters and NumPy releases.
#
#   make dist         sdist, then a wheel built from that sdist alone, into dist/
#   make test-wheel   installs the wheel into a fresh venv holding only NumPy and reads a file there
#   make test-matrix  the whole test suite against the oldest and newest NumPy on Python 3.13,
#                     and NumPy 1.26 on Python 3.12; each in its own venv, built from source

PYTHON312 ?= $(shell PYENV_VERSION=3.12 python3.12 -c 'import sys; print(sys.executable)' 2>/dev/null || command -v python3.12)
# The first NumPy release with wheels for Python 3.13.
NUMPY_OLDEST_FOR_313 := 2.1.0

.PHONY: dist test-wheel test-matrix

##@ Packaging

# Without --sdist/--wheel, build makes the sdist and then builds the wheel from
# the unpacked sdist, so a file missing from the sdist fails here.
dist: venv ## an sdist, then a wheel built from that sdist alone, into dist/
	rm -rf dist
	$(PIP) install build
	$(VPY) -m build --outdir dist .

test-wheel: dist ## installs the wheel into a venv holding only NumPy, reads a file there, checks the sdist
	rm -rf .venv-wheel
	$(PYTHON) -m venv .venv-wheel
	.venv-wheel/bin/python -m pip --disable-pip-version-check -q install dist/*.whl
	cd dist && ../.venv-wheel/bin/python ../tests/check_dist.py *.tar.gz

test-matrix: ## the whole test suite on Python 3.13 with the oldest and newest NumPy, and on 3.12 with NumPy 1.26

# One venv per (interpreter, NumPy) pair, made afresh each time; $(1) name,
# $(2) interpreter, $(3) the NumPy release it pins.
define matrix_entry
.PHONY: test-matrix-$(1)
test-matrix: test-matrix-$(1)
test-matrix-$(1):
	$$(call make_venv,.venv-matrix-$(1),$(2),test,$(3))
	.venv-matrix-$(1)/bin/python -m pip $$(PIP_FLAGS) install --no-build-isolation --no-deps \
		--config-settings=build-dir=build/matrix-$(1) .
	.venv-matrix-$(1)/bin/python -c 'import sys, numpy; print("$(1): Python", sys.version.split()[0], "NumPy", numpy.__version__)'
	.venv-matrix-$(1)/bin/python -m pytest -q -p no:cacheprovider tests
endef

$(eval $(call matrix_entry,py313-numpy-oldest,$(PYTHON),numpy==$(NUMPY_OLDEST_FOR_313)))
$(eval $(call matrix_entry,py313-numpy-newest,$(PYTHON),numpy))
$(eval $(call matrix_entry,py312-numpy-1.26,$(PYTHON312),numpy==1.26.*))
