#include "api/runtime.hpp"

#include <fmt/format.h>

namespace orlan::runtime {
namespace {

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    default: return "number";
  }
}

Error TypeError(const json::value& v, std::string_view go_type, std::string_view field) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", KindName(v), field,
                           go_type));
}

// Reads an optional string member; null reads as absent.
Status ReadString(const json::object& o, std::string_view key, std::string& out, std::string_view field) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return Ok();
  if (!it->value().is_string()) return Fail(TypeError(it->value(), "string", field));
  out = std::string(it->value().get_string());
  return Ok();
}

Status ReadSettings(const json::object& o, Settings& out) {
  auto it = o.find("settings");
  if (it == o.end() || it->value().is_null()) return Ok();
  if (!it->value().is_object()) return Fail(TypeError(it->value(), "map[string]string", "settings"));
  for (const auto& kv : it->value().get_object()) {
    if (kv.value().is_null()) {
      out[std::string(kv.key())] = "";
      continue;
    }
    if (!kv.value().is_string()) return Fail(TypeError(kv.value(), "string", "settings"));
    out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return Ok();
}

Status ReadVariables(const json::object& o, std::vector<Variable>& out, std::string_view field) {
  auto it = o.find("variables");
  if (it == o.end() || it->value().is_null()) return Ok();
  if (!it->value().is_array()) return Fail(TypeError(it->value(), "[]v1alpha1.Variable", field));
  for (const auto& e : it->value().get_array()) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return Fail(TypeError(e, "v1alpha1.Variable", field));
    Variable var;
    if (auto s = ReadString(e.get_object(), "name", var.name, std::string(field) + ".name"); !s) return s;
    if (auto vit = e.get_object().find("value"); vit != e.get_object().end()) {
      var.value = json::serialize(vit->value());
    }
    out.push_back(std::move(var));
  }
  return Ok();
}

const json::object* RootObject(const json::value& body, Status& st) {
  if (body.is_object()) return &body.get_object();
  st = Fail(Error(fmt::format("json: cannot unmarshal {} into Go value of type struct", KindName(body))));
  return nullptr;
}

void AppendCommon(json::object& o, std::string_view kind, std::string_view status, std::string_view message) {
  o["apiVersion"] = kAPIVersion;
  o["kind"] = kind;
  o["status"] = status;
  if (!message.empty()) o["message"] = message;
}

std::string Base64(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((in.size() + 2) / 3 * 4, '=');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3, o += 4) {
    const uint32_t n = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    o[0] = kTable[(n >> 18) & 63];
    o[1] = kTable[(n >> 12) & 63];
    o[2] = kTable[(n >> 6) & 63];
    o[3] = kTable[n & 63];
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const uint32_t n = (uint32_t(p[i]) << 16) | (two ? uint32_t(p[i + 1]) << 8 : 0);
    o[0] = kTable[(n >> 18) & 63];
    o[1] = kTable[(n >> 12) & 63];
    if (two) o[2] = kTable[(n >> 6) & 63];
  }
  return out;
}

}  // namespace

Result<GeneratePatchesRequest> DecodeGeneratePatchesRequest(const json::value& body) {
  Status st;
  const json::object* root = RootObject(body, st);
  if (root == nullptr) return Fail(st.error());
  GeneratePatchesRequest req;
  if (auto s = ReadSettings(*root, req.settings); !s) return Fail(s.error());
  if (auto s = ReadVariables(*root, req.variables, "GeneratePatchesRequest.variables"); !s) return Fail(s.error());
  auto it = root->find("items");
  if (it == root->end() || it->value().is_null()) return req;
  if (!it->value().is_array()) {
    return Fail(TypeError(it->value(), "[]v1alpha1.GeneratePatchesRequestItem", "GeneratePatchesRequest.items"));
  }
  req.items.reserve(it->value().get_array().size());
  for (const auto& e : it->value().get_array()) {
    GeneratePatchesRequestItem item;
    if (e.is_null()) {
      req.items.push_back(std::move(item));
      continue;
    }
    if (!e.is_object()) return Fail(TypeError(e, "v1alpha1.GeneratePatchesRequestItem", "GeneratePatchesRequest.items"));
    const auto& o = e.get_object();
    if (auto s = ReadString(o, "uid", item.uid, "GeneratePatchesRequestItem.uid"); !s) return Fail(s.error());
    if (auto h = o.find("holderReference"); h != o.end() && !h->value().is_null()) {
      if (!h->value().is_object()) {
        return Fail(TypeError(h->value(), "v1alpha1.HolderReference", "GeneratePatchesRequestItem.holderReference"));
      }
      const auto& ho = h->value().get_object();
      auto& ref = item.holderReference;
      for (auto [key, dst] : {std::pair<std::string_view, std::string*>{"apiVersion", &ref.apiVersion},
                              {"kind", &ref.kind},
                              {"namespace", &ref.namespace_},
                              {"name", &ref.name},
                              {"fieldPath", &ref.fieldPath}}) {
        if (auto s = ReadString(ho, key, *dst, "GeneratePatchesRequestItem.holderReference." + std::string(key)); !s) {
          return Fail(s.error());
        }
      }
    }
    if (auto ob = o.find("object"); ob != o.end()) item.object = &ob->value();
    if (auto s = ReadVariables(o, item.variables, "GeneratePatchesRequestItem.variables"); !s) return Fail(s.error());
    req.items.push_back(std::move(item));
  }
  return req;
}

