/*
 * Takes seeds one at a time, compares the model's trace of each sequence with that of a fresh
 * target, and stops at the first seed where they differ. Check makes one such comparison and
 * serves the first run, the shrinker's candidates and the reruns before reporting. The failing
 * sequence is shrunk and rerun with the full options, and Report then only formats the sequence
 * and traces it is handed.
 */
#include "Campaign.h"

#include <sstream>

#include "Shrinker.h"
#include "Trace.h"

namespace Quorin::Time::ModelTest {

namespace {

// Where `sequence` (normalized) departs from the model; npos if nowhere.
struct Departure {
  std::size_t step = std::string::npos;
  Trace expected;
  Trace observed;
};

Departure Check(const Campaign& campaign, const Sequence& sequence, const RunOptions& run) {
  Departure departure;
  departure.expected = Predict(sequence, campaign.model);
  const std::unique_ptr<Target> target = campaign.makeTarget();
  departure.observed = Run(*target, sequence, departure.expected, run);
  const std::size_t step = FirstDifference(departure.expected, departure.observed);
  // FirstDifference gives the length of the expected trace when nothing differs; step then stays
  // npos, which the callers test for.
  if (step != departure.expected.size()) departure.step = step;
  return departure;
}

std::string Report(const Campaign& campaign, std::uint64_t seed, const Sequence& original,
                   const Sequence& shortest, const Departure& departure, bool reproduced) {
  const std::string rerun =
      "Rerun the whole sequence with QUORIN_TIME_MODEL_SEED=" + std::to_string(seed) +
      " QUORIN_TIME_MODEL_SEQUENCES=1 and " + "--gtest_filter=" + campaign.testName + "\n";
  std::ostringstream out;
  out << campaign.factoryName << " departs from the model of the timer contract.\n"
      << "Seed " << seed << "; shortest failing sequence found (" << shortest.size() << " of "
      << original.size() << " operations), performed from the test's thread:\n"
      << Describe(shortest) << "  " << shortest.size() + 1
      << ". (end) destroy the factory, then every timer left\n";
  // Traces count from 0 and the text from 1: step 4 prints as 5, the number that (end) gets after
  // 4 operations.
  const std::size_t step = departure.step;
  if (!reproduced) {
    out << "The shortest sequence did not fail again, nor did this one when run once more: "
           "the failure depends on timing. As first found:\n";
  }
  out << "First difference at step " << step + 1 << ":\n";
  const auto side = [&](const char* name, const Trace& trace) {
    out << "  " << name << ": ";
    if (step < trace.size()) {
      out << Describe(trace[step]) << "\n";
    } else {
      out << "(the run stopped before this step)\n";
    }
  };
  side("model   ", departure.expected);
  side("factory ", departure.observed);
  out << rerun;
  return out.str();
}

}  // namespace

CampaignResult RunCampaign(const Campaign& campaign, std::uint64_t first, std::uint64_t count,
                           std::chrono::steady_clock::duration bound) {
  CampaignResult result;
  const auto end = std::chrono::steady_clock::now() + bound;
  for (std::uint64_t seed = first; result.sequences < count; ++seed) {
    // The first sequence runs even if bound is zero. Time is checked only between sequences, so a
    // run or a shrink can overrun it.
    if (result.sequences > 0 && std::chrono::steady_clock::now() >= end) break;
    ++result.sequences;
    const Sequence sequence = Normalize(Generate(seed, campaign.generator));
    const Departure found = Check(campaign, sequence, campaign.run);
    if (found.step == std::string::npos) continue;
    const Sequence shortest = Relabel(Shrink(
        sequence,
        [&](const Sequence& candidate) {
          // Any departure counts, even at another step than the one first found.
          return Check(campaign, candidate, campaign.shrinkRun).step != std::string::npos;
        },
        campaign.shrinkBudget));
    // The shortest sequence once more, with the full patience, for the report.
    Departure departure = Check(campaign, shortest, campaign.run);
    // Must be chosen before the next line overwrites departure. If neither rerun fails, this is
    // the original sequence, which is the one found belongs to, so the printed steps and traces
    // still match.
    const Sequence& shown = departure.step == std::string::npos ? sequence : shortest;
    if (departure.step == std::string::npos) departure = Check(campaign, sequence, campaign.run);
    // A departure that depends on timing is shown as first found.
    const bool reproduced = departure.step != std::string::npos;
    if (!reproduced) departure = found;
    result.failure = Report(campaign, seed, sequence, shown, departure, reproduced);
    return result;
  }
  return result;
}

}  // namespace Quorin::Time::ModelTest
