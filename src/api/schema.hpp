// Shapes of the template records: which members the published records define
// and their JSON types. A template whose known member has the wrong type does
// not decode. Members not listed are kept as they are and never checked.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace orlan::api {

struct Shape {
  // kInt32: an integer that fits 32 bits (the records' int32 members).
  enum class Type { kAny, kString, kBool, kInteger, kNumber, kStringMap, kObject, kArray, kInt32 };
  Type type = Type::kAny;
  std::vector<std::pair<std::string_view, const Shape*>> members;  // kObject
  const Shape* element = nullptr;                                  // kArray
};

// True when every member the shape knows has the right JSON type; null is
// accepted everywhere (it reads as an empty value). `where` gets the path of
// the first mismatch.
bool Conforms(const json::value& v, const Shape& shape, std::string& where);

const Shape& KubeadmControlPlaneTemplateShape(bool v1beta2);
const Shape& KubeadmConfigTemplateShape(bool v1beta2);
const Shape& NorvaneClusterTemplateShape();
const Shape& NorvaneMachineTemplateShape();

}  // namespace orlan::api
