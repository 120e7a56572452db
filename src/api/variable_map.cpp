#include "api/variable_map.hpp"

namespace orlan {

VariableValue::VariableValue(std::string text) : state_(std::make_shared<State>()) { state_->text = std::move(text); }

VariableValue::VariableValue(const json::value& raw) : state_(std::make_shared<State>()) { state_->raw = &raw; }

VariableValue::VariableValue(std::string text, json::value parsed) : state_(std::make_shared<State>()) {
  state_->text = std::move(text);
  state_->parsed = std::move(parsed);
}

VariableValue VariableValue::FromParsed(json::value parsed) {
  VariableValue v;
  v.state_->text.reset();
  v.state_->parsed = std::move(parsed);
  return v;
}

const std::string& VariableValue::Text() const {
  // From the copy once there is one, so that text and value always agree.
  if (!state_->text) state_->text = json::serialize(state_->parsed ? **state_->parsed : *state_->raw);
  return *state_->text;
}

Result<const json::value*> VariableValue::Parsed() const {
  if (state_->raw != nullptr && !state_->parsed) return state_->raw;
  if (!state_->parsed) state_->parsed = ParseJson(Text());
  if (!*state_->parsed) return Fail(state_->parsed->error());
  return &**state_->parsed;
}

}  // namespace orlan
