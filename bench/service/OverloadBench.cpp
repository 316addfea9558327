// The timer service under overload: more starts and cancels than its worker
// can take in, for a while, and what that costs a start that is due soon.
//
//   churn:  T threads (8 by default), each on a duration timer of its own,
//           start a timeout due 30 s out and cancel it at once, in a loop,
//           as fast as they can, with StartWithReason and a small lambda (no
//           allocation per start).
//   probe:  one more thread starts a steady deadline timer due 2 to 50 ms
//           out (uniformly) every millisecond; its callback notes how late
//           it ran (its steady reading minus the deadline).
//
// Every second it prints the process's resident memory (VmRSS); at the end
// the churn rate, the growth of resident memory from the 5th to the 15th
// second (when the run is that long), and the probes' lateness at p50, p99
// and max, with the number that completed before their deadline (must be
// 0). After the churn stops it waits (at most 60 s) for the last probes: a
// probe still pending then counts as late by the time it has waited.
//
//   quorin_time_service_overload_bench [--seconds S] [--threads T]
//
// Prints one JSON object on stdout, progress on stderr. Exits 1 when a probe
// completed early or not exactly once.
#include <time/service/ThreadTimerFactory.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

namespace {

using Quorin::Time::Duration;
using Quorin::Time::ITimer;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using SteadyNanos = std::chrono::steady_clock;

// The process's resident memory in bytes (/proc/self/statm), 0 where absent.
std::size_t ResidentBytes() {
#if defined(__linux__)
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long total = 0;
  unsigned long resident = 0;
  const bool read = std::fscanf(statm, "%lu %lu", &total, &resident) == 2;
  std::fclose(statm);
  const long page = sysconf(_SC_PAGESIZE);
  if (!read || page <= 0) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page);
#else
  return 0;
#endif
}

double Mib(std::size_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

struct Arguments {
  int seconds = 20;
  int threads = 8;
};

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "%s\nusage: quorin_time_service_overload_bench [--seconds S] [--threads T]\n",
               problem);
  std::exit(2);
}

Arguments Parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage("missing value");
    const int value = std::atoi(argv[++i]);
    if (value <= 0) Usage("values must be positive");
    if (flag == "--seconds") {
      arguments.seconds = value;
    } else if (flag == "--threads") {
      arguments.threads = value;
    } else {
      Usage("unknown flag");
    }
  }
  return arguments;
}

// One probe start: its deadline, and when and how it completed.
struct Probe {
  std::int64_t deadlineNs = 0;  // steady clock
  std::atomic<std::int64_t> doneNs{0};
  std::atomic<int> completions{0};
  std::atomic<bool> fired{false};  // FirstOutcome
};

