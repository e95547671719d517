// <windows.h> as the Windows layer and its tests include it: without the
// rarely used parts, and without its min and max macros, which would hide
// std::min and std::max.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
