// Export.h: symbol export marking for the quorin_time_testing library.
//
// QUORIN_TIME_TESTING_API marks a class of the test-double library whose
// members are exported. The library is built with hidden visibility, so only
// classes marked with it are reachable from outside. In a static build
// (QUORIN_TIME_TESTING_STATIC defined, which the build system does for
// clients too) the macro is empty.
#pragma once

#if defined(QUORIN_TIME_TESTING_STATIC)
#define QUORIN_TIME_TESTING_API
#elif defined(_WIN32)
#if defined(QUORIN_TIME_TESTING_BUILDING)
#define QUORIN_TIME_TESTING_API __declspec(dllexport)
#else
#define QUORIN_TIME_TESTING_API __declspec(dllimport)
#endif
#else
#define QUORIN_TIME_TESTING_API __attribute__((visibility("default")))
#endif
