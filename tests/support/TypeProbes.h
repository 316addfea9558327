// TypeProbes.h: compile-time probes of special members, and a destruction
// flag for deletion tests.
#pragma once

#include <array>
#include <type_traits>
#include <utility>

namespace Quorin::TestSupport {

// Whether T declares (or implicitly has) a copy / move assignment operator of
// its own. Taking the member's address works for abstract classes too.
template <typename T, typename = void>
struct HasCopyAssignment : std::false_type {};
template <typename T>
struct HasCopyAssignment<T, std::void_t<decltype(static_cast<T& (T::*)(const T&)>(&T::operator=))>>
    : std::true_type {};

template <typename T, typename = void>
struct HasMoveAssignment : std::false_type {};
template <typename T>
struct HasMoveAssignment<T, std::void_t<decltype(static_cast<T& (T::*)(T&&)>(&T::operator=))>>
    : std::true_type {};

// Converts both to `const T&` and to `T&&`, by different conversion
// functions. Initializing a T from it is ambiguous exactly when T has a move
// constructor besides its copy constructor; with the copy constructor alone,
// overload resolution picks it. Never defined: for unevaluated use and for
// constructors that are never called.
template <typename T>
struct BothReferences {
  operator const T&() const;
  operator T&&() const;
};

// All six special members present, public and not throwing.
template <typename T>
constexpr bool kHasSixNothrowMembers =
    std::is_nothrow_default_constructible_v<T>&& std::is_nothrow_copy_constructible_v<T>&&
        std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_copy_assignable_v<T>&&
            std::is_nothrow_move_assignable_v<T>&& std::is_nothrow_destructible_v<T>;

// Sets a flag when destroyed. Padded so that freeing only a base-sized block
// would show under a sanitizer.
template <typename Base>
class Flagged : public Base {
 public:
  template <typename... Args>
  explicit Flagged(bool& destroyed, Args&&... args)
      : Base(std::forward<Args>(args)...), destroyed_(destroyed) {}
  Flagged(const Flagged&) = delete;
  Flagged& operator=(const Flagged&) = delete;
  ~Flagged() override { destroyed_ = true; }

 private:
  bool& destroyed_;
  std::array<char, 64> padding_{};
};

// Deletes a new Flagged<Concrete> through a pointer to Interface and says
// whether the derived destructor ran.
template <typename Interface, typename Concrete>
bool DeletingThroughRunsDerivedDestructor() {
  bool destroyed = false;
  Interface* object = new Flagged<Concrete>(destroyed);
  delete object;
  return destroyed;
}

}  // namespace Quorin::TestSupport
