// Errors as values: a composed message, an optional machine-readable reason and
// the wrapped cause. Wrapping reads "context: cause".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlan {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string reason = {})
      : message_(std::move(message)), reason_(std::move(reason)) {}

  // The full text, causes included.
  const std::string& message() const { return message_; }
  // The reason set where the error was made (for example "variable not found").
  const std::string& reason() const { return reason_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the reason.
  bool HasReason(std::string_view reason) const;

  friend Error Wrap(std::string_view context, Error cause);
  friend Error WrapText(std::string message, Error cause);

 private:
  std::string message_;
  std::string reason_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause", keeping the cause attached.
Error Wrap(std::string_view context, Error cause);
// A new message that already contains the cause's text, keeping the cause attached
// (for formats that place the cause somewhere other than the end).
Error WrapText(std::string message, Error cause);

// One error from several: the single text, or the distinct texts in order
// joined by ", " inside "[" and "]".
Error Combine(const std::vector<Error>& errors);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> FailWrap(std::string_view context, Error cause) {
  return std::unexpected(Wrap(context, std::move(cause)));
}
inline Status Ok() { return {}; }

// A result read where it is kept: a reference to a value that lives elsewhere
// (in a memo of the request, which must outlive the reference), or an error.
// Reads like a Result<T>; converts to a Result<T>, a copy, where one is needed.
// A value with nowhere else to live is held by the reference itself (Owned).
template <class T>
class ResultRef {
 public:
  ResultRef(const T& value) : value_(&value) {}  // NOLINT: reads like a Result<T>
  ResultRef(const T&& value) = delete;           // a temporary would not outlive the reference
  ResultRef(std::unexpected<Error> error) : error_(std::move(error).error()) {}  // NOLINT
  // The value or the error of a result kept elsewhere.
  ResultRef(const Result<T>& kept) {  // NOLINT
    if (kept) {
      value_ = &*kept;
    } else {
      error_ = kept.error();
    }
  }
  ResultRef(const Result<T>&& kept) = delete;
  static ResultRef Owned(T value) {
    ResultRef ref{std::unexpected<Error>(Error())};
    ref.owned_ = std::make_shared<const T>(std::move(value));
    ref.value_ = ref.owned_.get();
    return ref;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  const T& value() const { return *value_; }
  const Error& error() const { return error_; }
  Error& error() { return error_; }

  operator Result<T>() const {  // NOLINT: a copy, for callers that keep or change it
    if (value_ != nullptr) return *value_;
    return std::unexpected(error_);
  }

 private:
  const T* value_ = nullptr;
  Error error_;
  std::shared_ptr<const T> owned_;
};

}  // namespace orlan

// Unwrapping in the manner of Abseil's status macros, for functions that return
// a Status or a Result:
//
//   ORLAN_RETURN_IF_ERROR(CheckSomething(x));            // returns the error as is
//   ORLAN_RETURN_IF_ERROR(Check(x), "checking x");       // returns "checking x: <cause>"
//   ORLAN_ASSIGN_OR_RETURN(auto value, Decode(text));     // value is the unwrapped T
//   ORLAN_ASSIGN_OR_RETURN(auto value, Decode(text), "decoding");
#define ORLAN_STATUS_CONCAT_INNER(a, b) a##b
#define ORLAN_STATUS_CONCAT(a, b) ORLAN_STATUS_CONCAT_INNER(a, b)
#define ORLAN_STATUS_SELECT(_1, _2, _3, NAME, ...) NAME

#define ORLAN_RETURN_IF_ERROR(...) \
  ORLAN_STATUS_SELECT(__VA_ARGS__, unused, ORLAN_RETURN_IF_ERROR_2, ORLAN_RETURN_IF_ERROR_1, unused)(__VA_ARGS__)
#define ORLAN_RETURN_IF_ERROR_1(expr)                                                                        \
  do {                                                                                                       \
    if (auto orlan_status_ = (expr); !orlan_status_) return ::orlan::Fail(std::move(orlan_status_.error())); \
  } while (false)
#define ORLAN_RETURN_IF_ERROR_2(expr, context)                               \
  do {                                                                       \
    if (auto orlan_status_ = (expr); !orlan_status_)                         \
      return ::orlan::FailWrap((context), std::move(orlan_status_.error())); \
  } while (false)

#define ORLAN_ASSIGN_OR_RETURN(...) \
  ORLAN_STATUS_SELECT(__VA_ARGS__, ORLAN_ASSIGN_OR_RETURN_3, ORLAN_ASSIGN_OR_RETURN_2, unused)(__VA_ARGS__)
#define ORLAN_ASSIGN_OR_RETURN_2(lhs, expr) \
  ORLAN_ASSIGN_OR_RETURN_IMPL(ORLAN_STATUS_CONCAT(orlan_result_, __LINE__), lhs, expr, ::orlan::Fail)
#define ORLAN_ASSIGN_OR_RETURN_3(lhs, expr, context) \
  ORLAN_ASSIGN_OR_RETURN_IMPL(ORLAN_STATUS_CONCAT(orlan_result_, __LINE__), lhs, expr, ORLAN_STATUS_WRAP(context))
#define ORLAN_STATUS_WRAP(context) [&](::orlan::Error e) { return ::orlan::FailWrap((context), std::move(e)); }
#define ORLAN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, fail) \
  auto tmp = (expr);                                      \
  if (!tmp) return fail(std::move(tmp.error()));          \
  lhs = std::move(*tmp)
