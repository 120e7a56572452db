// The template codec round trip: a template decoded by apiVersion/kind
// (converted to its target version, checked against its record shape) and
// encoded again decodes to the same object; the record codec of the variable
// model is stable the same way: Encode(Decode(Encode(Decode(x)))) ==
// Encode(Decode(x)).
#include "api/codec.hpp"
#include "api/orlan_types.hpp"
#include "api/registry.hpp"
#include "support/fuzz.hpp"

namespace {

using namespace orlan;

template <class T>
void RecordRoundTrip(const json::value& raw, std::string_view name) {
  T first;
  if (!api::DecodeInto(raw, first)) return;
  std::string once = api::EncodeJson(first);
  auto again = api::DecodeJson<T>(once);
  fuzz::Check(again.has_value(), "an encoded record does not decode",
              std::string(name) + ": " + once + "\n" + (again ? "" : again.error().message()));
  std::string twice = api::EncodeJson(*again);
  fuzz::Check(once == twice, "a record changes on a second round trip",
              std::string(name) + "\nonce:  " + once + "\ntwice: " + twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto raw = ParseJson(fuzz::AsText(data, size));
  if (!raw) return 0;

  static const api::Decoder decoder(api::Registry::Default());
  auto first = decoder.Decode(*raw);
  if (first) {
    std::string text = json::serialize(first->object);
    auto reparsed = ParseJson(text);
    fuzz::Check(reparsed.has_value(), "an encoded template does not parse", text);
    auto second = decoder.Decode(*reparsed);
    fuzz::Check(second.has_value(), "an encoded template does not decode",
                text + "\n" + (second ? "" : second.error().message()));
    fuzz::Check(second->object == first->object && second->kind == first->kind &&
                    second->gvk.group == first->gvk.group && second->gvk.version == first->gvk.version &&
                    second->gvk.kind == first->gvk.kind,
                "a template changes on a second decode", text + "\nthen: " + json::serialize(second->object));
  }

  RecordRoundTrip<api::v1alpha1::OrlanVariables>(*raw, "OrlanVariables");
  RecordRoundTrip<api::v1alpha1::OrlanVariablesSpec>(*raw, "OrlanVariablesSpec");
  RecordRoundTrip<api::v1alpha1::DOVAN_DATA_Item>(*raw, "DOVAN_DATA_Item");
  return 0;
}
