// Subjects.h: the makers of each system's subject, one source file each.
#pragma once

#include <memory>

#include "Subject.h"

namespace Quorin::ServiceBench {

// ThreadTimerFactory, driven from other threads. `publicStart`: through
// Start with two small callbacks (the adapter allocates twice); otherwise
// through StartWithReason with one small lambda that std::function keeps in
// its inline buffer. The churn load uses duration timers (one per driving
// thread), the fire load steady deadline timers.
std::unique_ptr<Subject> MakeServiceSubject(const SubjectSetup& setup, bool publicStart);

// LoopTimerFactory in the driving thread's loop: each batch runs in a loop
// step that ends with RunDue, which delivers the batch's SecondOutcomes
// (counted); the fire load sleeps for TimeUntilDue between calls to RunDue.
// `publicStart` as for MakeServiceSubject.
std::unique_ptr<Subject> MakeLoopSubject(const SubjectSetup& setup, bool publicStart);

// asio::steady_timer, one per timer. `inLoop`: the driving thread runs the
// io_context (concurrency hint 1); otherwise one thread of its own runs it
// and the driving threads call the timers directly.
std::unique_ptr<Subject> MakeAsioSubject(const SubjectSetup& setup, bool inLoop);

// libevent timer events (evtimer_new). `inLoop`: the driving thread runs the
// base, created without locks; otherwise the base is locked (evthread with
// pthreads), a thread of its own runs it and the driving threads add and
// delete events directly. `commonTimeout`: the churn load's 30 s is a common
// timeout (O(1) queues of equal durations) instead of the min-heap. The fire
// load asks for EVENT_BASE_FLAG_PRECISE_TIMER.
std::unique_ptr<Subject> MakeLibeventSubject(const SubjectSetup& setup, bool inLoop,
                                             bool commonTimeout);

// libuv timers in the driving thread's loop (libuv is not thread-safe).
std::unique_ptr<Subject> MakeLibuvSubject(const SubjectSetup& setup);

// Not a timer: the least work a reset can cost on the loop thread under the
// timer contract (FloorSubject.cpp says what it does and leaves out). The
// churn load only. `readClock` false: without the start's clock read, which
// the contract needs (a start would complete early), to show its cost.
std::unique_ptr<Subject> MakeFloorSubject(const SubjectSetup& setup, bool readClock);
// The same from other threads, handing every request to one worker thread.
std::unique_ptr<Subject> MakeCrossThreadFloorSubject(const SubjectSetup& setup);

}  // namespace Quorin::ServiceBench
