// A loopback server with an idle timeout per connection and a deadline per
// request, its timers from LoopTimerFactory driven on the server's one
// io_context thread by the ready Asio driver (<time/service/loops/AsioLoop.h>),
// against the same server with asio::steady_timer.
//
// Server (one thread, one io_context): N connections on 127.0.0.1. Each
// request (8 bytes) restarts the connection's idle timeout and starts a
// deadline for the request; the server answers at once and cancels the
// deadline, except for the "slow" requests (a fraction), which it leaves to
// the deadline: the deadline's expiry answers them. An idle timeout closes
// its connection.
// Client (another thread, its own io_context): every connection sends a
// request, waits for the answer, and sends the next one an interval later.
// A fraction of the connections stops sending at a random moment of the run
// and goes idle, so that idle timeouts fire.
//
// Figures per run: CPU time of the server's thread over the run
// (CLOCK_THREAD_CPUTIME_ID), lateness of the timeouts that fired (expiry
// minus due time), timeouts that fired early, timeouts missed (due more than
// a grace period before the run's end and not fired), and the teardown time
// with the connections live: closing every socket and timer, until the
// io_context has run out of work and the server is destroyed.
//
// The timer code of each side lies between "timer code" marks; report.py
// --timer-lines counts it.
//
//   quorin_time_loop_server_bench [--connections N] [--seconds S] [--rounds R]
//       [--sides asio,loop] [--idle-ms I] [--deadline-ms D] [--interval-ms T]
//       [--idle-fraction F] [--slow-fraction F] [--server-cpu C] [--check]
//
// Runs R rounds of each side, interleaved, S seconds each; prints one JSON
// object per run on stdout and a summary on stderr. --server-cpu (Linux):
// the server's thread runs on CPU C alone and the client's on the process's
// other CPUs, so that the server's CPU time and lateness are its own.
// --check: the exit status is 1 if a timeout of any run fired early or was
// missed (timing figures are never checked).
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <time/service/loops/AsioLoop.h>

#include "CommandLine.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Options {
  std::size_t connections = 10000;
  double seconds = 5;
  int rounds = 2;
  std::vector<std::string> sides{"asio", "loop"};
  int idleMs = 1000;
  int deadlineMs = 200;
  int intervalMs = 250;
  double idleFraction = 0.25;
  double slowFraction = 0.01;
  int serverCpu = -1;  // any
  bool check = false;
};

// A timeout due more than this before the run's end and not fired is missed.
constexpr std::int64_t kGraceNs = 250'000'000;

// The wire: two 32-bit words, the request's number and its flags; the answer
// echoes the number with kAnswered or kTimedOut.
constexpr std::uint32_t kSlow = 1;
constexpr std::uint32_t kAnswered = 0;
constexpr std::uint32_t kTimedOut = 2;
using Message = std::array<std::uint32_t, 2>;

struct Figures {
  std::size_t requests = 0;
  std::int64_t cpuNs = 0;
  std::vector<std::int64_t> idleLateNs;
  std::vector<std::int64_t> deadlineLateNs;
  std::size_t early = 0;
  std::size_t missed = 0;
  std::size_t liveAtTeardown = 0;
  std::int64_t teardownNs = 0;
  // The run's first handler: an idle timeout started for every connection.
  std::int64_t firstStartsNs = 0;
};

template <typename TimerState>
struct Connection {
  explicit Connection(asio::io_context& io) : socket(io), timers(io) {}
  tcp::socket socket;
  Message in{};
  Message out{};
  bool open = true;
  bool awaitingDeadline = false;  // a request the deadline answers
  std::int64_t idleDueNs = 0;
  std::int64_t deadlineDueNs = 0;
  TimerState timers;
};

// What a side's timers call back into.
class TimeoutSink {
 public:
  virtual void IdleExpired(void* connection) = 0;
  virtual void DeadlineExpired(void* connection) = 0;

 protected:
  ~TimeoutSink() = default;
};

