// A small fixture for patch tests: a template as JSON, the variables, a
// captured log and helpers to read the result.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "support/jsonpatch_apply.hpp"
#include "topologymutation/jsonpatch.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orlan::testing {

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

// A worker bootstrap template.
inline constexpr std::string_view kWorkerTemplate = R"({
  "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
  "kind": "KubeadmConfigTemplate",
  "metadata": {"name": "md", "namespace": "default"},
  "spec": {"template": {"spec": {
    "joinConfiguration": {"nodeRegistration": {"kubeletExtraArgs": {"old": "x"}}},
    "users": [{"name": "old"}]
  }}}
})";

inline constexpr std::string_view kControlPlaneBuiltin = R"({"controlPlane":{"version":"v1.32.5+vmware.1"}})";

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTesting(&log_);
    ctx_.logger = log::Logger();
    holder_ = {"controlplane.cluster.x-k8s.io/v1beta1", "KubeadmControlPlane", "default", "cp", "spec"};
    Load(kKcpTemplate);
  }
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  void Load(std::string_view tpl) {
    doc_ = *ParseJson(tpl);
    original_ = doc_;
  }

  api::KubeadmControlPlaneTemplate Kcp() { return api::KubeadmControlPlaneTemplate(doc_.get_object()); }
  api::KubeadmConfigTemplate Worker() { return api::KubeadmConfigTemplate(doc_.get_object()); }

  // The value at a JSON pointer of the changed template; null when missing.
  json::value At(std::string_view pointer) const {
    boost::system::error_code ec;
    const json::value* v = doc_.find_pointer(pointer, ec);
    return v == nullptr ? json::value() : *v;
  }
  bool Has(std::string_view pointer) const {
    boost::system::error_code ec;
    return doc_.find_pointer(pointer, ec) != nullptr;
  }
  static json::value J(std::string_view text) { return *ParseJson(text); }

  bool Unchanged() const { return doc_ == original_; }

  // The patch the walk would answer applies to the template as sent with a
  // strict applier and gives the changed template.
  void ExpectPatchApplies() const {
    const json::array ops = topologymutation::Diff(original_, doc_);
    auto applied = ApplyPatch(original_, ops);
    ASSERT_TRUE(applied.has_value()) << applied.error().message() << "\n" << json::serialize(ops);
    EXPECT_EQ(*applied, doc_);
  }

  static std::string Text(const Status& s) { return s ? "<ok>" : s.error().message(); }

  Context ctx_;
  VariableMap vars_;
  runtime::HolderReference holder_;
  json::value doc_;
  json::value original_;
  std::string log_;
};

}  // namespace orlan::testing
