#include "util/yaml.hpp"

#include <yaml.h>

#include <array>
#include <cmath>
#include <regex>

#include <fmt/format.h>

namespace orlan::yaml {
namespace {

bool Matches(std::string_view text, const std::regex& re) {
  return std::regex_match(text.begin(), text.end(), re);
}

class Emitter {
 public:
  explicit Emitter(const EmitOptions& opts) {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, &Emitter::Write, &out_);
    yaml_emitter_set_indent(&emitter_, opts.indent);
    yaml_emitter_set_width(&emitter_, -1);  // never fold long lines
    yaml_emitter_set_unicode(&emitter_, 1);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  Result<std::string> Run(const json::value& doc) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (!Emit(ev)) return Failure();
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    if (!Emit(ev)) return Failure();
    if (!Node(doc)) return Failure();
    yaml_document_end_event_initialize(&ev, 1);
    if (!Emit(ev)) return Failure();
    yaml_stream_end_event_initialize(&ev);
    if (!Emit(ev)) return Failure();
    return std::move(out_);
  }

 private:
  static int Write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  std::unexpected<Error> Failure() {
    return Fail(fmt::format("yaml: {}", emitter_.problem != nullptr ? emitter_.problem : "emitter error"));
  }

  bool Emit(yaml_event_t& ev) { return yaml_emitter_emit(&emitter_, &ev) == 1; }

  bool Scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t ev;
    auto* value = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
    yaml_scalar_event_initialize(&ev, nullptr, nullptr, value, static_cast<int>(text.size()), 1, 1, style);
    return Emit(ev);
  }

  bool Text(std::string_view text) {
    yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
    if (text.find('\n') != std::string_view::npos) {
      style = YAML_LITERAL_SCALAR_STYLE;
    } else if (ResolvesToNonString(text)) {
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    }
    return Scalar(text, style);
  }

  bool Node(const json::value& v) {
    yaml_event_t ev;
    switch (v.kind()) {
      case json::kind::null: return Scalar("null", YAML_PLAIN_SCALAR_STYLE);
      case json::kind::bool_: return Scalar(v.get_bool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      case json::kind::int64: return Scalar(std::to_string(v.get_int64()), YAML_PLAIN_SCALAR_STYLE);
      case json::kind::uint64: return Scalar(std::to_string(v.get_uint64()), YAML_PLAIN_SCALAR_STYLE);
      case json::kind::double_: {
        const double d = v.get_double();
        std::string text = std::isinf(d) ? (d > 0 ? ".inf" : "-.inf") : std::isnan(d) ? ".nan" : fmt::format("{}", d);
        return Scalar(text, YAML_PLAIN_SCALAR_STYLE);
      }
      case json::kind::string: return Text(v.get_string());
      case json::kind::array: {
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        if (!Emit(ev)) return false;
        for (const auto& e : v.get_array()) {
          if (!Node(e)) return false;
        }
        yaml_sequence_end_event_initialize(&ev);
        return Emit(ev);
      }
      case json::kind::object: {
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        if (!Emit(ev)) return false;
        for (const auto& kv : v.get_object()) {
          if (!Text(kv.key()) || !Node(kv.value())) return false;
        }
        yaml_mapping_end_event_initialize(&ev);
        return Emit(ev);
      }
    }
    return false;
  }

  yaml_emitter_t emitter_{};
  std::string out_;
};

}  // namespace

bool ResolvesToNonString(std::string_view text) {
  if (text.empty()) return true;
  static const std::array<std::string_view, 25> kReserved = {
      "~",  "null", "Null", "NULL", "y",     "Y",     "yes", "Yes", "YES", "n",    "N",    "no",  "No",
      "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off"};
  for (auto r : kReserved) {
    if (text == r) return true;
  }
  if (text == "OFF") return true;
  static const std::regex kNumber(
      R"([-+]?(0|[1-9][0-9_]*)|[-+]?0b[01_]+|[-+]?0o?[0-7_]+|[-+]?0x[0-9a-fA-F_]+|)"
      R"([-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*([eE][-+]?[0-9]+)|)"
      R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN)|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)");
  static const std::regex kTimestamp(
      R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ]|[ \t]+)?([0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?)?)"
      R"(([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)");
  return Matches(text, kNumber) || Matches(text, kTimestamp);
}

Result<std::string> Emit(const json::value& doc, const EmitOptions& opts) {
  Emitter e(opts);
  return e.Run(doc);
}

}  // namespace orlan::yaml
