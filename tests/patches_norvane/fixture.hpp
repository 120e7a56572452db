// A small fixture for the infrastructure template patches: a template built
// from the JSON of its spec.template.spec, the variables, the captured log and
// a check that the change is a patch the caller can apply.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/norvane.hpp"
#include "api/runtime.hpp"
#include "api/variable_map.hpp"
#include "support/jsonpatch_apply.hpp"
#include "topologymutation/jsonpatch.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orlan::testing {

inline std::string NorvaneTemplate(std::string_view kind, std::string_view spec) {
  return R"({"apiVersion":"infrastructure.cluster.x-k8s.io/v1beta2","kind":")" + std::string(kind) +
         R"(","metadata":{"name":"t","namespace":"default"},"spec":{"template":{"spec":)" + std::string(spec) + "}}}";
}

class NorvaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTesting(&log_);
    holder_ = {"cluster.x-k8s.io/v1beta2", "Cluster", "default", "c1", "spec.infrastructureRef"};
  }
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  // Loads a template whose spec.template.spec is `spec`; clears the log.
  void Load(std::string_view kind, std::string_view spec) {
    doc_ = *ParseJson(NorvaneTemplate(kind, spec));
    original_ = doc_;
    log_.clear();
  }
  void LoadMachine(std::string_view spec) { Load("NorvaneMachineTemplate", spec); }
  void LoadCluster(std::string_view spec) { Load("NorvaneClusterTemplate", spec); }

  // Runs a patch function on the loaded template; the error text or "<ok>".
  template <class Fn>
  std::string RunMachine(Fn fn) {
    api::NorvaneMachineTemplate tpl(doc_.get_object());
    auto s = fn(ctx_, tpl, vars_, holder_);
    return s ? "<ok>" : s.error().message();
  }
  template <class Fn>
  std::string RunCluster(Fn fn) {
    api::NorvaneClusterTemplate tpl(doc_.get_object());
    auto s = fn(ctx_, tpl, vars_, holder_);
    return s ? "<ok>" : s.error().message();
  }

  // spec.template.spec of the changed template.
  const json::value& Spec() const { return doc_.at("spec").at("template").at("spec"); }
  static json::value J(std::string_view text) { return *ParseJson(text); }
  bool Unchanged() const { return doc_ == original_; }

  // The log lines without their header: the quoted message and its fields.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log_.size()) {
      size_t end = log_.find('\n', pos);
      if (end == std::string::npos) end = log_.size();
      std::string line = log_.substr(pos, end - pos);
      if (auto h = line.find("] "); h != std::string::npos) line.erase(0, h + 2);
      out.push_back(line);
      pos = end + 1;
    }
    return out;
  }

  // The patch the walk would answer applies to the template as sent with a
  // strict applier and gives the changed template.
  void ExpectPatchApplies() const {
    const json::array ops = topologymutation::Diff(original_, doc_);
    auto applied = ApplyPatch(original_, ops);
    ASSERT_TRUE(applied.has_value()) << applied.error().message() << "\n" << json::serialize(ops);
    EXPECT_EQ(*applied, doc_);
  }

  Context ctx_;
  VariableMap vars_;
  runtime::HolderReference holder_;
  json::value doc_;
  json::value original_;
  std::string log_;
};

}  // namespace orlan::testing