// ---- timer code: asio begin ----
// asio::steady_timer, two per connection. A restart cancels the pending wait
// (its handler still runs, with operation_aborted); a wait that had already
// expired when it was cancelled runs with success, so each handler checks
// that its wait is still the current one.
struct AsioTimers {
  struct State {
    explicit State(asio::io_context& io) : idle(io), deadline(io) {}
    asio::steady_timer idle;
    asio::steady_timer deadline;
  };
  AsioTimers(asio::io_context& /*io*/, TimeoutSink& sink) : sink_(sink) {}

  template <typename C>
  void RestartIdle(C& c, std::chrono::milliseconds idle) {
    c.timers.idle.expires_after(idle);
    c.timers.idle.async_wait([this, &c](const asio::error_code& error) {
      if (error || !c.open || c.timers.idle.expiry() > Clock::now()) return;
      sink_.IdleExpired(&c);
    });
  }
  template <typename C>
  void StartDeadline(C& c, std::chrono::milliseconds deadline) {
    c.timers.deadline.expires_after(deadline);
    c.timers.deadline.async_wait([this, &c](const asio::error_code& error) {
      if (error || !c.awaitingDeadline) return;
      sink_.DeadlineExpired(&c);
    });
  }
  template <typename C>
  void CancelDeadline(C& c) {
    c.timers.deadline.cancel();
  }
  template <typename C>
  void Close(C& c) {
    c.timers.idle.cancel();
    c.timers.deadline.cancel();
  }

  TimeoutSink& sink_;
};
// ---- timer code: asio end ----

// ---- timer code: loop begin ----
// LoopTimerFactory through the ready Asio driver: two duration timers for
// all connections, one id each per connection. Every callback runs on the
// io_context's thread, and a Cancel that returns true means the expiry never
// runs: no check in the callbacks. An id whose start has completed is stale,
// and cancelling it does nothing.
struct LoopTimers {
  struct State {
    explicit State(asio::io_context& /*io*/) {}
    Quorin::Time::TimerId* idle = nullptr;
    Quorin::Time::TimerId* deadline = nullptr;
  };
  LoopTimers(asio::io_context& io, TimeoutSink& sink)
      : driver_(io),
        idle_(driver_.Factory().CreateDurationTimer()),
        deadline_(driver_.Factory().CreateDurationTimer()),
        sink_(sink) {}

  template <typename C>
  void RestartIdle(C& c, std::chrono::milliseconds idle) {
    idle_->Cancel(c.timers.idle);
    c.timers.idle = idle_->StartWithReason(idle, [this, &c](Reason reason) {
      if (reason == Reason::FirstOutcome) sink_.IdleExpired(&c);
    });
  }
  template <typename C>
  void StartDeadline(C& c, std::chrono::milliseconds deadline) {
    c.timers.deadline = deadline_->StartWithReason(deadline, [this, &c](Reason reason) {
      if (reason == Reason::FirstOutcome) sink_.DeadlineExpired(&c);
    });
  }
  template <typename C>
  void CancelDeadline(C& c) {
    deadline_->Cancel(c.timers.deadline);
  }
  template <typename C>
  void Close(C& c) {
    idle_->Cancel(c.timers.idle);
    deadline_->Cancel(c.timers.deadline);
  }

  using Reason = Quorin::Time::ITimer::FinishReason;
  Quorin::Time::Service::Loops::AsioTimerDriver driver_;
  std::shared_ptr<Quorin::Time::IDurationTimer> idle_;
  std::shared_ptr<Quorin::Time::IDurationTimer> deadline_;
  TimeoutSink& sink_;
};
// ---- timer code: loop end ----

template <typename Timers>
class Server final : public TimeoutSink {
 public:
  using Conn = Connection<typename Timers::State>;

