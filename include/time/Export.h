// Export.h: symbol export marking for the quorin_time library.
//
// QUORIN_TIME_API marks a class whose members are part of the shared library's
// exported surface. The library is built with hidden visibility by default, so
// only classes marked with it are reachable from outside. In a static build
// (QUORIN_TIME_STATIC defined, which the build system does for clients too)
// the macro is empty.
//
// On Windows the marking is __declspec(dllexport) while the DLL itself is
// built (QUORIN_TIME_BUILDING, set by the build system for the library's own
// sources only) and __declspec(dllimport) for everyone else, the companion
// DLLs included. Once anything is marked, the linker exports only what is
// marked: the classes' members, vtables and type information. This branch is
// built with MinGW-w64 (GCC) and its tests run under Wine; MSVC is not
// tested.
#pragma once

#if defined(QUORIN_TIME_STATIC)
#define QUORIN_TIME_API
#elif defined(_WIN32)
#if defined(QUORIN_TIME_BUILDING)
#define QUORIN_TIME_API __declspec(dllexport)
#else
#define QUORIN_TIME_API __declspec(dllimport)
#endif
#else
#define QUORIN_TIME_API __attribute__((visibility("default")))
#endif
