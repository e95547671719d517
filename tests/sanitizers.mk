# The whole test suite against the extension built with AddressSanitizer and
# UBSan, in its own venv and build directory so the normal build stays as it is.
# Included by the top Makefile; paths are relative to the top of the tree.
#
# CPython itself is not instrumented, so the runtime is preloaded, with
# libstdc++ beside it: ASan must find the real __cxa_throw when it starts, and
# the interpreter does not link libstdc++. Its leak checker would report the
# interpreter's deliberate leaks at exit and stays off. pytest captures only
# Python-level output, so that a sanitizer report reaches the terminal before
# the process aborts.

.PHONY: test-asan

ASAN_VENV := .venv-asan
ASAN_PY := $(ASAN_VENV)/bin/python
ASAN_CXX ?= g++
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g

$(ASAN_VENV)/.ready: pyproject.toml tests/requirements.py Makefile tests/sanitizers.mk
	$(call make_venv,$(ASAN_VENV),$(PYTHON),test,)

##@ Sanitizers
test-asan: $(ASAN_VENV)/.ready ## the whole test suite against the extension built with ASan and UBSan
	CXX=$(ASAN_CXX) $(ASAN_PY) -m pip $(PIP_FLAGS) install --no-build-isolation --no-deps --force-reinstall \
	  -Cbuild-dir=build/asan-{wheel_tag} -Ccmake.build-type=RelWithDebInfo \
	  "-Ccmake.define.CMAKE_CXX_FLAGS=$(ASAN_FLAGS)" \
	  "-Ccmake.define.CMAKE_MODULE_LINKER_FLAGS=$(ASAN_FLAGS)" \
	  "-Ccmake.define.CMAKE_SHARED_LINKER_FLAGS=$(ASAN_FLAGS)" .
	LD_PRELOAD="$$($(ASAN_CXX) -print-file-name=libasan.so) $$($(ASAN_CXX) -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(ASAN_PY) -P -m pytest -p no:cacheprovider --capture=sys tests
