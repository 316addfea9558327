/*
 * Runs a group of real threads one at a time and picks the next by a seeded draw. Point, Block and
 * Finish go through Reschedule under lock_: it draws a runnable slot, sets running_, notifies that
 * slot's turn and, unless the caller finished, parks the caller until running_ names it again.
 * Mutex and CondVar hold no real lock; they rely on the baton for exclusion and block and wake
 * with their own address as the key. Draws share one generator, so adding, dropping or reordering
 * one changes what a seed replays.
 */
#include "DeterministicSchedule.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace Quorin::Time::Dsched {

namespace {

constexpr std::int64_t kVirtualDay = std::int64_t{86'400} * 1'000'000'000;

// The schedule running now (one at a time), read by any thread.
Schedule* current = nullptr;
thread_local Schedule* mySchedule = nullptr;
thread_local int myId = -1;

// What a fatal signal prints: formatted when a schedule starts, written by
// the handler with write(2) only.
char banner[1024];
std::size_t bannerLength = 0;

void OnFatalSignal(int signal) {
#if defined(__unix__)
  if (bannerLength > 0) {
    const ssize_t written = write(2, banner, bannerLength);
    (void)written;
  }
#endif
  // With the default action back in place, raising again still ends the process by the original
  // signal.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The function-local static runs the lambda once per process; later schedules only change the
// banner.
void InstallSignalHandlers() {
  static const bool installed = [] {
    for (const int signal : {SIGSEGV, SIGABRT, SIGFPE, SIGILL}) std::signal(signal, OnFatalSignal);
#if defined(SIGBUS)
    std::signal(SIGBUS, OnFatalSignal);
#endif
    return true;
  }();
  (void)installed;
}

}  // namespace

// Finishes the thread's part in its schedule at the thread's exit, after
// every thread-local object made later (a node cache, say) was destroyed.
class ThreadExitGuard {
 public:
  ThreadExitGuard() = default;
  ThreadExitGuard(const ThreadExitGuard&) = delete;
  ThreadExitGuard& operator=(const ThreadExitGuard&) = delete;
  // Finish finds its slot through myId, so both thread-locals are cleared only after it. From then
  // on Mine returns null, and points reached later in the thread's exit pass at once.
  ~ThreadExitGuard() {
    if (mySchedule != nullptr) mySchedule->Finish();
    mySchedule = nullptr;
    myId = -1;
  }
  void Arm() noexcept {}
};

namespace {

// Takes a draw only when Options::switchOneIn is 0, so setting that option shifts the later draws
// of the same seed.
std::uint64_t DrawSwitchOneIn(Random& random) {
  constexpr std::uint64_t kChoices[] = {1, 2, 4, 16, 64};
  return kChoices[random.Below(sizeof kChoices / sizeof kChoices[0])];
}

}  // namespace

// The initialisers depend on the member order in the class: random_ reads options_.seed, and
// switchOneIn_ may draw from random_.
Schedule::Schedule(Options options)
    : options_(std::move(options)),
      random_(options_.seed),
      switchOneIn_(options_.switchOneIn != 0 ? options_.switchOneIn : DrawSwitchOneIn(random_)) {
  if (current != nullptr || mySchedule != nullptr) {
    std::fprintf(stderr, "dsched: one schedule at a time\n");
    std::abort();
  }
  InstallSignalHandlers();
  const int length =
      std::snprintf(banner, sizeof banner,
                    "\ndsched: fatal signal in the run of seed %llu\n"
                    "  replay: %s\n",
                    static_cast<unsigned long long>(options_.seed), options_.replay.c_str());
  // snprintf returns the length it wanted, not what fitted: 1500 for the 1024-byte banner gives
  // 1023, which leaves out the terminator. An error gives 0, and the handler then writes nothing.
  bannerLength = length < 0 ? 0 : std::min(sizeof banner - 1, static_cast<std::size_t>(length));
  // Slot 0 stands for the calling thread and gets no std::thread. It starts runnable with running_
  // at 0, so the caller already holds the baton.
  slots_.push_back(std::make_unique<Slot>());
  current = this;
  mySchedule = this;
  myId = 0;
}

Schedule::~Schedule() {
  // Threads may start others meanwhile: the count is read again each time.
  auto count = [this] {
    const std::lock_guard<std::mutex> guard(lock_);
    return slots_.size();
  };
  // Join blocks through Mine, which needs mySchedule and current, so these are cleared only after
  // the loop.
  for (std::size_t id = 1; id < count(); ++id) Join(static_cast<int>(id));
  mySchedule = nullptr;
  myId = -1;
  current = nullptr;
  bannerLength = 0;
}

Schedule* Schedule::Mine() noexcept {
  return mySchedule != nullptr && mySchedule == current ? mySchedule : nullptr;
}

int Schedule::Self() const noexcept {
  return myId;
}

// The slot is runnable as soon as it is added, so it may be drawn before its real thread has
// reached Enter. Holding lock_ to the end keeps the new thread from using its slot before the
// thread member is assigned.
int Schedule::Spawn(std::function<void()> body) {
  Point();
  const std::lock_guard<std::mutex> guard(lock_);
  const int id = static_cast<int>(slots_.size());
  slots_.push_back(std::make_unique<Slot>());
  Mix(0x5000U + static_cast<std::uint64_t>(id));
  slots_.back()->thread = std::thread([this, id, body = std::move(body)] {
    Enter(id);
    body();
  });
  return id;
}

void Schedule::Enter(int id) {
  mySchedule = this;
  myId = id;
  // The first thread-local object of the thread with a destructor, so the
  // last destroyed.
  static thread_local ThreadExitGuard guard;
  guard.Arm();
  std::unique_lock<std::mutex> lock(lock_);
  Slot& self = *slots_[static_cast<std::size_t>(id)];
  // Testing running_ under lock_ means that a notification sent before this wait is not lost.
  self.turn.wait(lock, [&] { return running_ == id; });
}

void Schedule::Finish() noexcept {
  std::unique_lock<std::mutex> lock(lock_);
  Slot& self = *slots_[static_cast<std::size_t>(myId)];
  // Set before Reschedule, so that the draw passes over this thread. Joiners block on the slot's
  // address, hence the wake with &self.
  self.state = State::kFinished;
  WakeLocked(&self, true);
  Reschedule(lock, true);
}

void Schedule::Join(int id) {
  Point();
  Slot* slot = nullptr;
  // The lock is dropped before Block, which takes it itself. Finish cannot slip in between,
  // because the caller still holds the baton. No point lies between seeing kFinished and setting
  // joined, so a second joiner returns early instead of joining twice.
  for (;;) {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      slot = slots_[static_cast<std::size_t>(id)].get();
      if (slot->joined) return;
      if (slot->state == State::kFinished) break;
    }
    Block(slot, kNoDeadline);
  }
  // It runs nothing scheduled any more: its exit needs no baton.
  slot->thread.join();
  const std::lock_guard<std::mutex> guard(lock_);
  slot->joined = true;
}

std::thread::id Schedule::ThreadIdOf(int id) const {
  const std::lock_guard<std::mutex> guard(lock_);
  return slots_[static_cast<std::size_t>(id)]->thread.get_id();
}

void Schedule::Point() noexcept {
  if (Mine() != this) return;
  std::unique_lock<std::mutex> lock(lock_);
  CountStep(lock);
  // A time jump always goes on to Reschedule, even if JumpTime moved nothing, and skips the switch
  // draw. Otherwise, with switchOneIn_ at 4, about three points in four return here; at 1 no
  // switch draw is made.
  if (options_.timeJumpOneIn != 0 && random_.OneIn(options_.timeJumpOneIn)) {
    JumpTime(lock, options_.timeJumpMost);
  } else if (switchOneIn_ > 1 && !random_.OneIn(switchOneIn_)) {
    return;  // the running thread goes on
  }
  Reschedule(lock, false);
}

void Schedule::CountStep(std::unique_lock<std::mutex>& lock) noexcept {
  if (++steps_ <= options_.maxSteps) return;
  const std::string threads = DescribeLocked();
  lock.unlock();
  Fail("no end after " + std::to_string(options_.maxSteps) + " scheduling points (livelock?)\n" +
       threads);
}

bool Schedule::Block(const void* key, std::int64_t deadline,
                     const std::function<void()>& before) noexcept {
  if (Mine() != this) {
    if (before) before();
    return false;  // nothing could wake an unscheduled thread
  }
  std::unique_lock<std::mutex> lock(lock_);
  CountStep(lock);
  // Runs with lock_ held, so it must not call Wake, Draw or anything else that locks it. It also
  // runs when the deadline has already passed, so a condition variable's mutex is released on that
  // path too.
  if (before) before();
  if (deadline <= now_) return false;
  Slot& self = *slots_[static_cast<std::size_t>(myId)];
  self.state = State::kBlocked;
  self.key = key;
  self.deadline = deadline;
  // Only JumpTime sets this again. WakeLocked leaves it false, which is how the return value tells
  // a wake from a timeout.
  self.timedOut = false;
  Reschedule(lock, false);
  return !self.timedOut;
}

int Schedule::Wake(const void* key, bool all) noexcept {
  const std::lock_guard<std::mutex> guard(lock_);
  return WakeLocked(key, all);
}

// Waiters are gathered by thread number, not by address, so that the draw replays. Waking only
// makes a thread runnable; it goes on when drawn. With no waiter the wake is not remembered, and
// no draw is made.
int Schedule::WakeLocked(const void* key, bool all) noexcept {
  std::vector<Slot*> waiters;
  for (const auto& slot : slots_) {
    if (slot->state == State::kBlocked && slot->key == key) waiters.push_back(slot.get());
  }
  if (waiters.empty()) return 0;
  if (!all) {
    Slot* const chosen = waiters[random_.Below(waiters.size())];
    waiters.assign(1, chosen);
  }
  for (Slot* slot : waiters) {
    slot->state = State::kRunnable;
    slot->key = nullptr;
    slot->deadline = kNoDeadline;
  }
  return static_cast<int>(waiters.size());
}

void Schedule::SleepFor(std::int64_t nanos) noexcept {
  static const char kSleeping = 0;
  // A huge sleep is cut to kNoDeadline - 1, so it still counts as timed. Zero or less gives now_,
  // and Block then returns without handing over the baton. The key's address is passed to no Wake,
  // so only time ends the sleep.
  const std::int64_t deadline =
      nanos >= kNoDeadline - now_ ? kNoDeadline - 1 : now_ + (nanos > 0 ? nanos : 0);
  Block(&kSleeping, deadline);
}

std::uint64_t Schedule::Draw(std::uint64_t bound) noexcept {
  const std::lock_guard<std::mutex> guard(lock_);
  const std::uint64_t value = random_.Below(bound);
  Mix(0xD000U + value);
  return value;
}

// With now_ at 1000 and deadlines 1300, 1300 and 1500, a `most` of 100 changes nothing and returns
// false. A `most` of 400 moves now_ to 1300 and makes the first two threads runnable; the draw
// then decides which runs first.
bool Schedule::JumpTime(std::unique_lock<std::mutex>& lock, std::int64_t most) noexcept {
  std::int64_t earliest = kNoDeadline;
  for (const auto& slot : slots_) {
    if (slot->state == State::kBlocked && slot->deadline < earliest) earliest = slot->deadline;
  }
  if (earliest == kNoDeadline || earliest - now_ > most) return false;
  if (earliest > now_) now_ = earliest;
  Mix(static_cast<std::uint64_t>(now_));
  // Stops runs that keep going from deadline to deadline without ending, which may take few steps.
  if (now_ - kStartTime > kVirtualDay) {
    const std::string threads = DescribeLocked();
    lock.unlock();
    Fail("no end after a virtual day of waits\n" + threads);
  }
  for (const auto& slot : slots_) {
    if (slot->state == State::kBlocked && slot->deadline <= now_) {
      slot->state = State::kRunnable;
      slot->timedOut = true;
      slot->key = nullptr;
      slot->deadline = kNoDeadline;
    }
  }
  return true;
}

int Schedule::DrawRunnable() noexcept {
  int runnable = 0;
  for (const auto& slot : slots_) runnable += slot->state == State::kRunnable ? 1 : 0;
  if (runnable == 0) return -1;
  // Picks by position among the runnable threads: with 0, 2 and 5 runnable, a pick of 1 passes
  // over 0 and returns 2.
  auto pick = static_cast<int>(random_.Below(static_cast<std::uint64_t>(runnable)));
  for (std::size_t id = 0; id < slots_.size(); ++id) {
    if (slots_[id]->state != State::kRunnable) continue;
    if (pick-- == 0) return static_cast<int>(id);
  }
  return -1;
}

void Schedule::Reschedule(std::unique_lock<std::mutex>& lock, bool finished) noexcept {
  int next = DrawRunnable();
  // Called without a bound, JumpTime reaches any deadline, however far, and a successful jump
  // leaves at least one thread runnable.
  if (next < 0 && JumpTime(lock)) next = DrawRunnable();
  if (next < 0) {
    bool allFinished = true;
    for (const auto& slot : slots_) allFinished = allFinished && slot->state == State::kFinished;
    if (allFinished) return;
    const std::string threads = DescribeLocked();
    lock.unlock();
    Fail("deadlock: every thread is blocked and none waits with a deadline\n" + threads);
  }
  Mix(static_cast<std::uint64_t>(next));
  const int self = myId;
  running_ = next;
  // Only the slot's own thread waits on its turn, so notify_one is enough. If the caller drew
  // itself, the wait below passes at once.
  if (next != self) slots_[static_cast<std::size_t>(next)]->turn.notify_one();
  if (finished) return;
  slots_[static_cast<std::size_t>(self)]->turn.wait(lock, [&] { return running_ == self; });
}

std::string Schedule::DescribeLocked() const {
  std::string text;
  for (std::size_t id = 0; id < slots_.size(); ++id) {
    const Slot& slot = *slots_[id];
    text += "  thread " + std::to_string(id) + ": ";
    switch (slot.state) {
      case State::kRunnable:
        text += "runnable";
        break;
      case State::kFinished:
        text += "finished";
        break;
      case State::kBlocked:
        text += "blocked";
        if (slot.deadline != kNoDeadline) {
          text += " until +" + std::to_string(slot.deadline - kStartTime) + " ns";
        }
        break;
    }
    text += "\n";
  }
  return text;
}

// Ends with _Exit, so no destructor runs: ~Schedule would wait for threads that may never finish.
// The streams are flushed by hand first.
void Schedule::Fail(const std::string& what) const noexcept {
  std::fprintf(stderr,
               "\ndsched: FAILED: %s\n  seed %llu, step %llu, virtual time +%lld ns\n"
               "  replay: %s\n",
               what.c_str(), static_cast<unsigned long long>(options_.seed),
               static_cast<unsigned long long>(steps_), static_cast<long long>(now_ - kStartTime),
               options_.replay.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(3);
}

// -- The primitives ---------------------------------------------------------

void Mutex::lock() noexcept {
  Schedule* const schedule = Schedule::Mine();
  if (schedule == nullptr) {
    locked_ = true;
    return;
  }
  schedule->Point();
  // unlock wakes all waiters; the first one drawn takes the mutex and the others block again.
  // There is no point between seeing it free and setting locked_, so the two act as one step.
  while (locked_) {
    if (owner_ == schedule->Self()) schedule->Fail("a thread locks a mutex it holds");
    schedule->Block(this, Schedule::kNoDeadline);
  }
  locked_ = true;
  owner_ = schedule->Self();
}

bool Mutex::try_lock() noexcept {
  Schedule* const schedule = Schedule::Mine();
  // The point comes before the test, so another thread may take or release the mutex first. Unlike
  // lock, trying a mutex the caller holds returns false.
  if (schedule != nullptr) schedule->Point();
  if (locked_) return false;
  locked_ = true;
  owner_ = schedule != nullptr ? schedule->Self() : -1;
  return true;
}

void Mutex::unlock() noexcept {
  Schedule* const schedule = Schedule::Mine();
  if (schedule == nullptr) {
    locked_ = false;
    owner_ = -1;
    return;
  }
  schedule->Point();
  if (!locked_ || owner_ != schedule->Self()) {
    schedule->Fail("a thread unlocks a mutex it does not hold");
  }
  locked_ = false;
  owner_ = -1;
  schedule->Wake(this, true);
}

void Mutex::ReleaseLocked(Schedule& schedule) noexcept {
  locked_ = false;
  owner_ = -1;
  // Runs inside Block with lock_ held, so it uses WakeLocked; Wake would lock the same std::mutex
  // twice.
  schedule.WakeLocked(this, true);
}

void CondVar::notify_one() noexcept {
  Schedule* const schedule = Schedule::Mine();
  if (schedule == nullptr) return;
  schedule->Point();
  schedule->Wake(this, false);
}

void CondVar::notify_all() noexcept {
  Schedule* const schedule = Schedule::Mine();
  if (schedule == nullptr) return;
  schedule->Point();
  schedule->Wake(this, true);
}

bool CondVar::WaitUntil(Mutex& mutex, std::int64_t deadline) noexcept {
  Schedule* const schedule = Schedule::Mine();
  if (schedule == nullptr) return false;  // nothing could notify
  schedule->Point();
  if (!mutex.locked_ || mutex.owner_ != schedule->Self()) {
    schedule->Fail("a condition variable waits without holding its mutex");
  }
  // The release and the block happen under one hold of lock_, so no notification falls between
  // them. Taking the mutex again is a scheduling point: other threads may change the awaited
  // condition first, so callers must test it again.
  const bool woken = schedule->Block(this, deadline, [&] { mutex.ReleaseLocked(*schedule); });
  mutex.lock();
  return woken;
}

// The test subtracts so that it cannot overflow itself. A sum beyond the range becomes kNoDeadline
// - 1, which still counts as timed; a negative b gives a, a deadline already due.
std::int64_t CondVar::AddClamped(std::int64_t a, std::int64_t b) noexcept {
  if (b > 0 && a > Schedule::kNoDeadline - b) return Schedule::kNoDeadline - 1;
  if (b < 0) return a;
  return a + b;
}

std::int64_t CondVar::VirtualNow() noexcept {
  return Dsched::Now();
}

std::int64_t Now() noexcept {
  // Goes by current, not Mine, so an unscheduled thread also reads the running schedule's time.
  return current != nullptr ? current->Now() : Schedule::kStartTime;
}

void Point() noexcept {
  if (Schedule* const schedule = Schedule::Mine()) schedule->Point();
}

bool SpuriousFailure() noexcept {
  constexpr std::uint64_t kOneIn = 32;
  Schedule* const schedule = Schedule::Mine();
  // In a schedule, each call uses up a draw and enters the trace, whatever the outcome, but is not
  // itself a scheduling point.
  return schedule != nullptr && schedule->Draw(kOneIn) == 0;
}

}  // namespace Quorin::Time::Dsched
