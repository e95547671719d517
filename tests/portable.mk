# The library on its portable POSIX platform layer (QEV_PLATFORM=posix: no
# call that Linux alone has, as macOS and the BSDs build it), built and tested
# here so that it cannot rot. Included by the top Makefile; paths are
# relative to the top of the tree.
#
#   make test-portable   the C++ tests in build/cpp-posix, then the Python suite
#                        against the module built the same way, in .venv-portable

.PHONY: test-portable

PORTABLE_VENV := .venv-portable
PORTABLE_PY := $(PORTABLE_VENV)/bin/python

$(PORTABLE_VENV)/.ready: pyproject.toml tests/requirements.py Makefile tests/portable.mk
	$(call make_venv,$(PORTABLE_VENV),$(PYTHON),test,)

##@ Other platforms
test-portable: cpp-googletest $(PORTABLE_VENV)/.ready ## the C++ tests and the Python suite on the portable POSIX layer
	$(CMAKE) -S . -B build/cpp-posix $(CPP_CMAKE_FLAGS) -DQEV_PLATFORM=posix
	$(CMAKE) --build build/cpp-posix -j$(CPP_JOBS)
	$(CTEST) --test-dir build/cpp-posix $(CPP_CTEST_FLAGS)
	$(PORTABLE_PY) -m pip $(PIP_FLAGS) install --no-build-isolation --no-deps --force-reinstall \
	  -Cbuild-dir=build/posix-{wheel_tag} -Ccmake.define.QEV_PLATFORM=posix .
	QEV_TEST_PLATFORM=posix $(PORTABLE_PY) -m pytest -p no:cacheprovider tests