Result<DiscoverVariablesRequest> DecodeDiscoverVariablesRequest(const json::value& body) {
  Status st;
  const json::object* root = RootObject(body, st);
  if (root == nullptr) return Fail(st.error());
  DiscoverVariablesRequest req;
  if (auto s = ReadSettings(*root, req.settings); !s) return Fail(s.error());
  return req;
}

Result<ValidateTopologyRequest> DecodeValidateTopologyRequest(const json::value& body) {
  Status st;
  if (RootObject(body, st) == nullptr) return Fail(st.error());
  return ValidateTopologyRequest{};
}

std::string Encode(const GeneratePatchesResponse& r) {
  json::object o;
  AppendCommon(o, "GeneratePatchesResponse", r.status, r.message);
  if (!r.items.empty()) {
    json::array items;
    items.reserve(r.items.size());
    for (const auto& it : r.items) {
      json::object io;
      io["uid"] = it.uid;
      io["patchType"] = it.patchType;
      io["patch"] = Base64(it.patch);
      items.emplace_back(std::move(io));
    }
    o["items"] = std::move(items);
  }
  return json::serialize(o);
}

std::string Encode(const DiscoverVariablesResponse& r) {
  json::object o;
  AppendCommon(o, "DiscoverVariablesResponse", r.status, r.message);
  if (r.variables != nullptr && !r.variables->empty()) o["variables"] = *r.variables;
  return json::serialize(o);
}

std::string Encode(const ValidateTopologyResponse& r) {
  json::object o;
  AppendCommon(o, "ValidateTopologyResponse", r.status, r.message);
  return json::serialize(o);
}

std::string Encode(const DiscoveryResponse& r) {
  json::object o;
  AppendCommon(o, "DiscoveryResponse", r.status, r.message);
  json::array handlers;
  for (const auto& h : r.handlers) {
    json::object ho;
    ho["name"] = h.name;
    json::object rh;
    rh["apiVersion"] = kAPIVersion;
    rh["hook"] = h.hook;
    ho["requestHook"] = std::move(rh);
    handlers.emplace_back(std::move(ho));
  }
  o["handlers"] = std::move(handlers);
  return json::serialize(o);
}

const std::vector<HookInfo>& HookCatalogue() {
  static const std::vector<HookInfo> hooks = {
      {"Discovery", "DiscoveryRequest", "DiscoveryResponse"},
      {"GeneratePatches", "GeneratePatchesRequest", "GeneratePatchesResponse"},
      {"ValidateTopology", "ValidateTopologyRequest", "ValidateTopologyResponse"},
      {"DiscoverVariables", "DiscoverVariablesRequest", "DiscoverVariablesResponse"},
      {"BeforeClusterCreate", "BeforeClusterCreateRequest", "BeforeClusterCreateResponse"},
      {"AfterControlPlaneInitialized", "AfterControlPlaneInitializedRequest", "AfterControlPlaneInitializedResponse"},
      {"BeforeClusterUpgrade", "BeforeClusterUpgradeRequest", "BeforeClusterUpgradeResponse"},
      {"AfterControlPlaneUpgrade", "AfterControlPlaneUpgradeRequest", "AfterControlPlaneUpgradeResponse"},
      {"AfterClusterUpgrade", "AfterClusterUpgradeRequest", "AfterClusterUpgradeResponse"},
      {"BeforeClusterDelete", "BeforeClusterDeleteRequest", "BeforeClusterDeleteResponse"},
  };
  return hooks;
}

const HookInfo* FindHook(std::string_view name) {
  for (const auto& h : HookCatalogue()) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

}  // namespace orlan::runtime
