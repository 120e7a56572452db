#include "api/variable_map.hpp"

namespace orlan {

VariableValue::VariableValue(std::string text) : state_(std::make_shared<State>()) { state_->text = std::move(text); }

VariableValue::VariableValue(const json::value& raw) : state_(std::make_shared<State>()) { state_->raw = &raw; }

VariableValue::VariableValue(std::string text, json::value parsed) : state_(std::make_shared<State>()) {
  state_->text = std::move(text);
  state_->parsed = std::move(parsed);
}

const std::string& VariableValue::Text() const {
  // From the copy once there is one, so that text and value always agree.
  if (!state_->text) state_->text = json::serialize(state_->parsed ? **state_->parsed : *state_->raw);
  return *state_->text;
}

const Result<json::value>& VariableValue::Parsed() const {
  if (!state_->parsed) {
    // A value of the parsed request is copied: its text would parse back to it.
    if (state_->raw != nullptr) {
      state_->parsed = json::value(*state_->raw);
    } else {
      state_->parsed = ParseJson(Text());
    }
  }
  return *state_->parsed;
}

}  // namespace orlan