  Server(asio::io_context& io, const Options& options, Figures& figures,
         std::function<void()> onMeasureBegin, std::function<void()> onFinished)
      : io_(io),
        options_(options),
        figures_(figures),
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        end_(io),
        timers_(io, *this),
        onMeasureBegin_(std::move(onMeasureBegin)),
        onFinished_(std::move(onFinished)) {
    acceptor_.listen(4096);
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  void Accept() {
    conns_.push_back(std::make_unique<Conn>(io_));
    Conn* c = conns_.back().get();
    acceptor_.async_accept(c->socket, [this, c](const asio::error_code& error) {
      if (error) return;
      c->socket.set_option(tcp::no_delay(true));
      Read(*c);
      if (conns_.size() == options_.connections) {
        Begin();
      } else {
        Accept();
      }
    });
  }

  void IdleExpired(void* connection) override {
    Conn& c = *static_cast<Conn*>(connection);
    Fired(figures_.idleLateNs, c.idleDueNs);
    c.open = false;
    if (c.awaitingDeadline) timers_.CancelDeadline(c);
    c.awaitingDeadline = false;
    asio::error_code ignored;
    c.socket.close(ignored);
  }

  void DeadlineExpired(void* connection) override {
    Conn& c = *static_cast<Conn*>(connection);
    Fired(figures_.deadlineLateNs, c.deadlineDueNs);
    c.awaitingDeadline = false;
    Answer(c, kTimedOut);
  }

 private:
  void Fired(std::vector<std::int64_t>& late, std::int64_t dueNs) {
    const std::int64_t lateNs = NowNs() - dueNs;
    if (lateNs < 0) ++figures_.early;
    late.push_back(lateNs);
  }

  void Read(Conn& c) {
    asio::async_read(c.socket, asio::buffer(c.in),
                     [this, &c](const asio::error_code& error, std::size_t /*bytes*/) {
                       if (error) return PeerGone(c);
                       OnRequest(c);
                     });
  }

  void OnRequest(Conn& c) {
    ++figures_.requests;
    const std::int64_t now = NowNs();
    c.idleDueNs = now + std::int64_t{options_.idleMs} * 1'000'000;
    timers_.RestartIdle(c, std::chrono::milliseconds(options_.idleMs));
    c.deadlineDueNs = now + std::int64_t{options_.deadlineMs} * 1'000'000;
    c.awaitingDeadline = true;
    timers_.StartDeadline(c, std::chrono::milliseconds(options_.deadlineMs));
    if ((c.in[1] & kSlow) != 0) return;  // the deadline answers it
    c.awaitingDeadline = false;
    timers_.CancelDeadline(c);
    Answer(c, kAnswered);
  }

  void Answer(Conn& c, std::uint32_t outcome) {
    c.out = Message{c.in[0], outcome};
    asio::async_write(c.socket, asio::buffer(c.out),
                      [this, &c](const asio::error_code& error, std::size_t /*bytes*/) {
                        if (error) return PeerGone(c);
                        Read(c);
                      });
  }

  void PeerGone(Conn& c) {
    if (!c.open) return;
    c.open = false;
    c.awaitingDeadline = false;
    timers_.Close(c);
    asio::error_code ignored;
    c.socket.close(ignored);
  }

  // Every connection is set up: the run begins, and with it each
  // connection's idle timeout (as a server starts it on accept).
  void Begin() {
    onMeasureBegin_();
    cpuBeginNs_ = ThreadCpuNs();
    const std::int64_t now = NowNs();
    for (const auto& c : conns_) {
      if (c->idleDueNs != 0) continue;  // restarted by a request already
      c->idleDueNs = NowNs() + std::int64_t{options_.idleMs} * 1'000'000;
      timers_.RestartIdle(*c, std::chrono::milliseconds(options_.idleMs));
    }
    figures_.firstStartsNs = NowNs() - now;
    end_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options_.seconds)));
    end_.async_wait([this](const asio::error_code& error) {
      if (!error) Finish();
    });
  }

  // The run's end: the figures, then teardown with the connections live.
  void Finish() {
    figures_.cpuNs = ThreadCpuNs() - cpuBeginNs_;
    const std::int64_t now = NowNs();
    for (const auto& c : conns_) {
      if (!c->open) continue;
      ++figures_.liveAtTeardown;
      if (c->idleDueNs + kGraceNs < now) ++figures_.missed;
      if (c->awaitingDeadline && c->deadlineDueNs + kGraceNs < now) ++figures_.missed;
    }
    onFinished_();
    teardownBeginNs = NowNs();
    acceptor_.close();
    for (const auto& c : conns_) {
      if (!c->open) continue;
      c->open = false;
      timers_.Close(*c);
      asio::error_code ignored;
      c->socket.close(ignored);
    }
  }

 public:
  std::int64_t teardownBeginNs = 0;

 private:
  asio::io_context& io_;
  const Options& options_;
  Figures& figures_;
  tcp::acceptor acceptor_;
  asio::steady_timer end_;  // the run's length: the harness's, not the server's
  std::vector<std::unique_ptr<Conn>> conns_;
  Timers timers_;
  std::function<void()> onMeasureBegin_;
  std::function<void()> onFinished_;
  std::int64_t cpuBeginNs_ = 0;
};

