#pragma once
// The Windows API as every part of the Windows build takes it: without its
// rarely used parts, and without the min and max macros, which would stand in
// for std::min and std::max.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
