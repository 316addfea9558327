// Expect.h: the assertion macros of the conformance checks, which report
// through a ConformanceReport instead of a test framework, so that the checks
// compile into the testing library without GoogleTest.
//
// They are named and behave as GoogleTest's (EXPECT_* goes on, ASSERT_*,
// FAIL and GTEST_SKIP return from the function, which must return void;
// each takes a message with <<), so that a check reads as a GoogleTest test.
// Internal to the library: never include it next to <gtest/gtest.h>.
//
// Threads: a check may fail from any thread; the report in use is set by
// RunConformanceCheck for the whole run of one check (checks run one at a
// time) and must be safe from any thread.
#pragma once

#include <cstddef>
#include <ios>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <time/Timer.h>
#include <time/testing/TimerConformanceChecks.h>

namespace Quorin::Time::Testing::ConformanceDetail {

// The report of the check now running; null between checks.
void SetReport(ConformanceReport* report) noexcept;
ConformanceReport* Report() noexcept;

// Text built with <<, as testing::Message.
class Message {
 public:
  template <typename T>
  Message& operator<<(const T& value);
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// A value as a failure message shows it.
template <typename T, typename = void>
struct Streamable : std::false_type {};
template <typename T>
struct Streamable<T,
                  std::void_t<decltype(std::declval<std::ostream&>() << std::declval<const T&>())>>
    : std::true_type {};

inline void Show(std::ostream& out, ITimer::FinishReason reason) {
  out << (reason == ITimer::FinishReason::FirstOutcome ? "FirstOutcome" : "SecondOutcome");
}
inline void Show(std::ostream& out, bool value) {
  out << (value ? "true" : "false");
}
template <typename T>
void Show(std::ostream& out, const std::vector<T>& values) {
  out << "{";
  for (std::size_t i = 0; i < values.size(); ++i) out << (i == 0 ? "" : ", ") << values[i];
  out << "}";
}
template <typename T>
void Show(std::ostream& out, const T& value) {
  if constexpr (std::is_enum_v<T>) {
    out << static_cast<long long>(value);
  } else if constexpr (Streamable<T>::value) {
    out << value;
  } else {
    out << "(a value that cannot be shown)";
  }
}

template <typename T>
Message& Message::operator<<(const T& value) {
  if constexpr (std::is_convertible_v<const T&, const char*> || std::is_same_v<T, std::string>) {
    out_ << value;
  } else {
    Show(out_, value);
  }
  return *this;
}

// Whether an expectation held, and what it saw when it did not.
struct Verdict {
  bool ok = true;
  std::string text;
};

inline Verdict Truth(bool value, const char* expression, bool expected) {
  if (value == expected) return {};
  return {false, std::string("Value of: ") + expression +
                     "\n  Actual: " + (expected ? "false" : "true") +
                     "\nExpected: " + (expected ? "true" : "false")};
}
inline Verdict Truth(const Verdict& verdict, const char* /*expression*/, bool /*expected*/) {
  return verdict;
}

template <typename A, typename B, typename Holds>
Verdict Compare(const A& a, const B& b, const char* aText, const char* bText, const char* relation,
                Holds holds) {
  if (holds(a, b)) return {};
  Message text;
  text << "Expected: (" << aText << ") " << relation << " (" << bText << "), actual: ";
  text << a << " vs " << b;
  return {false, text.Text()};
}

// Reports a failure (or a skip) with the message given to its operator=.
class Failure {
 public:
  enum class Kind { Failed, Skipped };
  Failure(Kind kind, const char* file, int line, std::string text)
      : kind_(kind), file_(file), line_(line), text_(std::move(text)) {}
  void operator=(const Message& message) const;

 private:
  Kind kind_;
  const char* file_;
  int line_;
  std::string text_;
};

// The part of a failure's message that the enclosing ScopedTraces add.
std::string Traces();

// SCOPED_TRACE: adds its text to every failure reported on this thread
// while it lives.
class ScopedTrace {
 public:
  explicit ScopedTrace(const Message& message);
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;
  ~ScopedTrace();
};

}  // namespace Quorin::Time::Testing::ConformanceDetail

// NOLINTBEGIN(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)
#define QUORIN_TIME_KIT_VERDICT_(verdict, onFailure)                                           \
  if (const ::Quorin::Time::Testing::ConformanceDetail::Verdict kitVerdict_ = verdict;         \
      kitVerdict_.ok) {                                                                        \
  } else                                                                                       \
    onFailure ::Quorin::Time::Testing::ConformanceDetail::Failure(                             \
        ::Quorin::Time::Testing::ConformanceDetail::Failure::Kind::Failed, __FILE__, __LINE__, \
        kitVerdict_.text) = ::Quorin::Time::Testing::ConformanceDetail::Message()

#define QUORIN_TIME_KIT_TRUTH_(value, expected, onFailure) \
  QUORIN_TIME_KIT_VERDICT_(                                \
      ::Quorin::Time::Testing::ConformanceDetail::Truth((value), #value, expected), onFailure)
#define QUORIN_TIME_KIT_COMPARE_(a, b, op, onFailure)                                              \
  QUORIN_TIME_KIT_VERDICT_(::Quorin::Time::Testing::ConformanceDetail::Compare(                    \
                               (a), (b), #a, #b, #op,                                              \
                               [](const auto& left, const auto& right) { return left op right; }), \
                           onFailure)

#define EXPECT_TRUE(value) QUORIN_TIME_KIT_TRUTH_(value, true, )
#define EXPECT_FALSE(value) QUORIN_TIME_KIT_TRUTH_(value, false, )
#define EXPECT_EQ(a, b) QUORIN_TIME_KIT_COMPARE_(a, b, ==, )
#define EXPECT_NE(a, b) QUORIN_TIME_KIT_COMPARE_(a, b, !=, )
#define EXPECT_LT(a, b) QUORIN_TIME_KIT_COMPARE_(a, b, <, )
#define ASSERT_TRUE(value) QUORIN_TIME_KIT_TRUTH_(value, true, return )
#define ASSERT_FALSE(value) QUORIN_TIME_KIT_TRUTH_(value, false, return )
#define ASSERT_EQ(a, b) QUORIN_TIME_KIT_COMPARE_(a, b, ==, return )
#define ASSERT_NE(a, b) QUORIN_TIME_KIT_COMPARE_(a, b, !=, return )
#define FAIL()                                                                            \
  return ::Quorin::Time::Testing::ConformanceDetail::Failure(                             \
             ::Quorin::Time::Testing::ConformanceDetail::Failure::Kind::Failed, __FILE__, \
             __LINE__, "Failed") = ::Quorin::Time::Testing::ConformanceDetail::Message()
#define GTEST_SKIP()                                                                       \
  return ::Quorin::Time::Testing::ConformanceDetail::Failure(                              \
             ::Quorin::Time::Testing::ConformanceDetail::Failure::Kind::Skipped, __FILE__, \
             __LINE__, "") = ::Quorin::Time::Testing::ConformanceDetail::Message()
#define QUORIN_TIME_KIT_CONCAT2_(a, b) a##b
#define QUORIN_TIME_KIT_CONCAT_(a, b) QUORIN_TIME_KIT_CONCAT2_(a, b)
#define SCOPED_TRACE(message)                                                            \
  const ::Quorin::Time::Testing::ConformanceDetail::ScopedTrace QUORIN_TIME_KIT_CONCAT_( \
      kitTrace_, __LINE__)(message)
// NOLINTEND(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)
