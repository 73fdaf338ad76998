// Errors are values with a readable text: a failed call says what failed and why.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumetta {

struct Error {
  std::string where;  // what the error concerns, e.g. a file name; may be empty
  std::string why;    // the reason, readable on its own

  static Error of(std::string why) { return Error{{}, std::move(why)}; }
  static Error at(std::string where, std::string why) { return Error{std::move(where), std::move(why)}; }
  std::string text() const { return where.empty() ? why : where + ": " + why; }
};

template <class T>
class [[nodiscard]] ErrorOr {
 public:
  ErrorOr(T value) : state_(std::move(value)) {}  // NOLINT: implicit on purpose, as a return value
  ErrorOr(Error error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }
  // The value moved out, by value: what TRY() gives.
  T release_value() { return std::get<0>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] ErrorOr<void> {
 public:
  ErrorOr() = default;
  ErrorOr(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  void release_value() {}

 private:
  std::optional<Error> error_;
};

}  // namespace lumetta

// TRY(expression): for a function that returns an ErrorOr. Evaluates
// `expression` (an ErrorOr); when it failed, returns its error from the
// function at once; else the whole TRY(...) is its value (moved out), or
// nothing for ErrorOr<void>:
//   auto reader = TRY(TrackReader::open(path));
//   TRY(writer.finish());
// A statement expression, which g++ and clang (the compilers the build
// takes) both know; __extension__ keeps -Wpedantic quiet about it.
#define TRY(expression)                                          \
  __extension__({                                                \
    auto&& lumetta_try_result_ = (expression);                   \
    if (!lumetta_try_result_) return lumetta_try_result_.error(); \
    lumetta_try_result_.release_value();                         \
  })
