/*
 * Cuts a failing sequence down by trying smaller candidates and keeping those that still fail.
 * Shrink repeats DropRuns until a pass no longer shortens the sequence, then gives Simplify one
 * pass over what remains. Both send their candidates through Search::Try, which alone replaces the
 * best sequence and spends the shared budget.
 */
#include "Shrinker.h"

#include <vector>

namespace Quorin::Time::ModelTest {

namespace {

class Search {
 public:
  Search(const std::function<bool(const Sequence&)>& fails, int budget)
      : fails_(fails), budget_(budget) {}

  // Whether `candidate` (normalized) still fails; keeps it if so.
  bool Try(const Sequence& candidate, Sequence& best) {
    if (budget_ <= 0) return false;
    const Sequence normalized = Normalize(candidate);
    // Normalizing decides the real length, so the check comes after it; a candidate turned away
    // here costs no budget.
    if (normalized.size() > best.size()) return false;
    --budget_;
    if (!fails_(normalized)) return false;
    best = normalized;
    return true;
  }

  bool Exhausted() const { return budget_ <= 0; }

 private:
  // Held by reference: the function must outlive the Search, which Shrink ensures by keeping the
  // Search local.
  const std::function<bool(const Sequence&)>& fails_;
  int budget_;
};

void DropRuns(Search& search, Sequence& best) {
  for (std::size_t run = best.size() / 2; run >= 1 && !search.Exhausted();) {
    bool dropped = false;
    for (std::size_t first = 0; first < best.size() && !search.Exhausted();) {
      Sequence candidate;
      candidate.reserve(best.size());
      for (std::size_t i = 0; i < best.size(); ++i) {
        if (i < first || i >= first + run) candidate.push_back(best[i]);
      }
      if (search.Try(candidate, best)) {
        dropped = true;  // the next run now starts at `first`
      } else {
        first += run;
      }
    }
    // Length one is repeated while it still drops something, since one removal can make another
    // possible; longer runs are halved after every pass. Eight operations give the lengths 4, 2
    // and 1.
    if (!dropped || run > 1) run /= 2;
    if (run == 0) break;
  }
}

void Simplify(Search& search, Sequence& best) {
  for (std::size_t i = 0; i < best.size() && !search.Exhausted(); ++i) {
    if (best[i].type != OpType::Start) continue;
    Op plain = best[i];
    plain.action = Action::None;
    plain.adapter = Adapter::TwoCallbacks;
    plain.callbacks = Callbacks::Both;
    // Trying a start that is already plain would spend a call on an unchanged sequence.
    if (plain.adapter == best[i].adapter && plain.callbacks == best[i].callbacks &&
        plain.action == best[i].action) {
      continue;
    }
    Sequence candidate = best;
    candidate[i] = plain;
    search.Try(candidate, best);
  }
}

}  // namespace

Sequence Shrink(const Sequence& failing, const std::function<bool(const Sequence&)>& fails,
                int budget) {
  Search search(fails, budget);
  Sequence best = Normalize(failing);
  std::size_t before = 0;
  do {
    before = best.size();
    DropRuns(search, best);
  } while (best.size() < before && !search.Exhausted());
  Simplify(search, best);
  return best;
}

}  // namespace Quorin::Time::ModelTest
