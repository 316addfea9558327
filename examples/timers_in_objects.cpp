// timers_in_objects.cpp: the code of docs/timers-in-objects.md, put together.
// Objects that own timers, on the timer service and on manual time: the
// timer as the last member, weak_ptr captures, what a shared_from_this()
// capture does, a generation number for expiries posted to another thread,
// and a RepeatingTimer. Exits with 0 when every object behaved as the guide
// says.
#include <time/ChronoConversions.h>
#include <time/Factory.h>
#include <time/Timer.h>
#include <time/service/RepeatingTimer.h>
#include <time/service/ThreadTimerFactory.h>
#include <time/testing/ManualTimerFactory.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using Quorin::Time::Factory;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::TimerId;
using Quorin::Time::Service::RepeatingTimer;
using Quorin::Time::Service::ThreadTimerFactory;
using Quorin::Time::Testing::ManualTimerFactory;

// Closes itself once no activity came for kIdleTimeout. Its callback captures
// `this`: safe, because the timer is its last member.
class Session {
 public:
  static constexpr std::chrono::milliseconds kIdleTimeout{2};

  explicit Session(Factory& factory) : timer_(factory.CreateSteadyDeadlineTimer()) {}

  // Activity at `when`, a reading of std::chrono::steady_clock: the session
  // now closes at when + kIdleTimeout.
  void Touch(std::chrono::steady_clock::time_point when) {
    const std::lock_guard<std::mutex> lock(mutex_);
    timer_->Cancel(pending_);  // runs nothing here: no re-entry under the lock
    pending_ = timer_->Start(Quorin::Time::FromChronoSteadyTime(when + kIdleTimeout),
                             [this] { OnIdle(); }, {});
  }

  bool WaitUntilClosed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return closedChanged_.wait_for(lock, timeout, [this] { return closed_; });
  }

 private:
  // On the service's worker.
  void OnIdle() {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_ = nullptr;
    closed_ = true;
    closedChanged_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable closedChanged_;
  bool closed_ = false;
  TimerId* pending_ = nullptr;
  // Last: destroyed first. Its destructor waits for OnIdle running on the
  // worker and completes the pending start, so no callback outlives the
  // members above.
  std::shared_ptr<IDeadlineTimer> timer_;
};

// Polls on a timer that it does not own, shared by all pollers of one
// scheduler: its destructor cannot end the timer's callbacks, so they hold
// it weakly.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  explicit Poller(std::shared_ptr<IDurationTimer> sharedTimer) : timer_(std::move(sharedTimer)) {}

  void PollSoon() {
    timer_->Start(1ms,
                  [weak = weak_from_this()] {
                    if (const std::shared_ptr<Poller> self = weak.lock()) self->polls_ += 1;
                  },
                  {});
  }

  int Polls() const { return polls_.load(); }

 private:
  std::shared_ptr<IDurationTimer> timer_;
  std::atomic<int> polls_{0};
};

// What not to do: a callback that captures shared_from_this() owns the
// object, so the last owner may be the callback, and the destructor then
// runs on the service's worker. The destructor reports its thread.
class SelfOwningProbe : public std::enable_shared_from_this<SelfOwningProbe> {
 public:
  SelfOwningProbe(Factory& factory, std::promise<std::thread::id>& destroyedOn)
      : destroyedOn_(destroyedOn), timer_(factory.CreateDurationTimer()) {}
  ~SelfOwningProbe() { destroyedOn_.set_value(std::this_thread::get_id()); }

  // `released` holds the callback until the caller has let go of its
  // pointer, which makes the demonstration deterministic.
  void Start(std::shared_future<void> released) {
    timer_->Start(1ms, [self = shared_from_this(), released] { released.wait(); }, {});
  }

 private:
  std::promise<std::thread::id>& destroyedOn_;
  std::shared_ptr<IDurationTimer> timer_;
};

// The application's own thread and its queue of tasks, as an event loop is
// to a server's connections. Post is safe from any thread; the rest is for
// the loop's thread.
class Loop {
 public:
  void Post(std::function<void()> task) {
    const std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
  }

  bool WaitForTask(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, timeout, [this] { return !tasks_.empty(); });
  }

  // Runs the tasks posted so far, on the calling thread.
  void RunPending() {
    std::deque<std::function<void()>> tasks;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
    }
    for (const std::function<void()>& task : tasks) task();
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

