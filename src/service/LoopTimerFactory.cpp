/*
 * Runs timers on an application's own loop: the factory holds one engine in loop mode and forwards
 * to it. The loop calls RunDue, then waits no longer than TimeUntilDue before calling it again.
 * Timers of both kinds are made on that engine, which the destructor stops.
 */
#include <time/service/LoopTimerFactory.h>

#include <stdexcept>
#include <utility>

#include "ServiceEngine.h"
#include "ServiceTimers.h"

namespace Quorin::Time::Service {

namespace {

Detail::ServiceEngine::Options EngineOptions(LoopTimerFactory::Options options) {
  Detail::ServiceEngine::Options engine;
  engine.pollInterval = options.pollInterval;
  engine.onCallbackException = std::move(options.onCallbackException);
  engine.loop = true;
  engine.wake = std::move(options.wake);
  engine.factoryName = "LoopTimerFactory";
  return engine;
}

}  // namespace

LoopTimerFactory::LoopTimerFactory() : LoopTimerFactory(Options()) {}

LoopTimerFactory::LoopTimerFactory(Options options)
    : engine_(std::make_shared<Detail::ServiceEngine>(EngineOptions(std::move(options)))) {}

LoopTimerFactory::~LoopTimerFactory() {
  engine_->StopAndDrainLoop();
}

std::size_t LoopTimerFactory::RunDue() {
  // A callback may destroy the factory: the round keeps the engine alive and
  // touches nothing of the factory after it has begun.
  const std::shared_ptr<Detail::ServiceEngine> engine = engine_;
  // Returns 0 without a round when called from a callback that a round is running, or once the
  // engine is stopping.
  return engine->RunDue();
}

std::chrono::nanoseconds LoopTimerFactory::TimeUntilDue() const {
  // Zero while a request is queued; nanoseconds::max() when nothing is scheduled, so adding it to
  // a time point would overflow.
  return engine_->TimeUntilDue();
}

std::shared_ptr<IDurationTimer> LoopTimerFactory::CreateDurationTimer() {
  return Detail::MakeDurationTimer(engine_);
}

std::shared_ptr<IDeadlineTimer> LoopTimerFactory::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  // Rejected before the engine is involved, so a null clock leaves nothing to undo.
  if (!clock) throw std::invalid_argument("LoopTimerFactory: a deadline timer needs a clock");
  return Detail::MakeDeadlineTimer(engine_, clock);
}

}  // namespace Quorin::Time::Service