// The client's connections: a request, its answer, the next request an
// interval later; those that go idle stop at their moment.
class Client {
 public:
  Client(asio::io_context& io, unsigned short port, const Options& options, std::uint64_t seed)
      : options_(options), endpoint_(asio::ip::make_address("127.0.0.1"), port), random_(seed) {
    conns_.reserve(options.connections);
    for (std::size_t i = 0; i < options.connections; ++i) conns_.emplace_back(io);
  }

  void Connect() {
    for (int k = 0; k < 256 && next_ < conns_.size(); ++k) ConnectNext();
  }

  // The server's signal that the run has ended: no more requests.
  void Stop() {
    stopping_ = true;
    for (C& c : conns_) {
      c.next.cancel();
      asio::error_code ignored;
      c.socket.close(ignored);
    }
  }

  std::size_t unexpectedCloses = 0;  // active connections the server closed
  // Set by the server's thread before it closes the connections at the
  // run's end.
  std::atomic<bool> ending{false};

 private:
  struct C {
    explicit C(asio::io_context& io) : socket(io), next(io) {}
    tcp::socket socket;
    asio::steady_timer next;  // the client's pacing, not measured
    Message out{};
    Message in{};
    std::uint32_t sequence = 0;
    std::int64_t idleFromNs = INT64_MAX;
  };

  void ConnectNext() {
    C& c = conns_[next_++];
    c.socket.async_connect(endpoint_, [this, &c](const asio::error_code& error) {
      if (error) {
        std::fprintf(stderr, "client: connect failed: %s\n", error.message().c_str());
        std::abort();
      }
      c.socket.set_option(tcp::no_delay(true));
      if (next_ < conns_.size()) ConnectNext();
      if (++connected_ == conns_.size()) Begin();
    });
  }

  void Begin() {
    const std::int64_t now = NowNs();
    const auto runNs = static_cast<std::int64_t>(options_.seconds * 1e9);
    const std::int64_t latestIdle = std::max<std::int64_t>(
        0, runNs - std::int64_t{options_.idleMs} * 1'000'000 - kGraceNs - 100'000'000);
    std::uniform_int_distribution<std::int64_t> idleAt(0, latestIdle);
    std::uniform_int_distribution<int> firstUs(0, options_.intervalMs * 1000);
    std::bernoulli_distribution goesIdle(options_.idleFraction);
    for (C& c : conns_) {
      if (goesIdle(random_)) c.idleFromNs = now + idleAt(random_);
      Schedule(c, std::chrono::microseconds(firstUs(random_)));
    }
  }

  void Schedule(C& c, std::chrono::microseconds after) {
    c.next.expires_after(after);
    c.next.async_wait([this, &c](const asio::error_code& error) {
      if (!error) Send(c);
    });
  }

  void Send(C& c) {
    if (stopping_ || NowNs() >= c.idleFromNs) return;  // idle from now on
    std::bernoulli_distribution slow(options_.slowFraction);
    c.out = Message{c.sequence++, slow(random_) ? kSlow : 0};
    asio::async_write(c.socket, asio::buffer(c.out),
                      [this, &c](const asio::error_code& error, std::size_t /*bytes*/) {
                        if (error) return Gone(c);
                        asio::async_read(c.socket, asio::buffer(c.in),
                                         [this, &c](const asio::error_code& e, std::size_t) {
                                           if (e) return Gone(c);
                                           Schedule(c,
                                                    std::chrono::milliseconds(options_.intervalMs));
                                         });
                      });
  }

