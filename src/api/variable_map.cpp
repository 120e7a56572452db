#include "api/variable_map.hpp"

namespace orlan {

VariableValue::VariableValue(std::string text) : state_(std::make_shared<State>()) { state_->text = std::move(text); }

VariableValue::VariableValue(const json::value& raw) : state_(std::make_shared<State>()) { state_->raw = &raw; }

const std::string& VariableValue::Text() const {
  if (!state_->text) state_->text = json::serialize(*state_->raw);
  return *state_->text;
}

const Result<json::value>& VariableValue::Parsed() const {
  if (!state_->parsed) state_->parsed = ParseJson(Text());
  return *state_->parsed;
}

}  // namespace orlan
