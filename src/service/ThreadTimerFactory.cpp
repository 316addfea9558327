#include <time/service/ThreadTimerFactory.h>

#include <stdexcept>
#include <utility>

#include "ServiceEngine.h"
#include "ServiceTimers.h"
#include "ThreadName.h"

namespace Quorin::Time::Service {

ThreadTimerFactory::ThreadTimerFactory() : ThreadTimerFactory(Options()) {}

namespace {

Detail::ServiceEngine::Options EngineOptions(ThreadTimerFactory::Options options) {
  Detail::ServiceEngine::Options engine;
  engine.pollInterval = options.pollInterval;
  engine.onCallbackException = std::move(options.onCallbackException);
  return engine;
}

}  // namespace

ThreadTimerFactory::ThreadTimerFactory(Options options)
    : engine_(std::make_shared<Detail::ServiceEngine>(EngineOptions(std::move(options)))),
      worker_([engine = engine_] {
        Detail::NameCurrentThread(Detail::kWorkerThreadName);
        engine->Run();
      }) {}

ThreadTimerFactory::~ThreadTimerFactory() {
  engine_->Stop();
  // From one of its own callbacks the worker cannot join itself: it ends by
  // itself once that callback returns. Either way what is left completes on
  // this thread, once the worker runs no more callbacks or runs this one.
  if (worker_.get_id() == std::this_thread::get_id()) {
    engine_->Drain();
    worker_.detach();
  } else {
    worker_.join();
    engine_->Drain();
  }
}

std::shared_ptr<IDurationTimer> ThreadTimerFactory::CreateDurationTimer() {
  return Detail::MakeDurationTimer(engine_);
}

std::shared_ptr<IDeadlineTimer> ThreadTimerFactory::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  if (!clock) throw std::invalid_argument("ThreadTimerFactory: a deadline timer needs a clock");
  return Detail::MakeDeadlineTimer(engine_, clock);
}

}  // namespace Quorin::Time::Service
