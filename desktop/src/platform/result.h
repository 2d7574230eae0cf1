/*
 * Carries either a value or an error text as a return value, so callers test ok() before they
 * touch value() or error().
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform {

// A failure carried as a value: the text is what the caller shows or reports.
struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  // Index 0 is T, so the order of the variant's alternatives matters.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // std::get throws std::bad_variant_access when the result holds an error.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  // Kept apart from the text, so a failure with an empty message still counts as one.
  bool failed_ = false;
};

}  // namespace platform
