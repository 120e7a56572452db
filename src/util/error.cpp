/*
 * Builds chains of errors by wrapping, searches them for a reason, and merges several errors into
 * one text.
 */
#include "util/error.hpp"

#include <algorithm>

namespace orlan {

bool Error::HasReason(std::string_view reason) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->reason_ == reason) return true;
  }
  return false;
}

Error Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message_.size());
  text.append(context).append(": ").append(cause.message_);
  // The text is complete by now, as cause is moved away here. The new error has no reason of its
  // own; HasReason still finds the cause's.
  return WrapText(std::move(text), std::move(cause));
}

Error WrapText(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// A single error is returned whole, with its reason and cause. A merged one carries only text, and
// an empty list gives "[]".
Error Combine(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::vector<const std::string*> distinct;
  for (const auto& e : errors) {
    if (std::none_of(distinct.begin(), distinct.end(), [&](const std::string* s) { return *s == e.message(); })) {
      distinct.push_back(&e.message());
    }
  }
  std::string text = "[";
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (i > 0) text += ", ";
    text += *distinct[i];
  }
  text += "]";
  return Error(std::move(text));
}

}  // namespace orlan
