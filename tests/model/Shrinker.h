// Shrinker.h: the shortest failing sequence that dropping operations finds.
//
// Removes runs of operations, halving their length down to one, while the
// sequence still fails, then tries to plainer forms of what is left (no
// callback action, both callbacks through Start). Every candidate is
// normalized before it is tried.
#pragma once

#include <functional>

#include "Sequence.h"

namespace Quorin::Time::ModelTest {

// `fails` decides a candidate; it is called at most `budget` times.
Sequence Shrink(const Sequence& failing, const std::function<bool(const Sequence&)>& fails,
                int budget);

}  // namespace Quorin::Time::ModelTest
