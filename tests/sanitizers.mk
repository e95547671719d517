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
	  $(ASAN_PY) -m pytest -p no:cacheprovider --capture=sys tests

# The C++ tests (GoogleTest, as make test-cpp builds them) under ThreadSanitizer,
# and under ASan with UBSan, each a CMake build of its own: the decoder's own
# threads are C++ threads, which the sanitizers see whole only in a program
# that is instrumented throughout.
.PHONY: test-tsan test-cpp-asan
SANITIZED_CPP_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEV_PYTHON=OFF -DQEV_INSTALL=OFF -DQEV_WERROR=ON

# Children that the tests fork replace files, which starts the closer's thread
# in them as it would in any forked worker; ThreadSanitizer refuses threads
# after a fork of a threaded process unless told (die_after_fork=0).
test-tsan: cpp-googletest ## the C++ tests, threaded decoding above all, under ThreadSanitizer
	$(CMAKE) -S . -B build/tsan $(SANITIZED_CPP_FLAGS) "-DCMAKE_CXX_FLAGS=-fsanitize=thread -g"
	$(CMAKE) --build build/tsan -j$(CPP_JOBS) --target qev_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0 build/tsan/tests/cpp/qev_tests --vectors tests/vectors

test-cpp-asan: cpp-googletest
	$(CMAKE) -S . -B build/cpp-asan $(SANITIZED_CPP_FLAGS) "-DCMAKE_CXX_FLAGS=$(ASAN_FLAGS)"
	$(CMAKE) --build build/cpp-asan -j$(CPP_JOBS) --target qev_tests
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  build/cpp-asan/tests/cpp/qev_tests --vectors tests/vectors

test-asan: test-cpp-asan
