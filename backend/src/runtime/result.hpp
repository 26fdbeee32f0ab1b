// Result<T>: a value or an error. Errors are values in this program; nothing
// throws across a module boundary, a C callback or the bridge. The error is a
// user-facing text unless a module needs a structured one (the driver's kinds
// and codes): Result<T, driver::Error>.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velnor {

struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error text, or the structured error of a Result<T, E>.
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>) {
      return static_cast<const std::string&>(std::get<1>(state_).message);
    } else {
      return static_cast<const E&>(std::get<1>(state_));
    }
  }
  // The error, to pass on: `return r.take_error();`.
  E take_error() { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.message; }
  Error take_error() { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace velnor
