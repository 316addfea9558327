// TestScale.h: what tells a bounded test that it runs slowly, so that it can
// do less work there.
//
//   RUNNING_ON_VALGRIND          nonzero under valgrind (valgrind's own macro,
//                                0 where its header is missing)
//   QUORIN_TIME_TEST_SANITIZED   1 under AddressSanitizer or ThreadSanitizer
//   QUORIN_TIME_TESTS_EMULATED   1 where the build runs tests under an
//                                emulator (qemu, Wine); set by tests/CMakeLists.txt
#pragma once

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORIN_TIME_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORIN_TIME_TEST_SANITIZED 1
#endif
#endif
#ifndef QUORIN_TIME_TEST_SANITIZED
#define QUORIN_TIME_TEST_SANITIZED 0
#endif

#ifndef QUORIN_TIME_TESTS_EMULATED
#define QUORIN_TIME_TESTS_EMULATED 0
#endif
