#pragma once

#include <pybind11/pybind11.h>

// Reads one image file and returns (header dict, flat int32 pixel array).
// path is a NUL-terminated file name, never null: the binding refuses None.
// Bad files raise EOFError, ValueError or MemoryError; files that cannot be
// opened or read raise the OSError subclass that open() would.
pybind11::tuple qevread(const char* path);
