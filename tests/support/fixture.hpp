// What the patch tests share: small templates, the builtin variable, captured
// log lines, JSON look-ups and fixtures that load a template, run a patch on it
// and check that the change is a patch the caller can apply.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/norvane.hpp"
#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "support/jsonpatch_apply.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orlan::testing {

// ---- Templates -------------------------------------------------------------

// A control-plane template with the sections a ClusterClass usually has.
inline constexpr std::string_view kKcpTemplate = R"({
  "apiVersion": "controlplane.cluster.x-k8s.io/v1beta1",
  "kind": "KubeadmControlPlaneTemplate",
  "metadata": {"name": "cp", "namespace": "default"},
  "spec": {"template": {"spec": {"kubeadmConfigSpec": {
    "clusterConfiguration": {"apiServer": {"extraArgs": {"foo": "bar"}}},
    "initConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"node-labels": "a=b"}}},
    "joinConfiguration": {"nodeRegistration": {}},
    "postKubeadmCommands": ["echo done"],
    "files": [{"path": "/etc/existing", "content": "x"}],
    "users": [{"name": "old"}]
  }}}}
})";

// A worker bootstrap template with kubelet arguments and a user.
inline constexpr std::string_view kWorkerTemplate = R"({
  "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
  "kind": "KubeadmConfigTemplate",
  "metadata": {"name": "md", "namespace": "default"},
  "spec": {"template": {"spec": {
    "joinConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"old": "x"}}},
    "users": [{"name": "old"}]
  }}}
})";

// A control-plane template that already holds a file and a command, so that
// tests see where patches append.
inline constexpr std::string_view kKcpWithCommandsTemplate = R"({
  "apiVersion": "controlplane.cluster.x-k8s.io/v1beta1",
  "kind": "KubeadmControlPlaneTemplate",
  "metadata": {"name": "cp", "namespace": "default"},
  "spec": {"template": {"spec": {"kubeadmConfigSpec": {
    "files": [{"path": "/etc/existing", "content": "x"}],
    "preKubeadmCommands": ["echo first"]
  }}}}
})";

// A worker bootstrap template without files or commands.
inline constexpr std::string_view kBareWorkerTemplate = R"({
  "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
  "kind": "KubeadmConfigTemplate",
  "metadata": {"name": "md", "namespace": "default"},
  "spec": {"template": {"spec": {"joinConfiguration": {"nodeRegistration": {}}}}}
})";

// A control-plane template (v1beta1) whose kubeadmConfigSpec is `spec`.
json::value KcpDoc(std::string_view spec = "{}");
// A worker bootstrap template (v1beta1) whose spec.template.spec is `spec`.
json::value KctDoc(std::string_view spec = "{}");
// A control-plane template with an empty API server section.
json::value KcpTemplate();
// A worker bootstrap template with an empty node registration.
json::value WorkerTemplate();
// An infrastructure template of this kind whose spec.template.spec is `spec`.
std::string NorvaneTemplate(std::string_view kind, std::string_view spec);

// The kubeadm config spec of a control-plane template, and spec.template.spec
// of a worker template, to change in place.
json::object& KcpSpec(json::value& doc);
const json::object& KcpSpec(const json::value& doc);
json::object& KctSpec(json::value& doc);

// ---- Variables -------------------------------------------------------------

inline constexpr std::string_view kControlPlaneBuiltin = R"({"controlPlane":{"version":"v1.32.5+vmware.1"}})";
inline constexpr std::string_view kLinuxWorkerBuiltin =
    R"({"machineDeployment":{"class":"orlan-worker","version":"v1.30.1"}})";
inline constexpr std::string_view kWindowsWorkerBuiltin =
    R"({"machineDeployment":{"class":"orlan-worker-windows","version":"v1.30.1"}})";

// The JSON text of a CIDR list.
std::string CidrList(const std::vector<std::string>& cidrs);

// The builtin variable: a control-plane version, an optional cluster network
// (pods and services; a cluster without network when both are std::nullopt and
// `with_cluster` is set) and an optional worker class.
struct Builtin {
  std::optional<std::string> cp_version;
  bool with_cluster = true;
  std::optional<std::vector<std::string>> pods;
  std::optional<std::vector<std::string>> services;
  std::optional<std::string> md_class;

  std::string Json() const;
};

// Cluster networks used across the tests.
inline const std::vector<std::string> kV4Pods = {"192.168.0.0/16"};
inline const std::vector<std::string> kV4Services = {"10.96.0.0/12"};
inline const std::vector<std::string> kV6Pods = {"fd00:10:244::/56"};
inline const std::vector<std::string> kV6Services = {"fd00:10:96::/112"};
inline const std::vector<std::string> kDualPods = {"fd00:10:244::/56", "192.168.0.0/16"};
inline const std::vector<std::string> kDualServices = {"fd00:10:96::/112", "10.96.0.0/12"};

inline const runtime::HolderReference kHolder{"controlplane.cluster.x-k8s.io/v1beta1", "KubeadmControlPlane", "default",
                                              "c1", "spec"};

