// Shapes of the template records: which members the published records define
// and their JSON types. A template whose known member has the wrong type does
// not decode. Members not listed are kept as they are and never checked.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/codec.hpp"
#include "util/json.hpp"

namespace orlan::api {

struct Shape {
  // kInt32: an integer that fits 32 bits (the records' int32 members).
  enum class Type { kAny, kString, kBool, kInteger, kNumber, kStringMap, kObject, kArray, kInt32 };
  using Members = std::vector<std::pair<std::string_view, const Shape*>>;
  Type type = Type::kAny;
  Members members;                 // kObject
  const Shape* element = nullptr;  // kArray
};

// True when every member the shape knows has the right JSON type; null is
// accepted everywhere (it reads as an empty value). `where` gets the path of
// the first mismatch.
bool Conforms(const json::value& v, const Shape& shape, std::string& where);

// Builds shapes and owns them; a deque keeps their addresses stable.
class ShapeStore {
 public:
  using Member = std::pair<std::string_view, const Shape*>;

  const Shape* Leaf(Shape::Type t) { return &store_.emplace_back(Shape{t, {}, nullptr}); }
  const Shape* Obj(std::initializer_list<Member> members) { return Obj(Shape::Members(members)); }
  const Shape* Obj(Shape::Members members) {
    return &store_.emplace_back(Shape{Shape::Type::kObject, std::move(members), nullptr});
  }
  const Shape* Arr(const Shape* element) { return &store_.emplace_back(Shape{Shape::Type::kArray, {}, element}); }

  // The shape of a record, read from its field table (members in table order),
  // followed by `extra`: members of the JSON object that the record does not
  // carry but whose type is still checked.
  template <class T>
  requires codec_detail::Record<T>
  const Shape* Record(std::initializer_list<Member> extra = {}) {
    Shape::Members members;
    std::apply([&](const auto&... field) { (members.emplace_back(field.name, OfMember(field)), ...); },
               T::JsonFields().fields);
    members.insert(members.end(), extra.begin(), extra.end());
    return Obj(std::move(members));
  }

  // The shape of a member type, as the codec decodes it.
  template <class M>
  const Shape* Of() {
    using Type = Shape::Type;
    if constexpr (std::is_same_v<M, std::string>) return Leaf(Type::kString);
    else if constexpr (std::is_same_v<M, bool>) return Leaf(Type::kBool);
    else if constexpr (std::is_same_v<M, int64_t>) return Leaf(Type::kInteger);
    else if constexpr (std::is_same_v<M, int32_t>) return Leaf(Type::kInt32);
    else if constexpr (std::is_same_v<M, double>) return Leaf(Type::kNumber);
    else if constexpr (std::is_same_v<M, json::value>) return Leaf(Type::kAny);
    else if constexpr (codec_detail::IsOptional<M>::value) return Of<typename M::value_type>();
    else if constexpr (codec_detail::IsVector<M>::value) return Arr(Of<typename M::value_type>());
    else if constexpr (codec_detail::IsStringMap<M>::value) {
      // Only a map of texts has a leaf type of its own; other maps are checked
      // as objects, their values left alone.
      return Leaf(std::is_same_v<typename M::mapped_type, std::string> ? Type::kStringMap : Type::kObject);
    } else return Record<M>();
  }

 private:
  template <class Rec, class M>
  const Shape* OfMember(const FieldDef<Rec, M>&) {
    return Of<M>();
  }

  std::deque<Shape> store_;
};

const Shape& KubeadmControlPlaneTemplateShape(bool v1beta2);
const Shape& KubeadmConfigTemplateShape(bool v1beta2);
const Shape& NorvaneClusterTemplateShape();
const Shape& NorvaneMachineTemplateShape();

}  // namespace orlan::api
