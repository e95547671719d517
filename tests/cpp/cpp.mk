# The C++ library's own checks, each a CMake build in a folder of its own.
# Included by the top Makefile; paths are relative to the top of the tree.
#
#   make test-cpp           Release build in build/cpp and ctest: the C++ tests, and the
#                           example built against the library installed into a scratch prefix
#   make test-cpp-aarch64   the same built by Debian's aarch64 cross compiler into
#                           build/cpp-aarch64 and run under qemu-user
#   make test-windows       the same built for 64-bit Windows by MinGW-w64 into
#                           build/cpp-windows and run under wine64
#
# None needs Python. What they need from Debian (GoogleTest, the cross
# compilers, qemu, wine) they install when missing; CI runs as root with no stdin.

CMAKE ?= cmake
CTEST ?= ctest
CPP_JOBS ?= 3
CPP_CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Release -DQEV_WERROR=ON
CPP_CTEST_FLAGS := -j$(CPP_JOBS) --output-on-failure --no-tests=error

.PHONY: test-cpp test-cpp-aarch64 test-windows cpp-googletest cpp-aarch64-tools cpp-windows-tools

##@ The C++ library

# $(1): what is missing, $(2): the Debian packages that bring it.
define cpp_apt_install
	echo "installing $(1) from Debian ($(2))"; \
	if [ "$$(id -u)" != 0 ]; then echo "this needs root: apt-get install $(2)"; exit 1; fi; \
	apt-get update -qq && \
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 $(2)
endef

cpp-googletest:
	@test -f /usr/src/googletest/CMakeLists.txt || { $(call cpp_apt_install,GoogleTest,libgtest-dev); }

cpp-aarch64-tools: cpp-googletest
	@command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null || \
	  { $(call cpp_apt_install,the aarch64 cross compiler and qemu,g++-aarch64-linux-gnu qemu-user); }

test-cpp: cpp-googletest ## C++ tests and the installed-package example: Release build in build/cpp, ctest
	$(CMAKE) -S . -B build/cpp $(CPP_CMAKE_FLAGS)
	$(CMAKE) --build build/cpp -j$(CPP_JOBS)
	$(CTEST) --test-dir build/cpp $(CPP_CTEST_FLAGS)

test-cpp-aarch64: cpp-aarch64-tools ## the same, built for aarch64 by Debian's cross compiler, run under qemu-user
	$(CMAKE) -S . -B build/cpp-aarch64 -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake $(CPP_CMAKE_FLAGS)
	$(CMAKE) --build build/cpp-aarch64 -j$(CPP_JOBS)
	$(CTEST) --test-dir build/cpp-aarch64 $(CPP_CTEST_FLAGS)

# wine as the tests run it: a prefix of its own, made by the first start
# (which takes several seconds), 64-bit only, quiet, with no display, and
# without asking to install .NET and Internet Explorer stand-ins, which
# nothing here uses. The prefix stays outside the checkout: its drive Z: is a
# link to /, which a walk of the tree that follows links (scikit-build-core's
# sdist does) would take into the whole filesystem.
CPP_WINE := /usr/lib/wine/wine64
CPP_WINE_PREFIX ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/libqev-wine
CPP_WINE_ENV := WINEPREFIX=$(CPP_WINE_PREFIX) WINEARCH=win64 WINEDEBUG=-all \
	WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

cpp-windows-tools: cpp-googletest
	@command -v x86_64-w64-mingw32-g++-posix >/dev/null && test -x $(CPP_WINE) || \
	  { $(call cpp_apt_install,MinGW-w64 and wine64,g++-mingw-w64-x86-64-posix wine64); }

test-windows: cpp-windows-tools ## the same, built for 64-bit Windows by MinGW-w64, run under wine64
	$(CMAKE) -S . -B build/cpp-windows -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/x86_64-w64-mingw32.cmake $(CPP_CMAKE_FLAGS)
	$(CMAKE) --build build/cpp-windows -j$(CPP_JOBS)
	$(CPP_WINE_ENV) $(CPP_WINE) wineboot --init
	$(CPP_WINE_ENV) $(CTEST) --test-dir build/cpp-windows $(CPP_CTEST_FLAGS)