  void Gone(C& c) {
    if (!stopping_ && !ending.load() && NowNs() < c.idleFromNs) ++unexpectedCloses;
  }

  const Options& options_;
  tcp::endpoint endpoint_;
  std::mt19937_64 random_;
  std::vector<C> conns_;
  std::size_t next_ = 0;
  std::size_t connected_ = 0;
  bool stopping_ = false;
};

// Pins the calling thread to `cpu` alone (server), or to the process's
// CPUs other than `cpu` (client). Exits when the CPU cannot be used.
void PinThread(int cpu, bool alone) {
  if (cpu < 0) return;
#if defined(__linux__)
  cpu_set_t set;
  if (cpu >= CPU_SETSIZE) {
    std::fprintf(stderr, "no CPU %d\n", cpu);
    std::exit(2);
  }
  CPU_ZERO(&set);
  if (alone) {
    CPU_SET(cpu, &set);
  } else {
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
    CPU_CLR(cpu, &set);
    if (CPU_COUNT(&set) == 0) return;  // one CPU: the client shares it
  }
  if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
    std::fprintf(stderr, "cannot run on CPU %d\n", cpu);
    std::exit(2);
  }
#else
  (void)alone;
  std::fprintf(stderr, "--server-cpu is not supported here: ignored\n");
#endif
}

template <typename Timers>
Figures RunOnce(const Options& options, std::uint64_t seed, std::size_t& unexpectedCloses) {
  Figures figures;
  asio::io_context clientIo(1);
  std::promise<unsigned short> port;
  std::future<unsigned short> portReady = port.get_future();
  std::unique_ptr<Client> client;

  std::thread server([&] {
    PinThread(options.serverCpu, true);
    asio::io_context io(1);
    auto stopClient = [&] {
      client->ending = true;
      asio::post(clientIo, [&] { client->Stop(); });
    };
    auto instance = std::make_unique<Server<Timers>>(
        io, options, figures, [] {}, stopClient);
    port.set_value(instance->Port());
    instance->Accept();
    io.run();  // returns once teardown has left nothing to run
    const std::int64_t begun = instance->teardownBeginNs;
    instance.reset();
    figures.teardownNs = NowNs() - begun;
  });
  client = std::make_unique<Client>(clientIo, portReady.get(), options, seed);
  client->Connect();
  clientIo.run();
  server.join();
  unexpectedCloses = client->unexpectedCloses;
  return figures;
}

double PercentileUs(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index =
      std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return static_cast<double>(values[index]) / 1000.0;
}

using Quorin::ServiceBench::Split;

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "%s\nusage: quorin_time_loop_server_bench [--connections N] [--seconds S] "
               "[--rounds R] [--sides asio,loop] [--idle-ms I] [--deadline-ms D] "
               "[--interval-ms T] [--idle-fraction F] [--slow-fraction F] [--server-cpu C] "
               "[--check]\n",
               problem);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--check") {
      o.check = true;
      continue;
    }
    if (i + 1 >= argc) Usage("missing value");
    const std::string value = argv[++i];
    if (flag == "--connections") {
      o.connections = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--seconds") {
      o.seconds = std::atof(value.c_str());
    } else if (flag == "--rounds") {
      o.rounds = std::atoi(value.c_str());
    } else if (flag == "--sides") {
      o.sides = Split(value);
    } else if (flag == "--idle-ms") {
      o.idleMs = std::atoi(value.c_str());
    } else if (flag == "--deadline-ms") {
      o.deadlineMs = std::atoi(value.c_str());
    } else if (flag == "--interval-ms") {
      o.intervalMs = std::atoi(value.c_str());
    } else if (flag == "--idle-fraction") {
      o.idleFraction = std::atof(value.c_str());
    } else if (flag == "--slow-fraction") {
      o.slowFraction = std::atof(value.c_str());
    } else if (flag == "--server-cpu") {
      o.serverCpu = std::atoi(value.c_str());
    } else {
      Usage("unknown flag");
    }
  }
  if (o.connections < 1 || !(o.seconds > 0) || o.rounds < 1 || o.idleMs < 1 || o.deadlineMs < 1 ||
      o.intervalMs < 1 || o.intervalMs >= o.idleMs || o.serverCpu < -1)
    Usage("bad value (the interval must be shorter than the idle timeout)");
  for (const std::string& side : o.sides) {
    if (side != "asio" && side != "loop") Usage("unknown side");
  }
  return o;
}

