#pragma once
// Errors are values: a message chain "phrase: cause" and, where a caller may act on it, a code
// with the domain it belongs to (an errno value means nothing as a gRPC code). The domain and
// code travel with the innermost cause through every wrap, so callers ask e.is(domain, code)
// and never read the message text.

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessor {

enum class ErrorDomain : unsigned char {
  None,   // a message only: nothing for a caller to act on
  Errno,  // an errno value
  Grpc,   // a gRPC status code
  Http,   // an HTTP status
  Curl,   // a CURLcode
  Store,  // an LMDB return code
  Own,    // one of this program's own codes, named where they are made
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorDomain domain, int code)
      : message_(std::move(message)),
        domain_(code == 0 ? ErrorDomain::None : domain),
        code_(domain_ == ErrorDomain::None ? 0 : code) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // "phrase: cause". The result keeps the cause (and its domain and code) reachable.
  static Error wrap(std::string_view phrase, const Error& cause) {
    Error e(fmt::format("{}: {}", phrase, cause.message()), cause.domain(), cause.code());
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorDomain domain() const { return domain_; }
  // Meaningful only together with domain(); 0 when the error carries no code.
  int code() const { return code_; }
  bool is(ErrorDomain domain, int code) const { return domain_ == domain && code_ == code; }
  // The code when it belongs to `domain`, else nothing.
  std::optional<int> codeIn(ErrorDomain domain) const {
    if (domain_ != domain || domain_ == ErrorDomain::None) return std::nullopt;
    return code_;
  }
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }
  bool empty() const { return message_.empty() && domain_ == ErrorDomain::None; }

 private:
  std::string message_;
  ErrorDomain domain_ = ErrorDomain::None;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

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
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace tessor

// Early return of a failed Result/Status from a function returning Status or Result<U>.
#define TRY(expr)                                          \
  do {                                                     \
    auto&& tessor_try_r_ = (expr);                         \
    if (!tessor_try_r_.ok()) return tessor_try_r_.error(); \
  } while (0)

// ASSIGN_OR_RETURN(auto x, f()) or ASSIGN_OR_RETURN(x, f()): the value of a Result, or an
// early return of its error.
#define ASSIGN_OR_RETURN(lhs, expr) TESSOR_ASSIGN_OR_RETURN_(TESSOR_CONCAT_(tessor_aor_, __LINE__), lhs, expr)
#define TESSOR_CONCAT_(a, b) TESSOR_CONCAT2_(a, b)
#define TESSOR_CONCAT2_(a, b) a##b
#define TESSOR_ASSIGN_OR_RETURN_(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()
