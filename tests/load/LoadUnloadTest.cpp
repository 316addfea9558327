// Loads and unloads libquorin_time at run time.
//
//   quorin_time_load_test LIBRARY COUNT
//
// First COUNT times dlopen and dlclose with nothing in between, then once with
// calls: objects are constructed in local buffers through their exported
// constructor symbols, used through their vtables only, and destroyed through
// their destructor symbols. The executable does not link the library, so any
// direct reference to it would fail to link. After each phase the library must
// really be gone from the process. Run under valgrind, nothing may leak.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include <time/Chronometer.h>
#include <time/ClockFactory.h>
#include <time/SteadyClock.h>
#include <time/SystemClock.h>

namespace {
using Quorin::Time::ClockFactory;
using Quorin::Time::IChronometer;
using Quorin::Time::IClock;
using Quorin::Time::ISystemClock;
using Quorin::Time::SteadyClock;
using Quorin::Time::SystemClock;
using Quorin::Time::TimePoint;

// A complete-object constructor or destructor, called with `this` only.
using Structor = void (*)(void*);

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

Structor Resolve(void* handle, const char* symbol) {
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    std::fprintf(stderr, "FAILED: dlsym %s: %s\n", symbol, dlerror());
    std::exit(1);
  }
  return reinterpret_cast<Structor>(address);
}

bool Resident(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Constructs a T in its own storage through the library's symbols and
// destroys it again when the scope ends.
template <typename T>
class Foreign {
 public:
  Foreign(void* handle, const char* constructor, const char* destructor)
      : destroy_(Resolve(handle, destructor)) {
    Resolve(handle, constructor)(storage_);
  }
  Foreign(const Foreign&) = delete;
  Foreign& operator=(const Foreign&) = delete;
  ~Foreign() { destroy_(storage_); }
  T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  Structor destroy_;
};

void UseLibrary(void* handle) {
  {
    Foreign<SteadyClock> steady(handle, "_ZN6Quorin4Time11SteadyClockC1Ev",
                                "_ZN6Quorin4Time11SteadyClockD1Ev");
    const IClock& clock = steady.Get();
    const TimePoint first = clock.Now();
    Check(clock.Now() >= first, "SteadyClock::Now never decreases");
  }
  {
    Foreign<SystemClock> system(handle, "_ZN6Quorin4Time11SystemClockC1Ev",
                                "_ZN6Quorin4Time11SystemClockD1Ev");
    const ISystemClock& clock = system.Get();
    Check(clock.ToTimeT(clock.FromTimeT(1234567890)) == 1234567890, "FromTimeT round trip");
    Check(clock.ToTimeT(clock.Now()) > 0, "SystemClock::Now after 1970");
  }
  {
    Foreign<ClockFactory> factory(handle, "_ZN6Quorin4Time12ClockFactoryC1Ev",
                                  "_ZN6Quorin4Time12ClockFactoryD1Ev");
    const std::shared_ptr<IChronometer> chronometer = factory.Get().CreateChronometer();
    Check(chronometer != nullptr && chronometer.use_count() == 1, "CreateChronometer");
    if (chronometer) {
      Check(chronometer->GetCurrentTimeStamp().count() >= 0, "elapsed time not negative");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY COUNT\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const int count = std::atoi(argv[2]);

  Check(!Resident(path), "library not loaded at start");
  for (int i = 0; i < count; ++i) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "FAILED: dlopen %s: %s\n", path, dlerror());
      return 1;
    }
    Check(dlclose(handle) == 0, "dlclose");
  }
  Check(!Resident(path), "library unloaded after the load loop");

  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "FAILED: dlopen %s: %s\n", path, dlerror());
    return 1;
  }
  UseLibrary(handle);
  Check(dlclose(handle) == 0, "dlclose after calls");
  Check(!Resident(path), "library unloaded after calls");

  if (failures != 0) return 1;
  std::printf("loaded and unloaded %d times, then once with calls: passed\n", count);
  return 0;
}
