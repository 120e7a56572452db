// Typed views of the templates that patches change in place.
//
// A template stays the JSON object the caller sent; the views name its records
// and members (in the v1beta1 kubeadm form and the v1beta2 infrastructure form)
// and apply the encoding rules of the published records when a patch writes:
// an empty list, map or text is left out, sections are created only when a
// patch writes into them. Members no view knows are never touched, so the
// patch computed from a changed template only names paths the caller holds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/kubeadm_records.hpp"
#include "util/json.hpp"

namespace orlan::api {

using StringMap = std::map<std::string, std::string, std::less<>>;

// --- Members holding maps and lists of text -------------------------------

// The map of text to text under key (extraArgs, kubeletExtraArgs, ...); empty when absent.
StringMap ReadStringMap(const json::object& parent, std::string_view key);
// Replaces the map under key; an empty map removes the member.
void WriteStringMap(json::object& parent, std::string_view key, const StringMap& m);
// Sets one entry of the map under key, creating the map.
void SetStringMapEntry(json::object& parent, std::string_view key, std::string_view name, std::string_view value);

std::vector<std::string> ReadStringList(const json::object& parent, std::string_view key);
// Replaces the list under key; an empty list removes the member.
void WriteStringList(json::object& parent, std::string_view key, const std::vector<std::string>& items);
// Appends to the list under key, creating it.
void AppendStringList(json::object& parent, std::string_view key, const std::vector<std::string>& items);

// --- Kubeadm records (v1beta1) --------------------------------------------

// Where a view's object lives: a root object and the member names that lead to
// it. It is resolved on every access, so a view stays valid while members are
// added to the objects above it (an insertion may move an object's members in
// memory, which would leave a plain reference dangling).
class ObjectRef {
 public:
  explicit ObjectRef(json::object& root) : root_(&root) {}
  // The member object under key, created empty now when missing.
  ObjectRef Child(std::string_view key) const;
  json::object& operator*() const { return Resolve(); }
  json::object* operator->() const { return &Resolve(); }

 private:
  json::object& Resolve() const;
  json::object* root_;
  std::vector<std::string> keys_;
};

// A view of a JSON object of the template.
class ObjectView {
 public:
  explicit ObjectView(json::object& o) : o_(o) {}
  explicit ObjectView(ObjectRef r) : o_(std::move(r)) {}
  json::object& Json() const { return *o_; }

 protected:
  ObjectRef Ensure(std::string_view key) const { return o_.Child(key); }
  json::object* Find(std::string_view key) const { return FindObject(*o_, key); }
  ObjectRef o_;
};

// `nodeRegistration` of an init or join configuration.
class NodeRegistration : public ObjectView {
 public:
  using ObjectView::ObjectView;
  StringMap KubeletExtraArgs() const { return ReadStringMap(*o_, "kubeletExtraArgs"); }
  void SetKubeletExtraArgs(const StringMap& m) const { WriteStringMap(*o_, "kubeletExtraArgs", m); }
  void SetKubeletExtraArg(std::string_view name, std::string_view value) const {
    SetStringMapEntry(*o_, "kubeletExtraArgs", name, value);
  }
  // Replaces the taints; an empty list is written as [] (no taint at all).
  void SetTaints(const std::vector<Taint>& taints) const;
  void SetCRISocket(std::string_view socket) const;
  void SetName(std::string_view name) const;
};

// `localAPIEndpoint`.
class APIEndpoint : public ObjectView {
 public:
  using ObjectView::ObjectView;
  void SetAdvertiseAddress(std::string_view address) const;
  void SetBindPort(int32_t port) const { (*o_)["bindPort"] = port; }
};

// A control-plane component of the cluster configuration (apiServer,
// controllerManager, scheduler).
class ControlPlaneComponent : public ObjectView {
 public:
  using ObjectView::ObjectView;
  StringMap ExtraArgs() const { return ReadStringMap(*o_, "extraArgs"); }
  void SetExtraArgs(const StringMap& m) const { WriteStringMap(*o_, "extraArgs", m); }
  void SetExtraArg(std::string_view name, std::string_view value) const {
    SetStringMapEntry(*o_, "extraArgs", name, value);
  }
  // Appends volumes, creating the list.
  void AppendExtraVolumes(const std::vector<HostPathMount>& volumes) const;
  // Replaces the volumes; an empty list removes the member.
  void SetExtraVolumes(const std::vector<HostPathMount>& volumes) const;
};

class ClusterConfiguration : public ObjectView {
 public:
  using ObjectView::ObjectView;
  ControlPlaneComponent APIServer() const { return ControlPlaneComponent(Ensure("apiServer")); }
  ControlPlaneComponent ControllerManager() const { return ControlPlaneComponent(Ensure("controllerManager")); }
  ControlPlaneComponent Scheduler() const { return ControlPlaneComponent(Ensure("scheduler")); }
  // etcd.local, the map holder of the local etcd's arguments and image.
  ObjectView EtcdLocal() const { return ObjectView(Ensure("etcd").Child("local")); }
  ObjectView DNS() const { return ObjectView(Ensure("dns")); }
};

class InitConfiguration : public ObjectView {
 public:
  using ObjectView::ObjectView;
  NodeRegistration GetNodeRegistration() const { return NodeRegistration(Ensure("nodeRegistration")); }
  APIEndpoint LocalAPIEndpoint() const { return APIEndpoint(Ensure("localAPIEndpoint")); }
};

class JoinConfiguration : public ObjectView {
 public:
  using ObjectView::ObjectView;
  NodeRegistration GetNodeRegistration() const { return NodeRegistration(Ensure("nodeRegistration")); }
  // controlPlane.localAPIEndpoint
  APIEndpoint ControlPlaneLocalAPIEndpoint() const {
    return APIEndpoint(Ensure("controlPlane").Child("localAPIEndpoint"));
  }
  ObjectView ControlPlane() const { return ObjectView(Ensure("controlPlane")); }
};

// `KubeadmConfigSpec`: spec.template.spec.kubeadmConfigSpec of a control-plane
// template, spec.template.spec of a worker bootstrap template.
class KubeadmConfigSpec : public ObjectView {
 public:
  using ObjectView::ObjectView;
  bool HasClusterConfiguration() const { return Find("clusterConfiguration") != nullptr; }
  ClusterConfiguration GetClusterConfiguration() const { return ClusterConfiguration(Ensure("clusterConfiguration")); }
  bool HasInitConfiguration() const { return Find("initConfiguration") != nullptr; }
  InitConfiguration GetInitConfiguration() const { return InitConfiguration(Ensure("initConfiguration")); }
  bool HasJoinConfiguration() const { return Find("joinConfiguration") != nullptr; }
  JoinConfiguration GetJoinConfiguration() const { return JoinConfiguration(Ensure("joinConfiguration")); }

