#pragma once

#include <immintrin.h>

#include "format/f.hpp"
#include "qev/qev.hpp"
// __builtin_expect in a comment is no use of it.
