// DeterministicSchedule.h: runs real threads one at a time, switching
// between them at every shared-memory step in an order drawn from a seed,
// so that a concurrency test explores many interleavings and replays any one
// of them exactly.
//
// A Schedule is made on a test's thread, which becomes its first thread and
// holds the baton. Threads made with Schedule::Spawn join it. Each scheduled
// thread waits for the baton before it runs and hands it on at every
// scheduling point: each operation of the scheduled atomics, mutexes and
// condition variables below (and of ScheduledSync.h, which the timer
// service's engine uses in the scheduled build), each thread start, finish
// and join. At a point the running thread draws the next thread from the
// schedule's generator (in some runs it hands over at only one point in N,
// Options::switchOneIn); the others stay parked on their own condition
// variable, so exactly one thread runs between two points.
//
// Time: the schedule keeps a virtual steady clock (nanoseconds, Now()). It
// moves only when every live thread is blocked and one of them waits with a
// deadline (then it jumps to the earliest deadline), or, at a point, with a
// small probability drawn from the seed (time passes while threads run); so
// timed waits never depend on real time and a run replays exactly.
//
// Failures: a deadlock (every live thread blocked, none with a deadline), a
// run that exceeds its step bound or a virtual day, and a fatal signal print
// the seed and the command that replays it, then end the process (Fail).
// What a test checks itself it reports as it likes (ScenarioSupport.h
// collects contract violations per run).
//
// Threads: every member is called by the thread holding the baton, except
// where noted; the schedule's own lock orders them, so the memory effects of
// one thread's steps are visible to the next thread.
//
// Notes:
//   - Interleavings are sequentially consistent: the memory orders are
//     accepted and passed to the real atomics, but weaker orderings are not
//     simulated (no store buffers, no reordering).
//   - A thread not in any schedule (a test's main thread before or after a
//     run, a static initialiser) passes every point at once; the primitives
//     then act like plain single-threaded ones.
//   - Code between two points must be deterministic for a replay to match:
//     no real clock reads, no ordering by address.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Quorin::Time::Dsched {

// The PRNG of a schedule: splitmix64, small and with every seed usable.
class Random {
 public:
  explicit Random(std::uint64_t seed) noexcept : state_(seed) {}
  std::uint64_t Next() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
  }
  // Uniform enough in [0, bound); bound > 0.
  std::uint64_t Below(std::uint64_t bound) noexcept { return Next() % bound; }
  bool OneIn(std::uint64_t n) noexcept { return Below(n) == 0; }

 private:
  std::uint64_t state_;
};

class Schedule {
 public:
  struct Options {
    std::uint64_t seed = 0;
    // Scheduling points per run before it counts as a livelock.
    std::uint64_t maxSteps = 200'000;
    // At a point, one in this many moves virtual time to the earliest
    // deadline of a timed wait if it is at most timeJumpMost ahead (0:
    // never); further deadlines are reached when every thread waits.
    std::uint64_t timeJumpOneIn = 48;
    std::int64_t timeJumpMost = 100'000'000;
    // At a point, the running thread hands the baton on (to a thread drawn
    // among the runnable ones, itself included) one time in this many; 0:
    // drawn per run from the seed among 1, 2, 4, 16 and 64, so that some
    // runs switch at every step and others let one thread run long
    // stretches (a drain finishing while another thread is mid-call).
    std::uint64_t switchOneIn = 0;
    // What to print after a failure so that it can be replayed.
    std::string replay;
  };

  static constexpr std::int64_t kStartTime = std::int64_t{1} << 40;  // about 18 minutes
  static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

  // The calling thread becomes the schedule's thread 0 and holds the baton.
  // One schedule at a time in the process.
  explicit Schedule(Options options);
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;
  // Waits (scheduled) until every other thread has finished, joins them all
  // and leaves the schedule.
  ~Schedule();

  // The schedule the calling thread takes part in, or null.
  static Schedule* Mine() noexcept;

  // A new scheduled thread running `body`; it runs when drawn. Returns its
  // number, for Join.
  int Spawn(std::function<void()> body);
  // Blocks (scheduled) until thread `id` has finished, then joins it.
  void Join(int id);
  // The calling thread's number in this schedule.
  int Self() const noexcept;
  // The standard id of thread `id` (thread 0: none).
  std::thread::id ThreadIdOf(int id) const;

  // A scheduling point: may hand the baton to another thread.
  void Point() noexcept;
  // Blocks the calling thread until Wake(key) or, given a deadline, until
  // virtual time reaches it; true if woken, false if timed out. `before`
  // runs under the schedule's lock once the thread counts as blocked (for a
  // condition variable: releasing the mutex).
  bool Block(const void* key, std::int64_t deadline,
             const std::function<void()>& before = nullptr) noexcept;
  // Makes runnable the threads blocked on `key`: all, or one drawn from the
  // generator. Returns how many.
  int Wake(const void* key, bool all) noexcept;
  // Blocks the calling thread for `nanos` of virtual time.
  void SleepFor(std::int64_t nanos) noexcept;

  std::int64_t Now() const noexcept { return now_; }
  std::uint64_t Steps() const noexcept { return steps_; }
  // A hash of every choice made so far: equal for two runs of one seed.
  std::uint64_t Trace() const noexcept { return trace_; }
  std::uint64_t Seed() const noexcept { return options_.seed; }
  const std::string& Replay() const noexcept { return options_.replay; }
  // A draw from the schedule's generator, for tests that vary with the seed.
  std::uint64_t Draw(std::uint64_t bound) noexcept;

