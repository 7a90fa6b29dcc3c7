#pragma once
// Errors are values: a message chain "phrase: cause" and an optional numeric code that
// travels with the innermost cause (a gRPC status code, an errno, an HTTP status).

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tessor {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // "phrase: cause". The result keeps the cause (and its code) reachable through cause().
  static Error wrap(std::string_view phrase, const Error& cause) {
    Error e(fmt::format("{}: {}", phrase, cause.message()), cause.code());
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }
  bool empty() const { return message_.empty() && code_ == 0; }

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing: empty on success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  static Status Ok() { return {}; }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace tessor

// Early return of a failed Result/Status from a function returning Status or Result<U>.
#define TESSOR_TRY(expr)                          \
  do {                                            \
    auto&& tessor_try_r_ = (expr);                \
    if (!tessor_try_r_.ok()) return tessor_try_r_.error(); \
  } while (0)
