#pragma once

#include <pybind11/pybind11.h>

// Reads one image file and returns (header dict, flat int32 pixel array).
// Bad files raise EOFError, ValueError or MemoryError; files that cannot be
// opened or read raise the OSError subclass that open() would.
pybind11::tuple qevread(const char* path);
