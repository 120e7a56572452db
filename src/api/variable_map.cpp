/*
 * Holds variable values whose text and parsed form are made on demand, and maps of them that may
 * lie over a base map. Copies of a value share one state, so work done through one copy is there
 * for the others. Reads look in a map's own entries first and then in the base; writes go through
 * Own(), which turns a layered map into a plain one and drops its memo.
 */
#include "api/variable_map.hpp"

#include <stdexcept>

namespace orlan {

VariableValue::VariableValue(std::string text) : state_(std::make_shared<State>(nullptr)) {
  state_->text = std::move(text);
}

VariableValue::VariableValue(const json::value& raw, std::pmr::memory_resource* memo_memory)
    : state_(std::make_shared<State>(memo_memory)) {
  state_->raw = &raw;
  state_->serialized = true;
}

VariableValue::VariableValue(std::string text, json::value parsed) : state_(std::make_shared<State>(nullptr)) {
  state_->text = std::move(text);
  state_->parsed = std::move(parsed);
}

VariableValue VariableValue::FromParsed(json::value parsed, std::pmr::memory_resource* memo_memory) {
  VariableValue v;
  // The memo's memory is fixed when a State is made, so the default state is replaced rather than
  // adjusted.
  v.state_ = std::make_shared<State>(memo_memory);
  v.state_->parsed = std::move(parsed);
  v.state_->serialized = true;
  return v;
}

const std::string& VariableValue::Text() const {
  // From the copy once there is one, so that text and value always agree.
  if (!state_->text) state_->text = json::serialize(state_->parsed ? **state_->parsed : *state_->raw);
  return *state_->text;
}

Result<const json::value*> VariableValue::Parsed() const {
  if (state_->raw != nullptr && !state_->parsed) return state_->raw;
  // Reached only with a text and no value. A parse error is kept as well, so a bad text is not
  // parsed again.
  if (!state_->parsed) state_->parsed = ParseJson(Text());
  if (!*state_->parsed) return Fail(state_->parsed->error());
  return &**state_->parsed;
}

VariableMap::VariableMap(const VariableMap& base, Map own) : own_(std::move(own)) {
  if (base.base_ == nullptr) {
    base_ = &base.own_;
    return;
  }
  // Two levels at most: the base's own entries over its base, copied once.
  Map flat = *base.base_;
  // Later layers win: {a=1, b=2} under {b=3} under {c=4} gives {a=1, b=3, c=4}, and base_ stays
  // null.
  for (const auto& [name, value] : base.own_) flat.insert_or_assign(name, value);
  for (auto& [name, value] : own_) flat.insert_or_assign(name, std::move(value));
  own_ = std::move(flat);
}

const VariableMap::Map& VariableMap::Empty() {
  static const Map empty;
  return empty;
}

VariableMap::const_iterator VariableMap::find(std::string_view name) const {
  const Map& base = BaseMap();
  // The base side starts past `name`, so that a hidden base entry does not come up after the own
  // one.
  if (auto it = own_.find(name); it != own_.end()) return {it, own_.end(), base.upper_bound(name), base.end()};
  if (auto it = base.find(name); it != base.end()) return {own_.lower_bound(name), own_.end(), it, base.end()};
  return end();
}

const VariableValue& VariableMap::at(std::string_view name) const {
  const VariableValue* value = Lookup(name);
  if (value == nullptr) throw std::out_of_range("VariableMap::at");
  return *value;
}

std::size_t VariableMap::size() const {
  std::size_t n = own_.size();
  if (base_ != nullptr) {
    // Own {a, b} over base {b, c} counts 2 + 0 + 1 = 3.
    for (const auto& entry : *base_) n += own_.contains(entry.first) ? 0 : 1;
  }
  return n;
}

std::size_t VariableMap::erase(std::string_view name) {
  // Flattens the map and drops its memo even when `name` turns out to be absent.
  Map& own = Own();
  auto it = own.find(name);
  if (it == own.end()) return 0;
  own.erase(it);
  return 1;
}

VariableMap::Map& VariableMap::Own() {
  memo_.clear();
  if (base_ != nullptr) {
    Map flat = *base_;
    for (auto& [name, value] : own_) flat.insert_or_assign(name, std::move(value));
    own_ = std::move(flat);
    base_ = nullptr;
  }
  return own_;
}

}  // namespace orlan