// Two descriptors per connection (both ends live in this process) and some
// to spare: the soft limit raised as far as the hard one allows, and fewer
// connections if even that is short.
void FitDescriptors(Options& options) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = 2 * options.connections + 64;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < wanted) {
    const std::size_t fit = (limit.rlim_cur - 64) / 2;
    std::fprintf(stderr, "descriptor limit %llu: %zu connections instead of %zu\n",
                 static_cast<unsigned long long>(limit.rlim_cur), fit, options.connections);
    options.connections = fit;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = Parse(argc, argv);
  FitDescriptors(options);
  PinThread(options.serverCpu, false);  // the client runs on this thread
  bool failed = false;
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t k = 0; k < options.sides.size(); ++k) {
      const std::string& side =
          options.sides[(k + static_cast<std::size_t>(round)) % options.sides.size()];
      std::fprintf(stderr, "round %d/%d: %s, %zu connections, %.1f s\n", round + 1, options.rounds,
                   side.c_str(), options.connections, options.seconds);
      std::size_t unexpected = 0;
      const std::uint64_t seed = 1234 + static_cast<std::uint64_t>(round);
      const Figures f = side == "asio" ? RunOnce<AsioTimers>(options, seed, unexpected)
                                       : RunOnce<LoopTimers>(options, seed, unexpected);
      std::vector<std::int64_t> all = f.idleLateNs;
      all.insert(all.end(), f.deadlineLateNs.begin(), f.deadlineLateNs.end());
      std::printf(
          "{\"load\": \"server\", \"system\": \"%s\", \"round\": %d, \"connections\": %zu, "
          "\"seconds\": %.1f, \"requests\": %zu, \"cpu_ms\": %.1f, \"cpu_us_per_request\": %.3f, "
          "\"idle_fired\": %zu, \"deadline_fired\": %zu, \"late_p50_us\": %.1f, "
          "\"late_p99_us\": %.1f, \"late_max_us\": %.1f, \"idle_p99_us\": %.1f, "
          "\"idle_max_us\": %.1f, \"deadline_p99_us\": %.1f, \"deadline_max_us\": %.1f, "
          "\"early\": %zu, \"missed\": %zu, "
          "\"unexpected_closes\": %zu, \"live_at_teardown\": %zu, \"teardown_ms\": %.2f, "
          "\"first_starts_ms\": %.2f}\n",
          side == "asio" ? "Asio steady_timer" : "loop factory", round, options.connections,
          options.seconds, f.requests, static_cast<double>(f.cpuNs) / 1e6,
          f.requests != 0 ? static_cast<double>(f.cpuNs) / 1e3 / static_cast<double>(f.requests)
                          : 0.0,
          f.idleLateNs.size(), f.deadlineLateNs.size(), PercentileUs(all, 0.5),
          PercentileUs(all, 0.99), PercentileUs(all, 1.0), PercentileUs(f.idleLateNs, 0.99),
          PercentileUs(f.idleLateNs, 1.0), PercentileUs(f.deadlineLateNs, 0.99),
          PercentileUs(f.deadlineLateNs, 1.0), f.early, f.missed, unexpected, f.liveAtTeardown,
          static_cast<double>(f.teardownNs) / 1e6, static_cast<double>(f.firstStartsNs) / 1e6);
      std::fflush(stdout);
      failed = failed || f.early != 0 || f.missed != 0;
    }
  }
  if (options.check && failed) {
    std::fprintf(stderr, "a timeout fired early or was missed\n");
    return 1;
  }
  return 0;
}
