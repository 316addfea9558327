// Timers on an Asio io_context: the driver runs the factory's RunDue in the
// io_context's handlers, so every callback runs on the thread in io.run().
#include <time/service/loops/AsioLoop.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;

int main() {
  asio::io_context io;
  Quorin::Time::Service::Loops::AsioTimerDriver timers(io);
  const auto idle = timers.Factory().CreateDurationTimer();
  const auto request = timers.Factory().CreateDurationTimer();
  const std::thread::id loop = std::this_thread::get_id();
  idle->Start(
      30ms,
      [&] { std::printf("idle timeout, on the loop: %d\n", loop == std::this_thread::get_id()); },
      [] {});
  // From another thread: the driver posts a wake to the io_context.
  std::thread other([&] {
    request->Start(
        10ms, [] { std::puts("request deadline passed"); }, [] {});
  });
  io.run();  // returns once nothing is pending
  other.join();
}
