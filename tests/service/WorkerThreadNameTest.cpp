// The service's worker thread carries the name "quorin-timer", as
// pthread_getname_np and /proc (what top and ps read) report it, while the
// thread that created the factory keeps its own. Linux only (the build skips
// it elsewhere).
#include <time/service/ThreadTimerFactory.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

namespace {

std::string PthreadNameOfThisThread() {
  char name[16] = {};  // Linux's limit, the terminating zero included
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "(unreadable)";
  return name;
}

std::string ProcNameOfThisThread() {
  const long tid = syscall(SYS_gettid);
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  if (!std::getline(comm, name)) return "(unreadable)";
  return name;
}

struct Names {
  std::string pthread;
  std::string proc;
};

TEST(WorkerThreadName, CallbacksRunOnAThreadNamedQuorinTimer) {
  const std::string creator = PthreadNameOfThisThread();
  ASSERT_NE(creator, "quorin-timer");

  std::promise<Names> seen;
  Quorin::Time::Service::ThreadTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  timer->Start(
      Quorin::Time::Duration(0),
      [&] {
        seen.set_value({PthreadNameOfThisThread(), ProcNameOfThisThread()});
      },
      nullptr);
  auto names = seen.get_future();
  ASSERT_EQ(names.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Names worker = names.get();

  EXPECT_EQ(worker.pthread, "quorin-timer");
  EXPECT_EQ(worker.proc, "quorin-timer");
  EXPECT_EQ(PthreadNameOfThisThread(), creator) << "the creating thread was renamed";
}

}  // namespace
