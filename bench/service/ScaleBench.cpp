// The timer service at scale against Asio, libevent and libuv, in one
// process, rounds interleaved: every round runs each system in turn (the
// order rotating from round to round), so that a change in the machine's
// load falls on all of them alike.
//
//   churn: N timers pending, due 30 s out; each pair cancels one at random
//          and starts it again, due 30 s out. Figures: pairs per second,
//          the worst batch of 1,024 pairs, allocations per start, voluntary
//          context switches per 1,000 pairs.
//   spread, burst: N timers started with deadlines that all lie after the
//          last start; spread over a window (max(20 ms, N x 1 us) unless
//          --window-per-timer-us says otherwise), or all at one instant.
//          Figures: lateness (completion minus deadline) at p50, p99 and
//          max, and completions before their deadline.
//
// Prints one JSON object per system and round on stdout (report.py makes the
// tables), progress on stderr.
//
//   quorin_time_service_scale_bench [--sizes 10000x5,100000x5,1000000x3]
//       [--pairs P] [--threads 1,4] [--loads churn,spread,burst]
//       [--window-per-timer-us W]
//   quorin_time_service_scale_bench --memory SYSTEM [--timers N]
//
// --memory: instead, the memory that one system (named as in the JSON)
//   holds with N timers pending (default 10,000), started as the churn load
//   starts them: heap bytes (mallinfo2) and private resident bytes per
//   timer, one JSON object. Its own process for each system and N, so that
//   no memory left behind by an earlier subject is reused uncounted.
// --sizes: numbers of pending timers, each with its number of rounds.
// --pairs: pairs per churn round (default max(N, 262144)).
// --window-per-timer-us: the spread window is max(20 ms, N x W us); the
//   default 1 means one expiry per microsecond on average at N >= 20,000.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "HeapCounters.h"
#include "Loads.h"
#include "Subject.h"

namespace {

using namespace Quorin::ServiceBench;

struct Size {
  std::size_t timers;
  int rounds;
};

struct Arguments {
  std::vector<Size> sizes{{10000, 5}, {100000, 5}, {1000000, 3}};
  std::size_t pairs = 0;
  std::vector<int> threads{1, 4};
  std::vector<std::string> loads{"churn", "spread", "burst"};
  double windowPerTimerUs = 1;
  // Only the systems whose names contain one of these (the flag given once
  // per part: names hold commas); empty: every system.
  std::vector<std::string> systems;
  std::string memorySystem;  // empty: the rounds
  std::size_t memoryTimers = 10000;
};

using Quorin::ServiceBench::Split;

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "%s\nusage: quorin_time_service_scale_bench [--sizes NxR,...] [--pairs P] "
               "[--threads T,...] [--loads churn,spread,burst] [--window-per-timer-us W]\n"
               "       [--system PART]... (only the systems whose names contain a PART)\n"
               "       quorin_time_service_scale_bench --memory SYSTEM [--timers N]\n",
               problem);
  std::exit(2);
}

Arguments Parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage("missing value");
    const std::string value = argv[++i];
    if (flag == "--sizes") {
      arguments.sizes.clear();
      for (const std::string& part : Split(value)) {
        const std::size_t x = part.find('x');
        Size size{std::strtoull(part.c_str(), nullptr, 10),
                  x == std::string::npos ? 1 : std::atoi(part.c_str() + x + 1)};
        if (size.timers < 16 || size.rounds < 1) Usage("bad --sizes");
        arguments.sizes.push_back(size);
      }
    } else if (flag == "--pairs") {
      arguments.pairs = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--threads") {
      arguments.threads.clear();
      for (const std::string& part : Split(value))
        arguments.threads.push_back(std::atoi(part.c_str()));
    } else if (flag == "--window-per-timer-us") {
      arguments.windowPerTimerUs = std::atof(value.c_str());
      if (!(arguments.windowPerTimerUs > 0)) Usage("bad --window-per-timer-us");
    } else if (flag == "--loads") {
      arguments.loads = Split(value);
    } else if (flag == "--system") {
      arguments.systems.push_back(value);
    } else if (flag == "--memory") {
      arguments.memorySystem = value;
    } else if (flag == "--timers") {
      arguments.memoryTimers = std::strtoull(value.c_str(), nullptr, 10);
      if (arguments.memoryTimers < 1) Usage("bad --timers");
    } else {
      Usage("unknown flag");
    }
  }
  return arguments;
}

// System names hold no characters that JSON must escape.
void PrintHead(const char* load, std::size_t timers, int threads, const System& system, int round) {
  std::printf(
      "{\"load\": \"%s\", \"timers\": %zu, \"threads\": %d, \"system\": \"%s\", "
      "\"round\": %d, ",
      load, timers, threads, system.name.c_str(), round);
}

