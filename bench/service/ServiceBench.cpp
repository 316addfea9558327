// Compares the timer service with Asio's steady_timer under the same load:
// 10,000 timers started from 1 or 4 threads, each completing on one worker
// thread (the service's own, or one thread running the io_context).
//
//   spread: each deadline 0-20 ms after its own start. Figures: starts per
//           second over the start phase, and lateness (completion minus
//           deadline) at p50 and p99.
//   burst:  every deadline at the same instant, after all starts. Figure:
//           completions per second from the first completion to the last.
//
// Each figure is the median of several rounds, the two implementations taking
// turns, after one warm-up round each. Usage: quorin_time_service_bench [rounds]
#include <time/service/ThreadTimerFactory.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

constexpr int kTimers = 10000;
constexpr auto kSpread = std::chrono::milliseconds(20);

// Deadlines in whole microseconds, so both implementations get the same one.
Clock::time_point WholeMicros(Clock::time_point t) {
  return Clock::time_point(std::chrono::ceil<std::chrono::microseconds>(t.time_since_epoch()));
}

struct Slot {
  Clock::time_point deadline;
  Clock::time_point completed;
};

// What both implementations offer the load: start timer `index` of thread
// `thread` with `slot`'s deadline; the completion stamps the slot and counts.
class ServiceDriver {
 public:
  explicit ServiceDriver(int threads) {
    for (int t = 0; t < threads; ++t) timers_.push_back(factory_.CreateSteadyDeadlineTimer());
  }
  static const char* Name() { return "ThreadTimerFactory"; }
  void Start(int thread, int /*index*/, Slot& slot, std::atomic<int>& done) {
    const Quorin::Time::TimePoint deadline(
        std::chrono::duration_cast<Quorin::Time::Duration>(slot.deadline.time_since_epoch()));
    timers_[static_cast<std::size_t>(thread)]->Start(
        deadline,
        [&slot, &done] {
          slot.completed = Clock::now();
          done.fetch_add(1, std::memory_order_release);
        },
        nullptr);
  }
  void Reset() {}

 private:
  Quorin::Time::Service::ThreadTimerFactory factory_;
  std::vector<std::shared_ptr<Quorin::Time::IDeadlineTimer>> timers_;
};

class AsioDriver {
 public:
  explicit AsioDriver(int /*threads*/)
      : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }), timers_(kTimers) {}
  AsioDriver(const AsioDriver&) = delete;
  AsioDriver& operator=(const AsioDriver&) = delete;
  ~AsioDriver() {
    work_.reset();
    runner_.join();
  }
  static const char* Name() { return "asio::steady_timer"; }
  void Start(int /*thread*/, int index, Slot& slot, std::atomic<int>& done) {
    auto& timer = timers_[static_cast<std::size_t>(index)];
    timer.emplace(io_, slot.deadline);
    timer->async_wait([&slot, &done](const asio::error_code&) {
      slot.completed = Clock::now();
      done.fetch_add(1, std::memory_order_release);
    });
  }
  void Reset() {
    for (auto& timer : timers_) timer.reset();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::vector<std::optional<asio::steady_timer>> timers_;
};

struct Figures {
  double startsPerSec = 0;
  double completionsPerSec = 0;
  double p50Us = 0;
  double p99Us = 0;
};

