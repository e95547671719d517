# Distribution files and the supported range of interpreters and NumPy releases.
#
#   make dist         sdist, then a wheel built from that sdist alone, into dist/
#   make test-wheel   installs the wheel into a fresh venv holding only NumPy and reads a file there
#   make test-matrix  the whole test suite against the oldest and newest NumPy on Python 3.13,
#                     and NumPy 1.26 on Python 3.12; each in its own venv, built from source

# Included near the top of the Makefile: keep its default goal from becoming one of these.
matrix_saved_default_goal := $(.DEFAULT_GOAL)

PYTHON312 ?= $(shell PYENV_VERSION=3.12 python3.12 -c 'import sys; print(sys.executable)' 2>/dev/null || command -v python3.12)
# The first NumPy release with wheels for Python 3.13.
NUMPY_OLDEST_FOR_313 := 2.1.0

.PHONY: dist test-wheel test-matrix clean-packaging

# Without --sdist/--wheel, build makes the sdist and then builds the wheel from
# the unpacked sdist, so a file missing from the sdist fails here.
dist: venv
	rm -rf dist
	$(PIP) install build
	$(VPY) -m build --outdir dist .

test-wheel: dist
	rm -rf .venv-wheel
	$(PYTHON) -m venv .venv-wheel
	.venv-wheel/bin/python -m pip --disable-pip-version-check -q install dist/*.whl
	cd dist && ../.venv-wheel/bin/python ../tests/check_dist.py *.tar.gz

# One venv per (interpreter, NumPy) pair; $(1) name, $(2) interpreter, $(3) NumPy requirement.
define matrix_entry
.PHONY: test-matrix-$(1)
test-matrix: test-matrix-$(1)
test-matrix-$(1):
	@test -n "$(2)" || { echo "no interpreter for $(1)"; exit 1; }
	rm -rf .venv-matrix-$(1)
	$(2) -m venv .venv-matrix-$(1)
	echo "$(3)" > .venv-matrix-$(1)/constraints.txt
	.venv-matrix-$(1)/bin/python tests/requirements.py test > .venv-matrix-$(1)/requirements-test.txt
	.venv-matrix-$(1)/bin/python -m pip --disable-pip-version-check -q install \
		-c .venv-matrix-$(1)/constraints.txt $$(BUILD_REQUIRES) "$(3)" -r .venv-matrix-$(1)/requirements-test.txt
	.venv-matrix-$(1)/bin/python -m pip --disable-pip-version-check -q install --no-build-isolation --no-deps \
		--config-settings=build-dir=build/matrix-$(1) .
	.venv-matrix-$(1)/bin/python -c 'import sys, numpy; print("$(1): Python", sys.version.split()[0], "NumPy", numpy.__version__)'
	.venv-matrix-$(1)/bin/python -P -m pytest -q -p no:cacheprovider tests
endef

$(eval $(call matrix_entry,py313-numpy-oldest,$(PYTHON),numpy==$(NUMPY_OLDEST_FOR_313)))
$(eval $(call matrix_entry,py313-numpy-newest,$(PYTHON),numpy))
$(eval $(call matrix_entry,py312-numpy-1.26,$(PYTHON312),numpy==1.26.*))

clean: clean-packaging
clean-packaging:
	rm -rf dist .venv-wheel .venv-matrix-*

.DEFAULT_GOAL := $(matrix_saved_default_goal)
