// The differential test: seeded random sequences of timer operations, each
// performed on ManualTimerFactory, ThreadTimerFactory and LoopTimerFactory and compared with
// the model of the timer contract (TimerModel.h). The double's sequences also
// use its own factory-level Cancel, IsPending and PendingCount.
//
// Environment (for longer runs, e.g. the CI step, and for reproducing):
//   QUORIN_TIME_MODEL_SEED       first seed (default 1)
//   QUORIN_TIME_MODEL_SEQUENCES  sequences per factory (defaults below)
//   QUORIN_TIME_MODEL_SECONDS    time bound per factory, in seconds (default 6)
//   QUORIN_TIME_MODEL_LEAVE_OUT  comma-separated parts the generator leaves
//                                out, to look past a known departure:
//                                neighbour, empty-completions,
//                                callback-actions, teardown,
//                                racing-teardown
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Campaign.h"
#include "Targets.h"

namespace {

using namespace Quorin::Time::ModelTest;

std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

bool LeftOut(const char* part) {
  const char* value = std::getenv("QUORIN_TIME_MODEL_LEAVE_OUT");
  if (value == nullptr) return false;
  const std::string list = std::string(",") + value + ",";
  return list.find(std::string(",") + part + ",") != std::string::npos;
}

GeneratorOptions Generator(bool realTime, int length) {
  GeneratorOptions options;
  options.realTime = realTime;
  options.length = length;
  options.neighbour = !LeftOut("neighbour");
  options.emptyCompletions = !LeftOut("empty-completions");
  options.callbackActions = !LeftOut("callback-actions");
  options.teardown = !LeftOut("teardown");
  options.racingTeardown = !LeftOut("racing-teardown");
  return options;
}

void RunAll(Campaign& campaign, std::uint64_t defaultCount) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  campaign.testName = std::string(test->test_suite_name()) + "." + test->name();
  campaign.run.neighbour = campaign.generator.neighbour;
  campaign.shrinkRun.neighbour = campaign.generator.neighbour;
  // The time bound keeps slow runs (valgrind, sanitizers, emulators) short.
  const std::uint64_t count = FromEnvironment("QUORIN_TIME_MODEL_SEQUENCES", defaultCount);
  const std::uint64_t first = FromEnvironment("QUORIN_TIME_MODEL_SEED", 1);
  const auto bound = std::chrono::seconds(FromEnvironment("QUORIN_TIME_MODEL_SECONDS", 6));
  const CampaignResult result = RunCampaign(campaign, first, count, bound);
  EXPECT_TRUE(result.failure.empty()) << result.failure;
  std::cout << campaign.factoryName << ": " << result.sequences << " sequences from seed " << first
            << "\n";
}

TEST(DifferentialTest, ManualTimerFactoryMatchesTheModel) {
  Campaign campaign;
  campaign.factoryName = "ManualTimerFactory";
  campaign.generator = Generator(false, 40);
  campaign.generator.doubleCalls = true;
  campaign.model.countsDeliveries = true;
  campaign.makeTarget = MakeManualTarget;
  campaign.shrinkBudget = 2000;
  RunAll(campaign, 5000);
}

// The service's worker polls the manual clocks every millisecond; the
// generator makes only orders that real time cannot change (Generator.h).
TEST(DifferentialTest, ThreadTimerFactoryMatchesTheModel) {
  Campaign campaign;
  campaign.factoryName = "ThreadTimerFactory";
  campaign.generator = Generator(true, 30);
  campaign.model.worker = true;
  campaign.model.realTimeDurations = true;
  campaign.makeTarget = MakeServiceTarget;
  // A candidate that fails by a missing completion costs the whole wait.
  campaign.shrinkRun.patience = std::chrono::milliseconds(2000);
  campaign.shrinkBudget = 150;
  RunAll(campaign, 1000);
}

// The loop-driven factory on the same engine: a loop thread runs RunDue,
// the runner's thread makes every request off the loop, and the model is
// that of a factory delivering on a thread of its own.
TEST(DifferentialTest, LoopTimerFactoryMatchesTheModel) {
  Campaign campaign;
  campaign.factoryName = "LoopTimerFactory";
  campaign.generator = Generator(true, 30);
  campaign.model.worker = true;
  campaign.model.realTimeDurations = true;
  campaign.makeTarget = MakeLoopTarget;
  campaign.shrinkRun.patience = std::chrono::milliseconds(2000);
  campaign.shrinkBudget = 150;
  RunAll(campaign, 1000);
}

// The machinery on a departure made on purpose: the double compared with the
// model of a factory that delivers on a worker. The report must name the
// seed and shrink the sequence to a few operations.
TEST(DifferentialTest, AFailingSeedIsReportedWithAShortSequence) {
  Campaign campaign;
  campaign.factoryName = "ManualTimerFactory";
  campaign.testName = "DifferentialTest.AFailingSeedIsReportedWithAShortSequence";
  campaign.generator = Generator(false, 40);
  campaign.model.worker = true;
  campaign.makeTarget = MakeManualTarget;
  const CampaignResult result = RunCampaign(campaign, 1, 100, std::chrono::seconds(6));
  ASSERT_FALSE(result.failure.empty());
  EXPECT_NE(result.failure.find("Seed " + std::to_string(result.sequences) + ";"),
            std::string::npos)
      << result.failure;
  const std::string marker = "shortest failing sequence found (";
  const std::size_t at = result.failure.find(marker);
  ASSERT_NE(at, std::string::npos) << result.failure;
  EXPECT_LE(std::stoi(result.failure.substr(at + marker.size())), 4) << result.failure;
  EXPECT_NE(result.failure.find("First difference at step"), std::string::npos) << result.failure;
}

}  // namespace