// Lives on the loop's thread: every member runs there, except the timer's
// callback, which runs on the worker and only posts the expiry to the loop.
// An expiry that was already posted when the timeout was re-armed or
// cancelled carries an old generation and is dropped.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{1};

  Connection(Factory& factory, Loop& loop) : loop_(loop), timer_(factory.CreateDurationTimer()) {}

  // Data arrived: the read timeout starts again.
  void ArmReadTimeout() {
    CancelReadTimeout();
    pending_ = timer_->Start(kReadTimeout,
                             [loop = &loop_, weak = weak_from_this(), generation = generation_] {
                               loop->Post([weak, generation] {
                                 const std::shared_ptr<Connection> self = weak.lock();
                                 if (self && self->generation_ == generation) self->OnReadTimeout();
                               });
                             },
                             {});
  }

  // False when the expiry has already begun: it may be in the loop's queue.
  bool CancelReadTimeout() {
    ++generation_;  // whatever is already posted is stale from now on
    const bool cancelled = timer_->Cancel(pending_);
    pending_ = nullptr;
    return cancelled;
  }

  int Timeouts() const { return timeouts_; }

 private:
  void OnReadTimeout() {
    pending_ = nullptr;
    ++timeouts_;  // a real connection would close its socket here
  }

  Loop& loop_;
  std::uint64_t generation_ = 0;
  int timeouts_ = 0;
  TimerId* pending_ = nullptr;
  std::shared_ptr<IDurationTimer> timer_;  // last: destroyed first
};

// Sends a heartbeat every period until destroyed. A RepeatingTimer is a
// member like a timer: last, so that it is destroyed first and its ticks
// may use `this`. The factory's steady clock is the one its duration timers
// count on, on the timer service and on manual time alike.
class Heartbeat {
 public:
  static constexpr std::chrono::milliseconds kPeriod{100};

  explicit Heartbeat(Factory& factory)
      : ticker_(factory.CreateDurationTimer(), factory.CreateSteadyClock()) {
    ticker_.Start(kPeriod, [this] { ++beats_; });
  }

  int Beats() const { return beats_.load(); }

 private:
  std::atomic<int> beats_{0};
  RepeatingTimer ticker_;  // last: destroyed first
};

int main() {
  int failures = 0;
  const auto check = [&failures](bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    failures += ok ? 0 : 1;
  };

  ThreadTimerFactory service;

  // The timer as the last member.
  {
    Session session(service);
    session.Touch(std::chrono::steady_clock::now());
    check(session.WaitUntilClosed(10s), "an idle session closes itself");
    Session busy(service);
    busy.Touch(std::chrono::steady_clock::now() + 1h);
  }  // `busy` is destroyed with its start pending: it completes here, unseen

  // weak_ptr captures on a shared timer.
  {
    const std::shared_ptr<IDurationTimer> shared = service.CreateDurationTimer();
    auto gone = std::make_shared<Poller>(shared);
    gone->PollSoon();
    gone.reset();  // its poll may come: it finds nobody
    auto kept = std::make_shared<Poller>(shared);
    kept->PollSoon();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (kept->Polls() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    check(kept->Polls() == 1, "a poller polls; a destroyed one is skipped");
  }

  // A shared_from_this() capture: the destructor runs on the worker.
  {
    std::promise<std::thread::id> destroyedOn;
    std::promise<void> released;
    auto probe = std::make_shared<SelfOwningProbe>(service, destroyedOn);
    probe->Start(released.get_future().share());
    probe.reset();  // the pending start is now its only owner
    released.set_value();
    check(destroyedOn.get_future().get() != std::this_thread::get_id(),
          "the self-owning probe was destroyed on the worker");
  }

  // A generation number drops an expiry posted before the re-arm.
  {
    Loop loop;
    const auto connection = std::make_shared<Connection>(service, loop);
    connection->ArmReadTimeout();
    check(loop.WaitForTask(10s), "the read timeout expired and was posted");
    connection->ArmReadTimeout();  // data arrived, after the expiry was posted
    loop.RunPending();
    check(connection->Timeouts() == 0, "the stale expiry was dropped");
    check(loop.WaitForTask(10s), "the re-armed timeout expired and was posted");
    loop.RunPending();
    check(connection->Timeouts() == 1, "the current expiry counted");
  }

  // A RepeatingTimer, tested on manual time.
  {
    ManualTimerFactory manual;
    Heartbeat heartbeat(manual);
    manual.Advance(Heartbeat::kPeriod * 3);  // late: one beat, the others skipped
    manual.Advance(Heartbeat::kPeriod);
    manual.Advance(Heartbeat::kPeriod - 1ms);
    check(heartbeat.Beats() == 2, "one beat for a late tick, one on the next grid point");
  }
  {
    Heartbeat heartbeat(service);
  }  // destroyed while running: no beat runs or comes after this line

  return failures == 0 ? 0 : 1;
}
