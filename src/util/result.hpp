#pragma once

#include "util/assert.hpp"
#include "util/error.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pm::util {

// A value or an Error. Member names follow std::expected so that moving to it
// later is a rename. Constructible implicitly from either side, so a function
// returns its value or its error as it is.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "Result<Error> is ambiguous");

 public:
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(T value) : valueOrError(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error error)
      : valueOrError(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] bool has_value() const { return valueOrError.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    PM_ASSERT(has_value());
    return std::get<0>(valueOrError);
  }
  [[nodiscard]] const T& value() const& {
    PM_ASSERT(has_value());
    return std::get<0>(valueOrError);
  }
  T&& value() && {
    PM_ASSERT(has_value());
    return std::get<0>(std::move(valueOrError));
  }
  [[nodiscard]] const Error& error() const {
    PM_ASSERT(!has_value());
    return std::get<1>(valueOrError);
  }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(valueOrError)
                       : static_cast<T>(std::forward<U>(fallback));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> valueOrError;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error error) : err(std::move(error)) {}

  [[nodiscard]] bool has_value() const { return !err.has_value(); }
  explicit operator bool() const { return has_value(); }
  [[nodiscard]] const Error& error() const {
    PM_ASSERT(!has_value());
    return *err;
  }

 private:
  std::optional<Error> err;
};

using Status = Result<void>;

// Success for Result<void>: `return Ok();`
inline Result<void> Ok() { return {}; }

}  // namespace pm::util
