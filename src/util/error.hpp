// Errors as values: a composed message, an optional machine-readable reason and
// the wrapped cause. Wrapping reads "context: cause".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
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

}  // namespace orlan
