// Shared pieces of the tests of the admission, webhook and registry patches:
// small templates, captured log lines and JSON look-ups.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orlan::testing {

// A control-plane template with an API server section, as ClusterClasses carry it.
inline json::value KcpTemplate() {
  return json::parse(R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta1","kind":"KubeadmControlPlaneTemplate",
    "spec":{"template":{"spec":{"kubeadmConfigSpec":{"clusterConfiguration":{"apiServer":{"extraArgs":{}}}}}}}})");
}

inline json::value WorkerTemplate() {
  return json::parse(R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1","kind":"KubeadmConfigTemplate",
    "spec":{"template":{"spec":{"joinConfiguration":{"nodeRegistration":{}}}}}})");
}

// The value at a path of member names and list indexes; null when missing.
inline json::value At(const json::value& root, std::initializer_list<std::variant<std::string_view, size_t>> path) {
  const json::value* v = &root;
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string_view>(&step)) {
      const json::object* o = v->if_object();
      if (o == nullptr || !o->contains(*key)) return nullptr;
      v = &o->at(*key);
    } else {
      const json::array* a = v->if_array();
      size_t i = std::get<size_t>(step);
      if (a == nullptr || i >= a->size()) return nullptr;
      v = &(*a)[i];
    }
  }
  return *v;
}

// The kubeadm config spec of a control-plane template.
inline json::value KcpSpec(const json::value& tpl) {
  return At(tpl, {"spec", "template", "spec", "kubeadmConfigSpec"});
}

inline json::value APIServer(const json::value& tpl) { return At(KcpSpec(tpl), {"clusterConfiguration", "apiServer"}); }

inline std::vector<std::string> Strings(const json::value& v) {
  std::vector<std::string> out;
  if (const json::array* a = v.if_array()) {
    for (const auto& s : *a) out.emplace_back(s.as_string());
  }
  return out;
}

// The paths of a files list, in order.
inline std::vector<std::string> FilePaths(const json::value& files) {
  std::vector<std::string> out;
  if (const json::array* a = files.if_array()) {
    for (const auto& f : *a) out.emplace_back(f.at("path").as_string());
  }
  return out;
}

template <class T>
std::string ErrorText(const T& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() { log::SetSinkForTesting(&text_); }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  const std::string& text() const { return text_; }
  bool Contains(std::string_view s) const { return text_.find(s) != std::string::npos; }

 private:
  std::string text_;
};

inline const runtime::HolderReference kHolder{"controlplane.cluster.x-k8s.io/v1beta1", "KubeadmControlPlane", "ns",
                                              "cp", "spec.kubeadmConfigSpec"};

}  // namespace orlan::testing
