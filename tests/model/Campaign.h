// Campaign.h: many seeded sequences against one factory, with a reproducer on failure.
//
// Each seed's sequence is generated, normalized, predicted by the model and
// performed on a fresh target. The first sequence whose trace differs from
// the model's is shrunk, and the report names the seed, the shortest failing
// sequence as numbered steps, and the first step where factory and model part
// (both sides written out).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Generator.h"
#include "Runner.h"
#include "TimerModel.h"

namespace Quorin::Time::ModelTest {

struct Campaign {
  std::string factoryName;  // for the report
  std::string testName;     // the GoogleTest filter that runs this campaign alone
  GeneratorOptions generator;
  ModelOptions model;
  std::function<std::unique_ptr<Target>()> makeTarget;
  RunOptions run;           // for the sequences themselves
  RunOptions shrinkRun;     // for the shrinker's candidates
  int shrinkBudget = 1000;  // candidates tried at most
};

struct CampaignResult {
  std::uint64_t sequences = 0;  // how many ran
  std::string failure;          // the report of the first failing seed; empty if none
};

// Runs the seeds first, first + 1, ... until `count` have run or `bound` has
// passed, and stops at the first failure.
CampaignResult RunCampaign(const Campaign& campaign, std::uint64_t first, std::uint64_t count,
                           std::chrono::steady_clock::duration bound);

}  // namespace Quorin::Time::ModelTest
