// Small helpers shared by the networking patch tests: templates, builtin
// variables and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orlan::patches::network_test {

// A control-plane template (v1beta1) whose kubeadmConfigSpec is `spec`.
inline json::value KcpDoc(std::string_view spec = "{}") {
  return *ParseJson(std::string(R"({"apiVersion":"controlplane.cluster.x-k8s.io/v1beta1",)"
                                R"("kind":"KubeadmControlPlaneTemplate","spec":{"template":{"spec":{)"
                                R"("kubeadmConfigSpec":)") +
                    std::string(spec) + "}}}}");
}

// A worker bootstrap template (v1beta1) whose spec.template.spec is `spec`.
inline json::value KctDoc(std::string_view spec = "{}") {
  return *ParseJson(std::string(R"({"apiVersion":"bootstrap.cluster.x-k8s.io/v1beta1",)"
                                R"("kind":"KubeadmConfigTemplate","spec":{"template":{"spec":)") +
                    std::string(spec) + "}}}");
}

inline json::object& KcpSpec(json::value& doc) {
  return doc.at("spec").at("template").at("spec").at("kubeadmConfigSpec").as_object();
}
inline json::object& KctSpec(json::value& doc) { return doc.at("spec").at("template").at("spec").as_object(); }

// The JSON text of a CIDR list, or nothing.
inline std::string CidrList(const std::vector<std::string>& cidrs) {
  json::array a;
  for (const auto& c : cidrs) a.emplace_back(c);
  return json::serialize(a);
}

// The builtin variable: a control-plane version, an optional cluster network
// (pods and services; a cluster without network when both are std::nullopt and
// `with_cluster` is set) and an optional worker class.
struct Builtin {
  std::optional<std::string> cp_version;
  bool with_cluster = true;
  std::optional<std::vector<std::string>> pods;
  std::optional<std::vector<std::string>> services;
  std::optional<std::string> md_class;

  std::string Json() const {
    json::object b;
    if (cp_version) b["controlPlane"] = json::object{{"version", *cp_version}};
    if (with_cluster) {
      json::object cluster{{"name", "c1"}, {"namespace", "default"}};
      if (pods || services) {
        json::object network;
        if (pods) network["pods"] = *ParseJson(CidrList(*pods));
        if (services) network["services"] = *ParseJson(CidrList(*services));
        cluster["network"] = std::move(network);
      }
      b["cluster"] = std::move(cluster);
    }
    if (md_class) b["machineDeployment"] = json::object{{"class", *md_class}, {"version", cp_version.value_or("")}};
    return json::serialize(b);
  }
};

// Cluster networks used across the tests.
inline const std::vector<std::string> kV4Pods = {"192.168.0.0/16"};
inline const std::vector<std::string> kV4Services = {"10.96.0.0/12"};
inline const std::vector<std::string> kV6Pods = {"fd00:10:244::/56"};
inline const std::vector<std::string> kV6Services = {"fd00:10:96::/112"};
inline const std::vector<std::string> kDualPods = {"fd00:10:244::/56", "192.168.0.0/16"};
inline const std::vector<std::string> kDualServices = {"fd00:10:96::/112", "10.96.0.0/12"};

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() { log::SetSinkForTesting(&text_); }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& Text() const { return text_; }
  // True when a line holds the quoted message (the logger quotes messages).
  bool Has(std::string_view message) const {
    return text_.find("\"" + std::string(message) + "\"") != std::string::npos;
  }

 private:
  std::string text_;
};

inline const runtime::HolderReference kHolder{"controlplane.cluster.x-k8s.io/v1beta1", "KubeadmControlPlane",
                                              "default", "c1", "spec"};

template <class T>
std::string ErrorText(const std::expected<T, Error>& r) {
  return r ? "<ok>" : r.error().message();
}

}  // namespace orlan::patches::network_test