int MeasureMemory(const std::vector<System>& systems, const std::string& name, std::size_t timers) {
  const auto system = std::find_if(systems.begin(), systems.end(),
                                   [&](const System& s) { return s.name == name && s.churn; });
  if (system == systems.end()) {
    std::fprintf(stderr, "--memory: no system \"%s\" takes the churn load; these do:\n",
                 name.c_str());
    for (const System& s : systems) {
      if (s.churn) std::fprintf(stderr, "  %s\n", s.name.c_str());
    }
    return 2;
  }
  std::fprintf(stderr, "N=%zu memory: %s\n", timers, system->name.c_str());
  const MemoryFigures f = RunMemory(*system, timers);
  PrintHead("memory", timers, 1, *system, 0);
  std::printf(
      "\"heap_bytes_per_timer\": %.1f, \"rss_bytes_per_timer\": %.1f, "
      "\"idle_switches_per_sec\": %.1f}\n",
      f.heapBytesPerTimer, f.residentBytesPerTimer, f.idleSwitchesPerSec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  InstallLibraryHooks();
  const Arguments arguments = Parse(argc, argv);
  const std::vector<System> systems = AllSystems();
  if (!arguments.memorySystem.empty()) {
    return MeasureMemory(systems, arguments.memorySystem, arguments.memoryTimers);
  }

  struct Run {
    const System* system;
    int threads;
  };
  std::vector<Run> runs;
  for (const int threads : arguments.threads) {
    for (const System& system : systems) {
      if (!arguments.systems.empty() &&
          std::none_of(arguments.systems.begin(), arguments.systems.end(),
                       [&](const std::string& part) {
                         return system.name.find(part) != std::string::npos;
                       })) {
        continue;
      }
      if (std::find(system.threads.begin(), system.threads.end(), threads) !=
          system.threads.end()) {
        runs.push_back(Run{&system, threads});
      }
    }
  }

  for (const Size& size : arguments.sizes) {
    const std::size_t pairs =
        arguments.pairs != 0 ? arguments.pairs : std::max<std::size_t>(size.timers, 262144);
    const std::chrono::nanoseconds window = std::max<std::chrono::nanoseconds>(
        std::chrono::milliseconds(20),
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double, std::micro>(arguments.windowPerTimerUs *
                                                      static_cast<double>(size.timers))));
    // How long each run's starts took last time: the fire load's deadlines
    // begin well after that, so that no start comes after a deadline.
    std::map<std::pair<const System*, int>, double> startSec;
    for (int round = 0; round < size.rounds; ++round) {
      for (const std::string& load : arguments.loads) {
        const bool churn = load == "churn";
        const bool burst = load == "burst";
        if (!churn && !burst && load != "spread") Usage("unknown load");
        for (std::size_t k = 0; k < runs.size(); ++k) {
          const Run& run = runs[(k + static_cast<std::size_t>(round)) % runs.size()];
          const System& system = *run.system;
          if (churn ? !system.churn : !system.fire) continue;
          std::fprintf(stderr, "N=%zu round %d/%d %s, %d thread(s): %s\n", size.timers, round + 1,
                       size.rounds, load.c_str(), run.threads, system.name.c_str());
          double& lastStart = startSec[{&system, run.threads}];
          if (churn) {
            const ChurnFigures f = RunChurn(system, run.threads, size.timers, pairs);
            lastStart = std::max(lastStart, f.startSec);
            PrintHead("churn", size.timers, run.threads, system, round);
            std::printf(
                "\"pairs_per_sec\": %.0f, \"worst_batch_us\": %.1f, "
                "\"allocs_per_start\": %.3f, \"switches_per_kpairs\": %.1f, "
                "\"catch_up_ms\": %.1f, \"sustained_pairs_per_sec\": %.0f}\n",
                f.pairsPerSec, f.worstBatchUs, f.allocsPerStart, f.switchesPerKPairs, f.catchUpMs,
                f.sustainedPairsPerSec);
          } else {
            const double guess = 4e-6 * static_cast<double>(size.timers);
            const auto lead =
                std::chrono::milliseconds(20) +
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(3 * (lastStart > 0 ? lastStart : guess)));
            const FireFigures f = RunFire(system, run.threads, size.timers, burst, lead, window);
            lastStart = std::max(lastStart, f.startSec);
            PrintHead(load.c_str(), size.timers, run.threads, system, round);
            std::printf(
                "\"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"early\": %zu, "
                "\"overran\": %s, \"window_ms\": %.0f}\n",
                f.p50Us, f.p99Us, f.maxUs, f.early, f.overran ? "true" : "false",
                std::chrono::duration<double, std::milli>(burst ? std::chrono::nanoseconds(0)
                                                                : window)
                    .count());
          }
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