// Runs `threads` threads, each starting its share of kTimers timers.
// `burst` gives every timer the same deadline; otherwise each gets one 0-20
// ms after its own start. Returns the start phase's length.
template <typename Driver>
Nanos RunLoad(Driver& driver, int threads, bool burst, std::vector<Slot>& slots) {
  std::atomic<int> done{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const int perThread = kTimers / threads;
  const Clock::time_point burstAt = WholeMicros(Clock::now() + std::chrono::milliseconds(30));
  std::vector<Clock::time_point> ends(static_cast<std::size_t>(threads));
  std::vector<std::thread> starters;
  for (int t = 0; t < threads; ++t) {
    starters.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) + 7);
      std::uniform_int_distribution<long long> spreadNs(0, Nanos(kSpread).count());
      std::vector<Nanos> delays(static_cast<std::size_t>(perThread));
      for (auto& delay : delays) delay = Nanos(spreadNs(random));
      ready.fetch_add(1);
      while (!go.load()) {
      }
      for (int i = 0; i < perThread; ++i) {
        const int index = t * perThread + i;
        Slot& slot = slots[static_cast<std::size_t>(index)];
        slot.deadline = burst ? burstAt : WholeMicros(Clock::now() + delays[std::size_t(i)]);
        driver.Start(t, index, slot, done);
      }
      ends[static_cast<std::size_t>(t)] = Clock::now();
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const Clock::time_point begin = Clock::now();
  go = true;
  for (auto& starter : starters) starter.join();
  while (done.load(std::memory_order_acquire) < kTimers) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return *std::max_element(ends.begin(), ends.end()) - begin;
}

template <typename Driver>
Figures RunRound(Driver& driver, int threads) {
  std::vector<Slot> slots(kTimers);
  Figures figures;

  const Nanos startPhase = RunLoad(driver, threads, false, slots);
  figures.startsPerSec = kTimers / std::chrono::duration<double>(startPhase).count();
  std::vector<double> lateUs;
  lateUs.reserve(kTimers);
  for (const Slot& slot : slots) {
    lateUs.push_back(
        std::chrono::duration<double, std::micro>(slot.completed - slot.deadline).count());
  }
  std::sort(lateUs.begin(), lateUs.end());
  figures.p50Us = lateUs[lateUs.size() / 2];
  figures.p99Us = lateUs[lateUs.size() * 99 / 100];
  driver.Reset();

  RunLoad(driver, threads, true, slots);
  const auto [first, last] =
      std::minmax_element(slots.begin(), slots.end(),
                          [](const Slot& a, const Slot& b) { return a.completed < b.completed; });
  figures.completionsPerSec =
      kTimers / std::chrono::duration<double>(last->completed - first->completed).count();
  driver.Reset();
  return figures;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Figures MedianOf(const std::vector<Figures>& rounds) {
  auto pick = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : rounds) values.push_back(f.*field);
    return Median(values);
  };
  return Figures{pick(&Figures::startsPerSec), pick(&Figures::completionsPerSec),
                 pick(&Figures::p50Us), pick(&Figures::p99Us)};
}

void PrintRow(int threads, const char* name, const Figures& f) {
  std::printf("| %d | %-20s | %12.0f | %14.0f | %8.1f | %8.1f |\n", threads, name, f.startsPerSec,
              f.completionsPerSec, f.p50Us, f.p99Us);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::printf("%d timers, deadlines 0-20 ms after each start; median of %d rounds\n\n", kTimers,
              rounds);
  std::printf(
      "| start threads | implementation | starts/s | completions/s | late p50 (us) | "
      "late p99 (us) |\n");
  std::printf("|---|---|---:|---:|---:|---:|\n");
  for (const int threads : {1, 4}) {
    // Long-lived, as in an application: one of each, warmed up by a first
    // round that is not counted.
    ServiceDriver serviceDriver(threads);
    AsioDriver asioDriver(threads);
    RunRound(serviceDriver, threads);
    RunRound(asioDriver, threads);
    std::vector<Figures> service, asio;
    for (int round = 0; round < rounds; ++round) {
      service.push_back(RunRound(serviceDriver, threads));
      asio.push_back(RunRound(asioDriver, threads));
    }
    const Figures s = MedianOf(service);
    const Figures a = MedianOf(asio);
    PrintRow(threads, ServiceDriver::Name(), s);
    PrintRow(threads, AsioDriver::Name(), a);
    std::printf("| %d | service / asio       | %12.2fx | %14.2fx | %8.2fx | %8.2fx |\n", threads,
                s.startsPerSec / a.startsPerSec, s.completionsPerSec / a.completionsPerSec,
                s.p50Us / a.p50Us, s.p99Us / a.p99Us);
  }
  return 0;
}
