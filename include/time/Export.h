// Export.h: symbol export marking for the quorin_time library.
//
// QUORIN_TIME_API marks a class whose members are part of the shared library's
// exported surface. The library is built with hidden visibility by default, so
// only classes marked with it are reachable from outside. In a static build
// (QUORIN_TIME_STATIC defined, which the build system does for clients too)
// the macro is empty.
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
