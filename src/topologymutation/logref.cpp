/*
 * Writes an object reference as slash-joined text or as a JSON object; the text skips members of
 * mere whitespace, the JSON only empty ones.
 */
#include "topologymutation/logref.hpp"

#include <algorithm>

#include "util/json.hpp"

namespace orlan::topologymutation {
namespace {

// An empty string is blank too. The unsigned char parameter keeps isspace defined for bytes above
// 127.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

std::string LogRef::String() const {
  std::string out;
  for (const std::string* part : {&group, &version, &kind, &namespace_, &name}) {
    if (Blank(*part)) continue;
    if (!out.empty()) out += '/';
    out += *part;
  }
  return out;
}

std::string LogRef::MarshalLog() const {
  json::object o;
  if (!group.empty()) o["group"] = group;
  if (!version.empty()) o["version"] = version;
  if (!kind.empty()) o["kind"] = kind;
  if (!namespace_.empty()) o["namespace"] = namespace_;
  if (!name.empty()) o["name"] = name;
  return json::serialize(o);
}

}  // namespace orlan::topologymutation
