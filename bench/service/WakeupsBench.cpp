// How often ThreadTimerFactory's worker wakes while it has timeouts pending,
// counted as the worker thread's voluntary context switches (Linux only:
// read from /proc/self/task/*/status for the thread named "quorin-timer").
//
//   spread: 2,000 timeouts due 2 to 22 s from their start, uniformly (100
//           a second), and nothing else; measured from the 3rd to the 7th
//           second: the worker wakes for each expiry and to move starts down
//           its wheel ahead of their time.
//   churn:  10,000 timeouts of 1 s, 100 of them reset every millisecond
//           from one thread, measured for 4 s after 1.5 s: the requests'
//           wake-ups as well.
//
// Usage: quorin_time_service_wakeups_bench [--rounds R]
// One JSON line per load and round.
#include <time/service/ThreadTimerFactory.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Quorin::Time::ITimer;
using Quorin::Time::TimerId;

// The worker's voluntary context switches so far, or -1 where not known.
long WorkerSwitches() {
#if defined(__linux__)
  long total = -1;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "quorin-timer") continue;
    std::ifstream status(base + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      if (line.compare(0, key.size(), key) == 0) total = std::stol(line.substr(key.size()));
    }
  }
  closedir(tasks);
  return total;
#else
  return -1;
#endif
}

void Print(const char* load, int round, long switches, double seconds) {
  if (switches < 0) {
    std::printf("{\"load\": \"%s\", \"round\": %d, \"switches_per_sec\": null}\n", load, round);
  } else {
    std::printf("{\"load\": \"%s\", \"round\": %d, \"switches_per_sec\": %.1f}\n", load, round,
                static_cast<double>(switches) / seconds);
  }
  std::fflush(stdout);
}

void Spread(int round) {
  Quorin::Time::Service::ThreadTimerFactory factory;
  auto timer = factory.CreateDurationTimer();
  std::mt19937 random(static_cast<unsigned>(round) + 1);
  std::uniform_int_distribution<int> dueMs(2000, 22000);
  for (int i = 0; i < 2000; ++i) {
    timer->StartWithReason(std::chrono::milliseconds(dueMs(random)), [](ITimer::FinishReason) {});
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long before = WorkerSwitches();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const long after = WorkerSwitches();
  Print("spread", round, before < 0 ? -1 : after - before, 4.0);
}

void Churn(int round) {
  Quorin::Time::Service::ThreadTimerFactory factory;
  auto timer = factory.CreateDurationTimer();
  constexpr int kTimers = 10000;
  std::vector<TimerId*> ids(kTimers);
  auto start = [&] {
    return timer->StartWithReason(std::chrono::seconds(1), [](ITimer::FinishReason) {});
  };
  for (TimerId*& id : ids) id = start();
  std::mt19937 random(static_cast<unsigned>(round) + 1);
  std::uniform_int_distribution<int> pick(0, kTimers - 1);
  auto resetFor = [&](std::chrono::milliseconds length) {
    const Clock::time_point end = Clock::now() + length;
    while (Clock::now() < end) {
      for (int k = 0; k < 100; ++k) {
        TimerId*& id = ids[static_cast<std::size_t>(pick(random))];
        timer->Cancel(id);
        id = start();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  resetFor(std::chrono::milliseconds(1500));
  const long before = WorkerSwitches();
  resetFor(std::chrono::milliseconds(4000));
  const long after = WorkerSwitches();
  Print("churn", round, before < 0 ? -1 : after - before, 4.0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  for (int round = 0; round < rounds; ++round) {
    Spread(round);
    Churn(round);
  }
  return 0;
}
