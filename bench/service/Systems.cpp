// The rows of the tables: each system driven as its users drive it.
#include "Subjects.h"

namespace Quorin::ServiceBench {

// Builds only descriptions: no subject exists until a row's `make` is called with a setup, so each
// round can get a fresh one. The order of the calls below is the order of the rows.
std::vector<System> AllSystems() {
  std::vector<System> systems;
  auto add = [&](std::string name, bool churn, bool fire, std::vector<int> threads,
                 std::function<std::unique_ptr<Subject>(const SubjectSetup&)> make) {
    // Fills the aggregate by position, so the arguments must follow System's member order; `churn`
    // and `fire` are both bool, and swapping them would still compile.
    systems.push_back(System{std::move(name), churn, fire, std::move(threads), std::move(make)});
  };
  add("service, public Start", true, true, {1, 4},
      [](const SubjectSetup& s) { return MakeServiceSubject(s, true); });
  add("service, StartWithReason", true, true, {1, 4},
      [](const SubjectSetup& s) { return MakeServiceSubject(s, false); });
  add("loop factory, public Start", true, true, {1},
      [](const SubjectSetup& s) { return MakeLoopSubject(s, true); });
  add("loop factory, StartWithReason", true, true, {1},
      [](const SubjectSetup& s) { return MakeLoopSubject(s, false); });
  // The flag passed to the maker and the thread list must agree: in-loop rows allow only {1},
  // since their single driving thread is the loop's thread.
  add("Asio steady_timer, from other threads", true, true, {1, 4},
      [](const SubjectSetup& s) { return MakeAsioSubject(s, false); });
  add("Asio steady_timer, in its loop", true, true, {1},
      [](const SubjectSetup& s) { return MakeAsioSubject(s, true); });
  add("libevent, in its loop (min-heap)", true, true, {1},
      [](const SubjectSetup& s) { return MakeLibeventSubject(s, true, false); });
  // Common timeouts need equal durations: the churn load only.
  add("libevent, in its loop, common timeout", true, false, {1},
      [](const SubjectSetup& s) { return MakeLibeventSubject(s, true, true); });
  // The log picks the timeout kind per load: null for churn, whose equal 30 s timeouts can share a
  // common timeout; set for fire, whose deadlines differ, so the min-heap is used.
  add("libevent, locked, from other threads", true, true, {1, 4},
      [](const SubjectSetup& s) { return MakeLibeventSubject(s, false, s.log == nullptr); });
  add("libuv, in its loop", true, true, {1},
      [](const SubjectSetup& s) { return MakeLibuvSubject(s); });
  add("floor: a reset's least work, in its loop", true, false, {1},
      [](const SubjectSetup& s) { return MakeFloorSubject(s, true); });
  add("floor without its clock read (early starts), in its loop", true, false, {1},
      [](const SubjectSetup& s) { return MakeFloorSubject(s, false); });
  add("floor: a reset's least work, from other threads", true, false, {1, 4},
      [](const SubjectSetup& s) { return MakeCrossThreadFloorSubject(s); });
  return systems;
}

}  // namespace Quorin::ServiceBench
