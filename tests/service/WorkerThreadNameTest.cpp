// The service's worker thread carries the name "quorin-timer", as the
// platform reports it (Linux: pthread_getname_np and /proc, which top and ps
// read; Windows: GetThreadDescription), while the thread that created the
// factory keeps its own. Built for Linux and Windows only (the build says
// so elsewhere); skipped on a Windows without thread descriptions.
#include <time/service/ThreadTimerFactory.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace {

#if defined(__linux__)

constexpr bool kPlatformReportsNames = true;

// The calling thread's name as pthread_getname_np and /proc report it.
std::vector<std::string> NamesOfThisThread() {
  std::vector<std::string> names;
  char name[16] = {};  // Linux's limit, the terminating zero included
  names.emplace_back(pthread_getname_np(pthread_self(), name, sizeof name) == 0 ? name
                                                                                : "(unreadable)");
  const long tid = syscall(SYS_gettid);
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string line;
  names.push_back(std::getline(comm, line) ? line : "(unreadable)");
  return names;
}

#elif defined(_WIN32)

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

GetThreadDescriptionFunction FindGetThreadDescription() {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const FARPROC found =
      kernel32 == nullptr ? nullptr : GetProcAddress(kernel32, "GetThreadDescription");
  return reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(found));
}

const bool kPlatformReportsNames = FindGetThreadDescription() != nullptr;

// The calling thread's description, narrowed (the names here are ASCII).
std::vector<std::string> NamesOfThisThread() {
  PWSTR description = nullptr;
  if (FAILED(FindGetThreadDescription()(GetCurrentThread(), &description))) {
    return {"(unreadable)"};
  }
  std::string name;
  for (PWSTR c = description; *c != L'\0'; ++c) name.push_back(static_cast<char>(*c));
  LocalFree(description);
  return {name};
}

#endif

TEST(WorkerThreadName, CallbacksRunOnAThreadNamedQuorinTimer) {
  if (!kPlatformReportsNames) GTEST_SKIP() << "this Windows has no GetThreadDescription";
  const std::vector<std::string> creator = NamesOfThisThread();
  for (const std::string& name : creator) ASSERT_NE(name, "quorin-timer");

  std::promise<std::vector<std::string>> seen;
  Quorin::Time::Service::ThreadTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  timer->Start(
      Quorin::Time::Duration(0), [&] { seen.set_value(NamesOfThisThread()); }, nullptr);
  auto names = seen.get_future();
  ASSERT_EQ(names.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  for (const std::string& name : names.get()) EXPECT_EQ(name, "quorin-timer");
  EXPECT_EQ(NamesOfThisThread(), creator) << "the creating thread was renamed";
}

}  // namespace
