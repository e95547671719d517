# Builds with zig's clang for an old glibc, for wheels that install on every
# Linux of that glibc or newer (manylinux_2_28 for 2.28):
#   QEV_ZIG_TARGET=x86_64-linux-gnu.2.28 cmake -S . -B build/x \
#       -DCMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake -DQEV_LIBGCC_S=/path/to/libgcc_s.so.1
# QEV_ZIG_TARGET (an environment variable, so that every compiler run sees
# it) names the architecture and glibc version; cmake/zig/zig-cc says more.
# QEV_LIBGCC_S is the target's libgcc_s.so.1 (for aarch64, Debian's
# libgcc-s1-arm64-cross has one), linked for its unwinder alone, whose
# symbol versions are as old as manylinux allows.
set(QEV_ZIG_TARGET "$ENV{QEV_ZIG_TARGET}")
if(NOT QEV_ZIG_TARGET MATCHES "^([a-z0-9_]+)-linux-gnu")
  message(FATAL_ERROR "set the environment variable QEV_ZIG_TARGET, e.g. x86_64-linux-gnu.2.28")
endif()
set(qev_zig_arch ${CMAKE_MATCH_1})

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/zig-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/zig-c++)
if(NOT qev_zig_arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${qev_zig_arch})
endif()

set(QEV_LIBGCC_S "" CACHE FILEPATH "the target's libgcc_s.so.1, whose unwinder every shared object uses")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEV_LIBGCC_S)
if(NOT QEV_LIBGCC_S)
  message(FATAL_ERROR "set QEV_LIBGCC_S to the target's libgcc_s.so.1")
endif()
# Before the objects, so that the unwinder's functions come from it and
# zig's own static unwinder is never pulled in. The linker strips (-s).
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QEV_LIBGCC_S} -s")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QEV_LIBGCC_S} -s")
set(CMAKE_STRIP ${CMAKE_CURRENT_LIST_DIR}/zig/zig-strip)