double Percentile(std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyNanos::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = Parse(argc, argv);
  // Probes: one per millisecond of the run, with room to spare.
  const std::size_t probeRoom = static_cast<std::size_t>(arguments.seconds) * 1000 + 1000;
  std::vector<Probe> probes(probeRoom);
  std::atomic<std::size_t> probesMade{0};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> pairs{0};
  std::vector<double> residentMib;
  int failures = 0;
  double growthMib = 0;
  double pairsPerSec = 0;
  {
    Quorin::Time::Service::ThreadTimerFactory factory;
    std::vector<std::shared_ptr<Quorin::Time::IDurationTimer>> churnTimers;
    for (int t = 0; t < arguments.threads; ++t) {
      churnTimers.push_back(factory.CreateDurationTimer());
    }
    const std::shared_ptr<Quorin::Time::IDeadlineTimer> probeTimer =
        factory.CreateSteadyDeadlineTimer();

    std::vector<std::thread> threads;
    for (int t = 0; t < arguments.threads; ++t) {
      threads.emplace_back([&, t] {
        Quorin::Time::IDurationTimer& timer = *churnTimers[static_cast<std::size_t>(t)];
        std::uint64_t made = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 256; ++k) {
            TimerId* const id =
                timer.StartWithReason(std::chrono::seconds(30), [](ITimer::FinishReason) {});
            timer.Cancel(id);
          }
          made += 256;
        }
        pairs.fetch_add(made, std::memory_order_relaxed);
      });
    }
    threads.emplace_back([&] {
      std::mt19937_64 random(17);
      std::uniform_int_distribution<std::int64_t> delayUs(2000, 50000);
      auto next = SteadyNanos::now();
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t slot = probesMade.load(std::memory_order_relaxed);
        if (slot >= probes.size()) break;
        Probe& probe = probes[slot];
        const std::int64_t dueUs = SteadyNow() / 1000 + delayUs(random);
        probe.deadlineNs = dueUs * 1000;
        probesMade.store(slot + 1, std::memory_order_release);
        probeTimer->StartWithReason(
            TimePoint(Duration(dueUs)), [&probe](ITimer::FinishReason reason) {
              probe.doneNs.store(SteadyNow(), std::memory_order_relaxed);
              probe.fired.store(reason == ITimer::FinishReason::FirstOutcome,
                                std::memory_order_relaxed);
              probe.completions.fetch_add(1, std::memory_order_release);
            });
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
    });

    const auto begin = SteadyNanos::now();
    residentMib.push_back(Mib(ResidentBytes()));
    std::fprintf(stderr, "second 0: resident %.1f MiB\n", residentMib.back());
    for (int second = 1; second <= arguments.seconds; ++second) {
      std::this_thread::sleep_until(begin + std::chrono::seconds(second));
      residentMib.push_back(Mib(ResidentBytes()));
      std::fprintf(stderr, "second %d: resident %.1f MiB\n", second, residentMib.back());
    }
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    pairsPerSec = static_cast<double>(pairs.load()) / arguments.seconds;
    if (arguments.seconds >= 15) growthMib = residentMib[15] - residentMib[5];

    // The last probes: wait for every one, a minute at most.
    const std::size_t made = probesMade.load(std::memory_order_acquire);
    const auto giveUp = SteadyNanos::now() + std::chrono::seconds(60);
    for (std::size_t i = 0; i < made; ++i) {
      while (probes[i].completions.load(std::memory_order_acquire) == 0 &&
             SteadyNanos::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const std::int64_t waitedUntil = SteadyNow();
    std::vector<double> lateMs;
    std::size_t early = 0;
    std::size_t unfinished = 0;
    for (std::size_t i = 0; i < made; ++i) {
      const Probe& probe = probes[i];
      const int completions = probe.completions.load(std::memory_order_acquire);
      std::int64_t done = probe.doneNs.load(std::memory_order_relaxed);
      if (completions == 0) {
        ++unfinished;
        done = waitedUntil;
      } else if (completions > 1 || !probe.fired.load(std::memory_order_relaxed)) {
        ++failures;
      }
      if (done < probe.deadlineNs) ++early;
      lateMs.push_back(static_cast<double>(done - probe.deadlineNs) / 1e6);
    }
    std::sort(lateMs.begin(), lateMs.end());
    if (early > 0) ++failures;
    // null for a run shorter than 15 s.
    std::string growth = "null";
    if (arguments.seconds >= 15) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f", growthMib);
      growth = text;
    }
    std::printf(
        "{\"seconds\": %d, \"threads\": %d, \"pairs_per_sec\": %.0f, "
        "\"resident_mib_start\": %.1f, \"resident_mib_end\": %.1f, "
        "\"resident_growth_mib_5_to_15\": %s, \"probes\": %zu, \"probe_late_ms_p50\": %.3f, "
        "\"probe_late_ms_p99\": %.3f, \"probe_late_ms_max\": %.3f, \"early\": %zu, "
        "\"unfinished\": %zu, \"failures\": %d}\n",
        arguments.seconds, arguments.threads, pairsPerSec, residentMib.front(), residentMib.back(),
        growth.c_str(), made, Percentile(lateMs, 0.5), Percentile(lateMs, 0.99),
        lateMs.empty() ? 0.0 : lateMs.back(), early, unfinished, failures);
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
