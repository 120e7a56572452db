// Shared fixture of the proxy, package repository and node label tests: a
// template as JSON, the variables, a captured log and a way to run one patch.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/gofmt.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orlan::testing {

// A control-plane template that already holds a file and a command, so that
// tests see where patches append.
inline constexpr std::string_view kKcpTemplate = R"({
  "apiVersion": "controlplane.cluster.x-k8s.io/v1beta1",
  "kind": "KubeadmControlPlaneTemplate",
  "metadata": {"name": "cp", "namespace": "default"},
  "spec": {"template": {"spec": {"kubeadmConfigSpec": {
    "files": [{"path": "/etc/existing", "content": "x"}],
    "preKubeadmCommands": ["echo first"]
  }}}}
})";

// A worker bootstrap template without files or commands.
inline constexpr std::string_view kWorkerTemplate = R"({
  "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
  "kind": "KubeadmConfigTemplate",
  "metadata": {"name": "md", "namespace": "default"},
  "spec": {"template": {"spec": {"joinConfiguration": {"nodeRegistration": {}}}}}
})";

inline constexpr std::string_view kLinuxWorkerBuiltin =
    R"({"machineDeployment":{"class":"orlan-worker","version":"v1.30.1"}})";
inline constexpr std::string_view kWindowsWorkerBuiltin =
    R"({"machineDeployment":{"class":"orlan-worker-windows","version":"v1.30.1"}})";

inline json::value J(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::value();
}

using KcpPatch = Status (*)(const Context&, api::KubeadmControlPlaneTemplate&, const VariableMap&,
                            const runtime::HolderReference&);
using WorkerPatch = Status (*)(const Context&, api::KubeadmConfigTemplate&, const VariableMap&,
                               const runtime::HolderReference&);

template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? "<ok>" : r.error().message();
}

// A patch that must fail with a message that starts with want_prefix: `kcp`
// on the control-plane template when set, else `worker` on the worker template.
struct FailureCase {
  std::string name;
  VariableMap vars;
  KcpPatch kcp;
  WorkerPatch worker;
  std::string want_prefix;
};

class PatchFixture : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSinkForTesting(&log_); }
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  void Load(std::string_view tpl) {
    doc_ = J(tpl);
    original_ = doc_;
  }

  // Runs a control-plane or worker patch on the loaded template.
  Status Run(KcpPatch patch) {
    api::KubeadmControlPlaneTemplate tpl(doc_.as_object());
    return patch(ctx_, tpl, vars_, holder_);
  }
  Status Run(WorkerPatch patch) {
    api::KubeadmConfigTemplate tpl(doc_.as_object());
    return patch(ctx_, tpl, vars_, holder_);
  }

  // The value at a JSON pointer of the template; null when missing.
  json::value At(std::string_view pointer) const {
    boost::system::error_code ec;
    const json::value* v = doc_.find_pointer(pointer, ec);
    return v == nullptr ? json::value() : *v;
  }
  bool Unchanged() const { return doc_ == original_; }

  // Each case fails as expected and leaves its template as it was.
  void ExpectFailures(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
      Load(c.kcp ? kKcpTemplate : kWorkerTemplate);
      vars_ = c.vars;
      Status s = c.kcp ? Run(c.kcp) : Run(c.worker);
      EXPECT_TRUE(ErrorText(s).starts_with(c.want_prefix)) << c.name << ": " << ErrorText(s);
      EXPECT_TRUE(Unchanged()) << c.name;
    }
  }

  // Whether the captured log holds a line with this message (quoted as the
  // logger writes it).
  bool Logged(std::string_view message) const { return log_.find(gofmt::Quote(message)) != std::string::npos; }

  Context ctx_;
  runtime::HolderReference holder_;
  VariableMap vars_;
  json::value doc_;
  json::value original_;
  std::string log_;
};

}  // namespace orlan::testing
