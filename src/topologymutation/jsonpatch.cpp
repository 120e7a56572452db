#include "topologymutation/jsonpatch.hpp"

#include <charconv>

namespace orlan::topologymutation {
namespace {

// Collects the operations as JSON records.
class RecordSink {
 public:
  explicit RecordSink(json::array& ops) : ops_(ops) {}
  void Op(std::string_view op, const std::string& path, const json::value* value) {
    json::object o(ops_.storage());
    o.reserve(3);
    o["op"] = op;
    o["path"] = path;
    if (value != nullptr) o["value"] = *value;
    ops_.emplace_back(std::move(o));
  }

 private:
  json::array& ops_;
};

// Writes the operations straight as the text json::serialize gives for the
// records RecordSink makes: members op, path, value in that order, no blanks.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  void Op(std::string_view op, const std::string& path, const json::value* value) {
    out_ += count_++ == 0 ? R"([{"op":")" : R"(,{"op":")";
    out_ += op;  // a fixed word: nothing to escape
    out_ += R"(","path":)";
    AppendJsonString(out_, path);
    if (value != nullptr) {
      out_ += R"(,"value":)";
      AppendJson(out_, *value);
    }
    out_ += '}';
  }
  void Finish() { out_ += count_ == 0 ? "[]" : "]"; }

 private:
  std::string& out_;
  std::size_t count_ = 0;
};

// "~" -> "~0", "/" -> "~1", appended to `out`.
void AppendPointerToken(std::string& out, std::string_view token) {
  bool plain = true;
  for (char c : token) plain &= c != '~' && c != '/';
  if (plain) {
    out += token;  // the usual member name: nothing to escape
    return;
  }
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

void AppendIndex(std::string& out, std::size_t i) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  out.append(digits, end);
}

// Only called for values that are not both objects or both arrays (those are
// diffed member by member), so there is nothing to recurse into. Numbers are
// compared by kind and exact value, so 1 and 1.0 differ, as their texts do.
bool Equal(const json::value& a, const json::value& b) { return a.kind() == b.kind() && a == b; }

template <class Sink>
void DiffInto(const json::value& from, const json::value& to, std::string& path, Sink& sink) {
  if (from.is_object() && to.is_object()) {
    const auto& a = from.get_object();
    const auto& b = to.get_object();
    const size_t base = path.size();
    // Members usually keep their places (a changed template is a copy of the
    // original with members added at the end): each is first looked for at
    // its own place. While every one of `a` is found there, the members of
    // `b` after them are the added ones.
    bool aligned = b.size() >= a.size();
    for (size_t i = 0; i < a.size(); ++i) {
      const json::key_value_pair& kv = a.begin()[i];
      const json::key_value_pair* match = nullptr;
      if (aligned && b.begin()[i].key() == kv.key()) {
        match = &b.begin()[i];
      } else {
        aligned = false;
        if (auto it = b.find(kv.key()); it != b.end()) match = &*it;
      }
      path += '/';
      AppendPointerToken(path, kv.key());
      if (match == nullptr) {
        sink.Op("remove", path, nullptr);
      } else {
        DiffInto(kv.value(), match->value(), path, sink);
      }
      path.resize(base);
    }
    for (size_t i = aligned ? a.size() : 0; i < b.size(); ++i) {
      const json::key_value_pair& kv = b.begin()[i];
      if (!aligned && a.find(kv.key()) != a.end()) continue;
      path += '/';
      AppendPointerToken(path, kv.key());
      sink.Op("add", path, &kv.value());
      path.resize(base);
    }
    return;
  }
  if (from.is_array() && to.is_array()) {
    const auto& a = from.get_array();
    const auto& b = to.get_array();
    const size_t base = path.size();
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      path += '/';
      AppendIndex(path, i);
      DiffInto(a[i], b[i], path, sink);
      path.resize(base);
    }
    for (size_t i = common; i < b.size(); ++i) {
      path += '/';
      AppendIndex(path, i);
      sink.Op("add", path, &b[i]);
      path.resize(base);
    }
    // Remove from the end so that earlier indexes stay valid.
    for (size_t i = a.size(); i > common; --i) {
      path += '/';
      AppendIndex(path, i - 1);
      sink.Op("remove", path, nullptr);
      path.resize(base);
    }
    return;
  }
  if (!Equal(from, to)) sink.Op("replace", path, &to);
}

}  // namespace

std::string EscapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  AppendPointerToken(out, token);
  return out;
}

json::array Diff(const json::value& from, const json::value& to) {
  json::array ops;
  std::string path;
  RecordSink sink(ops);
  DiffInto(from, to, path, sink);
  return ops;
}

std::string DiffText(const json::value& from, const json::value& to) {
  std::string out;
  std::string path;
  TextSink sink(out);
  DiffInto(from, to, path, sink);
  sink.Finish();
  return out;
}

}  // namespace orlan::topologymutation