  std::vector<std::string> PreKubeadmCommands() const { return ReadStringList(*o_, "preKubeadmCommands"); }
  void AppendPreKubeadmCommands(const std::vector<std::string>& c) const {
    AppendStringList(*o_, "preKubeadmCommands", c);
  }
  void SetPreKubeadmCommands(const std::vector<std::string>& c) const { WriteStringList(*o_, "preKubeadmCommands", c); }
  std::vector<std::string> PostKubeadmCommands() const { return ReadStringList(*o_, "postKubeadmCommands"); }
  void AppendPostKubeadmCommands(const std::vector<std::string>& c) const {
    AppendStringList(*o_, "postKubeadmCommands", c);
  }
  void SetPostKubeadmCommands(const std::vector<std::string>& c) const {
    WriteStringList(*o_, "postKubeadmCommands", c);
  }

  void AppendFiles(const std::vector<File>& files) const;
  size_t FileCount() const;
  void AppendUsers(const std::vector<User>& users) const;
  void SetUsers(const std::vector<User>& users) const;
  // ntp.servers and ntp.enabled.
  void SetNTP(const std::vector<std::string>& servers, std::optional<bool> enabled) const;
};

// A KubeadmControlPlaneTemplate (controlplane.cluster.x-k8s.io/v1beta1).
class KubeadmControlPlaneTemplate : public ObjectView {
 public:
  using ObjectView::ObjectView;
  // spec.template.spec
  ObjectView TemplateSpec() const;
  KubeadmConfigSpec Spec() const;
  // spec.template.spec.rolloutBefore.certificatesExpiryDays
  void SetCertificatesExpiryDays(int64_t days) const;
};

// A KubeadmConfigTemplate (bootstrap.cluster.x-k8s.io/v1beta1).
class KubeadmConfigTemplate : public ObjectView {
 public:
  using ObjectView::ObjectView;
  KubeadmConfigSpec Spec() const;
};

// A NorvaneClusterTemplate (infrastructure.cluster.x-k8s.io/v1beta2).
class NorvaneClusterTemplate : public ObjectView {
 public:
  using ObjectView::ObjectView;
  // spec.template.spec
  ObjectView Spec() const;
};

// A NorvaneMachineTemplate (infrastructure.cluster.x-k8s.io/v1beta2).
class NorvaneMachineTemplate : public ObjectView {
 public:
  using ObjectView::ObjectView;
  // spec.template.spec
  ObjectView Spec() const;
};

}  // namespace orlan::api
