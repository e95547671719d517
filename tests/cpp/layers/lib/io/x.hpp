#pragma once

#include <unistd.h>

inline bool likely(bool b) { return __builtin_expect(b, 1); }