// ---- Reading results -------------------------------------------------------

// The JSON text parsed; a failed expectation (and null) when it does not parse.
json::value J(std::string_view text);

// The value at a path of member names and list indexes; null when missing.
json::value At(const json::value& root, std::initializer_list<std::variant<std::string_view, size_t>> path);

inline json::value APIServer(const json::value& tpl) { return At(KcpSpec(tpl), {"clusterConfiguration", "apiServer"}); }

// The texts of a list; the paths of a files list, in order.
std::vector<std::string> Strings(const json::value& v);
std::vector<std::string> FilePaths(const json::value& files);

// The error text of a result, or "<ok>".
template <class T>
std::string ErrorText(const T& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// The log lines without their header: the quoted message and its fields.
std::vector<std::string> LogLines(std::string_view log);

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() { log::SetSinkForTesting(&text_); }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& Text() const { return text_; }
  // True when a line holds the message between quotes, as the logger writes
  // messages (the message is given with the logger's escapes).
  bool Has(std::string_view message) const;
  bool Contains(std::string_view s) const { return text_.find(s) != std::string::npos; }

 private:
  std::string text_;
};

// ---- Fixtures --------------------------------------------------------------

// A template as JSON, the variables, the holder and the captured log.
class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSinkForTesting(&log_); }
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  void Load(std::string_view tpl);

  // The value at a JSON pointer of the changed template; null when missing.
  json::value At(std::string_view pointer) const;
  bool Has(std::string_view pointer) const;
  bool Unchanged() const { return doc_ == original_; }

  // The patch the walk would answer applies to the template as sent with a
  // strict applier and gives the changed template.
  void ExpectPatchApplies() const;

  // Whether the captured log holds a line with this message.
  bool Logged(std::string_view message) const;
  std::vector<std::string> Lines() const { return LogLines(log_); }

  static json::value J(std::string_view text) { return testing::J(text); }
  static std::string Text(const Status& s) { return ErrorText(s); }

  Context ctx_;
  VariableMap vars_;
  runtime::HolderReference holder_;
  json::value doc_;
  json::value original_;
  std::string log_;
};

// Control-plane and worker patches; starts on kKcpTemplate.
class PatchTest : public TemplateTest {
 protected:
  void SetUp() override {
    TemplateTest::SetUp();
    ctx_.logger = log::Logger();
    holder_ = {"controlplane.cluster.x-k8s.io/v1beta1", "KubeadmControlPlane", "default", "cp", "spec"};
    Load(kKcpTemplate);
  }

  api::KubeadmControlPlaneTemplate Kcp() { return api::KubeadmControlPlaneTemplate(doc_.get_object()); }
  api::KubeadmConfigTemplate Worker() { return api::KubeadmConfigTemplate(doc_.get_object()); }
};

using KcpPatch = Status (*)(const Context&, api::KubeadmControlPlaneTemplate&, const VariableMap&,
                            const runtime::HolderReference&);
using WorkerPatch = Status (*)(const Context&, api::KubeadmConfigTemplate&, const VariableMap&,
                               const runtime::HolderReference&);

// A patch that must fail with a message that starts with want_prefix: `kcp`
// on the control-plane template when set, else `worker` on the worker template.
struct FailureCase {
  std::string name;
  VariableMap vars;
  KcpPatch kcp;
  WorkerPatch worker;
  std::string want_prefix;
};

// Runs one control-plane or worker patch on the loaded template.
class PatchFixture : public TemplateTest {
 protected:
  Status Run(KcpPatch patch);
  Status Run(WorkerPatch patch);

  // Each case fails as expected and leaves its template as it was.
  void ExpectFailures(const std::vector<FailureCase>& cases);
};

// The infrastructure template patches: a template built from the JSON of its
// spec.template.spec.
class NorvaneTest : public TemplateTest {
 protected:
  void SetUp() override {
    TemplateTest::SetUp();
    holder_ = {"cluster.x-k8s.io/v1beta2", "Cluster", "default", "c1", "spec.infrastructureRef"};
  }

  // Loads a template whose spec.template.spec is `spec`; clears the log.
  using TemplateTest::Load;
  void Load(std::string_view kind, std::string_view spec);
  void LoadMachine(std::string_view spec) { Load("NorvaneMachineTemplate", spec); }
  void LoadCluster(std::string_view spec) { Load("NorvaneClusterTemplate", spec); }

  // Runs a patch function on the loaded template; the error text or "<ok>".
  template <class Fn>
  std::string RunMachine(Fn fn) {
    api::NorvaneMachineTemplate tpl(doc_.get_object());
    return ErrorText(fn(ctx_, tpl, vars_, holder_));
  }
  template <class Fn>
  std::string RunCluster(Fn fn) {
    api::NorvaneClusterTemplate tpl(doc_.get_object());
    return ErrorText(fn(ctx_, tpl, vars_, holder_));
  }

  // spec.template.spec of the changed template.
  const json::value& Spec() const { return doc_.at("spec").at("template").at("spec"); }
};

}  // namespace orlan::testing