  // Prints `what` with the seed and the replay command, then ends the
  // process with exit code 3. Any thread.
  [[noreturn]] void Fail(const std::string& what) const noexcept;

 private:
  enum class State : std::uint8_t { kRunnable, kBlocked, kFinished };
  struct Slot {
    State state = State::kRunnable;
    const void* key = nullptr;  // what a blocked thread waits for
    std::int64_t deadline = kNoDeadline;
    bool timedOut = false;
    std::condition_variable turn;
    std::thread thread;
    bool joined = false;
  };

  void Enter(int id);
  void Finish() noexcept;
  // The members below run under lock_.
  void CountStep(std::unique_lock<std::mutex>& lock) noexcept;
  int WakeLocked(const void* key, bool all) noexcept;
  // Hands the baton to a thread drawn among the runnable ones (moving time
  // if none is), and waits for it to come back unless the caller finished.
  void Reschedule(std::unique_lock<std::mutex>& lock, bool finished) noexcept;
  // A runnable thread drawn from the generator, or -1.
  int DrawRunnable() noexcept;
  // Moves time to the earliest deadline of a blocked thread, if at most
  // `most` ahead, and wakes those due; false if it did not.
  bool JumpTime(std::unique_lock<std::mutex>& lock, std::int64_t most = kNoDeadline) noexcept;
  std::string DescribeLocked() const;
  void Mix(std::uint64_t value) noexcept { trace_ = (trace_ ^ value) * 0x100000001B3ULL; }

  friend class ThreadExitGuard;
  friend class Mutex;

  const Options options_;
  Random random_;
  std::uint64_t switchOneIn_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<Slot>> slots_;  // guarded by lock_
  int running_ = 0;                           // guarded by lock_
  std::int64_t now_ = kStartTime;
  std::uint64_t steps_ = 0;
  std::uint64_t trace_ = 0xCBF29CE484222325ULL;
};

// Scheduled versions of the standard primitives. Each operation is a
// scheduling point when its thread takes part in a schedule.

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;

 private:
  friend class CondVar;
  // Releases without a scheduling point, under the schedule's lock.
  void ReleaseLocked(Schedule& schedule) noexcept;
  bool locked_ = false;
  int owner_ = -1;
};

// Waits are "release the mutex, block, take it again"; a timed wait may time
// out when virtual time reaches its deadline (steady_clock time points are
// read as virtual nanoseconds). There are no spurious wake-ups.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;

  template <typename Lock>
  void wait(Lock& lock) noexcept {
    WaitUntil(*lock.mutex(), Schedule::kNoDeadline);
  }
  template <typename Lock, typename Predicate>
  void wait(Lock& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }
  template <typename Lock, typename Clock, typename Duration>
  std::cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& until) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    return WaitUntil(*lock.mutex(), nanos) ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <typename Lock, typename Clock, typename Duration, typename Predicate>
  bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& until,
                  Predicate ready) {
    while (!ready()) {
      if (wait_until(lock, until) == std::cv_status::timeout) return ready();
    }
    return true;
  }
  template <typename Lock, typename Rep, typename Period>
  std::cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& delay) {
    return WaitUntil(*lock.mutex(), DeadlineAfter(delay)) ? std::cv_status::no_timeout
                                                          : std::cv_status::timeout;
  }
  template <typename Lock, typename Rep, typename Period, typename Predicate>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& delay, Predicate ready) {
    const std::int64_t deadline = DeadlineAfter(delay);
    while (!ready()) {
      if (!WaitUntil(*lock.mutex(), deadline)) return ready();
    }
    return true;
  }

 private:
  template <typename Rep, typename Period>
  static std::int64_t DeadlineAfter(const std::chrono::duration<Rep, Period>& delay) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    return AddClamped(VirtualNow(), nanos);
  }
  static std::int64_t AddClamped(std::int64_t a, std::int64_t b) noexcept;
  static std::int64_t VirtualNow() noexcept;
  // True if notified, false if timed out.
  bool WaitUntil(Mutex& mutex, std::int64_t deadline) noexcept;
};

// A scheduled thread, shaped like std::thread for the calls tests make.
// Destroyed or detached unjoined, it is joined when its schedule ends.
class Thread {
 public:
  Thread() = default;
  template <typename Function>
  explicit Thread(Function&& body)
      : schedule_(Schedule::Mine()), id_(schedule_->Spawn(std::forward<Function>(body))) {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept
      : schedule_(std::exchange(other.schedule_, nullptr)), id_(std::exchange(other.id_, -1)) {}
  Thread& operator=(Thread&& other) noexcept {
    schedule_ = std::exchange(other.schedule_, nullptr);
    id_ = std::exchange(other.id_, -1);
    return *this;
  }
  ~Thread() = default;

  bool joinable() const noexcept { return schedule_ != nullptr; }
  std::thread::id get_id() const {
    return schedule_ != nullptr ? schedule_->ThreadIdOf(id_) : std::thread::id();
  }
  void join() { std::exchange(schedule_, nullptr)->Join(id_); }
  void detach() noexcept { schedule_ = nullptr; }

 private:
  Schedule* schedule_ = nullptr;
  int id_ = -1;
};

// The calling thread's schedule's virtual time, or kStartTime outside one.
std::int64_t Now() noexcept;
// A scheduling point if the calling thread takes part in a schedule.
void Point() noexcept;
// Whether a weak compare-and-swap fails spuriously now: drawn from the
// calling thread's schedule (rarely), never outside one.
bool SpuriousFailure() noexcept;

}  // namespace Quorin::Time::Dsched
