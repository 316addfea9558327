// Export.h: symbol export marking for the quorin_time_service library.
//
// QUORIN_TIME_SERVICE_API marks a class of the timer service whose members are
// reachable from outside the shared library, which is built with hidden
// visibility by default. In a static build (QUORIN_TIME_SERVICE_STATIC
// defined, which the build system does for clients too) the macro is empty.
#pragma once

#if defined(QUORIN_TIME_SERVICE_STATIC)
#define QUORIN_TIME_SERVICE_API
#elif defined(_WIN32)
#if defined(QUORIN_TIME_SERVICE_BUILDING)
#define QUORIN_TIME_SERVICE_API __declspec(dllexport)
#else
#define QUORIN_TIME_SERVICE_API __declspec(dllimport)
#endif
#else
#define QUORIN_TIME_SERVICE_API __attribute__((visibility("default")))
#endif
