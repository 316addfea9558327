// ThreadName.h: the name the timer service gives its worker thread.
//
// Private to the timer service. The worker names itself as its first step,
// so that top, ps, /proc/<pid>/task/*/comm and debuggers show it as
// kWorkerThreadName rather than under the name of the thread that created
// the factory.
//
// Notes:
//   - Linux: pthread_setname_np. A name is at most 15 characters there;
//     a longer one is refused and the thread keeps its name.
//   - Windows: SetThreadDescription, looked up in kernel32 at run time,
//     since older Windows and some MinGW import libraries lack it; where it
//     is missing the thread stays unnamed.
//   - Elsewhere naming does nothing.
//   - Naming never fails loudly: a thread without its name works the same.
#pragma once

namespace Quorin::Time::Service::Detail {

// The worker's name: 12 characters, within every platform's limit.
inline constexpr const char* kWorkerThreadName = "quorin-timer";

// Names the calling thread `name` (ASCII) where the platform keeps thread
// names; does nothing elsewhere or when the platform refuses. Names only the
// calling thread, so it needs no synchronisation.
void NameCurrentThread(const char* name) noexcept;

}  // namespace Quorin::Time::Service::Detail
