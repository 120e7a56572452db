// Typed views of the templates that patches change in place.
//
// A template stays the JSON object the caller sent; the views name its records
// and members (in the v1beta1 kubeadm form and the v1beta2 infrastructure form)
// and apply the encoding rules of the published records when a patch writes:
// an empty list, map or text is left out, sections are created only when a
// patch writes into them. Members no view knows are never touched, so the
// patch computed from a changed template only names paths the caller holds.
//
// Sections are reached in two ways: Find…() only looks and gives std::nullopt
// when the section is missing, so reading never changes the template;
// Mutable…() creates the section (empty) when it is missing, and is taken
// only to write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/kubeadm_records.hpp"
#include "util/json.hpp"
#include "util/string_map.hpp"

namespace orlan::api {

using orlan::StringMap;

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
// An optional text member: an empty text removes it.
void SetText(json::object& o, std::string_view key, std::string_view v);

// --- Kubeadm records (v1beta1) --------------------------------------------

// Where a view's object lives: a root object and the member names that lead to
// it. It is resolved on every access, so a view stays valid while members are
// added to the objects above it (an insertion may move an object's members in
// memory, which would leave a plain reference dangling).
// A member name a view walks through: a literal, which lives as long as the
// program, so views hold names without copying them.
class MemberName {
 public:
  template <std::size_t N>
  constexpr MemberName(const char (&name)[N]) : name_(name, N - 1) {}  // NOLINT: literals convert
  constexpr operator std::string_view() const { return name_; }        // NOLINT
 private:
  std::string_view name_;
};

class ObjectRef {
 public:
  explicit ObjectRef(json::object& root) : root_(&root) {}
  // The object under the keys below this one. With `create`, each missing
  // step is created empty now, and again on a later access should a patch
  // have removed it; without, std::nullopt when a step is missing and nothing
  // is changed, and a step found so is never created later: an access after a
  // patch removed it is a fault of the code (std::logic_error, which the
  // request boundary answers as a failure) instead of a section made anew.
  std::optional<ObjectRef> Descend(std::initializer_list<MemberName> keys, bool create) const;
  json::object& operator*() const { return Resolve(); }
  json::object* operator->() const { return &Resolve(); }

 private:
  // Deeper than any section of the templates (the deepest is 7 levels).
  static constexpr std::size_t kMaxDepth = 16;
  void Push(std::string_view key, json::key_value_pair* found, bool created);
  json::object& Resolve() const;
  json::object* root_;
  std::array<std::string_view, kMaxDepth> keys_{};
  // The member each step found last time. It is checked before it is used
  // (still inside its parent's members, with the step's name and an object
  // value), so a member that an insertion or removal moved is looked up again.
  mutable std::array<json::key_value_pair*, kMaxDepth> found_{};
  std::uint32_t creates_ = 0;  // bit i: step i came from a creating Descend
  std::size_t depth_ = 0;
};

// A view of a JSON object of the template.
class ObjectView {
 public:
  explicit ObjectView(json::object& o) : o_(o) {}
  explicit ObjectView(ObjectRef r) : o_(std::move(r)) {}
  json::object& Json() const { return *o_; }

 protected:
  // The section under the keys, created when missing.
  template <class View>
  View Mutable(std::initializer_list<MemberName> keys) const {
    return View(*o_.Descend(keys, true));
  }
  // The section under the keys, or std::nullopt when a step is missing.
  template <class View>
  std::optional<View> Find(std::initializer_list<MemberName> keys) const {
    std::optional<ObjectRef> r = o_.Descend(keys, false);
    if (!r) return std::nullopt;
    return View(std::move(*r));
  }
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
  // Drops one argument; the map stays, even when it becomes empty.
  void EraseKubeletExtraArg(std::string_view name) const;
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
  void SetBindPort(int32_t port) const;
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
};

// `apiServer` of the cluster configuration.
class APIServer : public ControlPlaneComponent {
 public:
  using ControlPlaneComponent::ControlPlaneComponent;
  // A duration text such as "4m0s"; an empty text removes the member.
  void SetTimeoutForControlPlane(std::string_view timeout) const;
  // Replaces certSANs; an empty list removes the member.
  void SetCertSANs(const std::vector<std::string>& names) const { WriteStringList(*o_, "certSANs", names); }
};

// A record naming an image: `dns`, `etcd.local`.
class ImageMeta : public ObjectView {
 public:
  using ObjectView::ObjectView;
  // An empty text removes the member.
  void SetImageRepository(std::string_view repository) const;
  void SetImageTag(std::string_view tag) const;
};

// `etcd.local`: the local etcd's image and arguments.
class LocalEtcd : public ImageMeta {
 public:
  using ImageMeta::ImageMeta;
  StringMap ExtraArgs() const { return ReadStringMap(*o_, "extraArgs"); }
  void SetExtraArgs(const StringMap& m) const { WriteStringMap(*o_, "extraArgs", m); }
};

class ClusterConfiguration : public ObjectView {
 public:
  using ObjectView::ObjectView;
  std::optional<APIServer> FindAPIServer() const { return Find<APIServer>({"apiServer"}); }
  APIServer MutableAPIServer() const { return Mutable<APIServer>({"apiServer"}); }
  ControlPlaneComponent MutableControllerManager() const {
    return Mutable<ControlPlaneComponent>({"controllerManager"});
  }
  ControlPlaneComponent MutableScheduler() const { return Mutable<ControlPlaneComponent>({"scheduler"}); }
  // True when etcd.external is present: the cluster runs no local etcd.
  bool UsesExternalEtcd() const;
  LocalEtcd MutableLocalEtcd() const { return Mutable<LocalEtcd>({"etcd", "local"}); }
  ImageMeta MutableDNS() const { return Mutable<ImageMeta>({"dns"}); }
  // An empty text removes the member.
  void SetImageRepository(std::string_view repository) const;
};

class InitConfiguration : public ObjectView {
 public:
  using ObjectView::ObjectView;
  std::optional<NodeRegistration> FindNodeRegistration() const { return Find<NodeRegistration>({"nodeRegistration"}); }
  NodeRegistration MutableNodeRegistration() const { return Mutable<NodeRegistration>({"nodeRegistration"}); }
  APIEndpoint MutableLocalAPIEndpoint() const { return Mutable<APIEndpoint>({"localAPIEndpoint"}); }
};

class JoinConfiguration : public ObjectView {
 public:
  using ObjectView::ObjectView;
  std::optional<NodeRegistration> FindNodeRegistration() const { return Find<NodeRegistration>({"nodeRegistration"}); }
  NodeRegistration MutableNodeRegistration() const { return Mutable<NodeRegistration>({"nodeRegistration"}); }
  // controlPlane.localAPIEndpoint
  APIEndpoint MutableControlPlaneLocalAPIEndpoint() const {
    return Mutable<APIEndpoint>({"controlPlane", "localAPIEndpoint"});
  }
};

// `KubeadmConfigSpec`: spec.template.spec.kubeadmConfigSpec of a control-plane
// template, spec.template.spec of a worker bootstrap template.
class KubeadmConfigSpec : public ObjectView {
 public:
  using ObjectView::ObjectView;
  std::optional<ClusterConfiguration> FindClusterConfiguration() const {
    return Find<ClusterConfiguration>({"clusterConfiguration"});
  }
  ClusterConfiguration MutableClusterConfiguration() const {
    return Mutable<ClusterConfiguration>({"clusterConfiguration"});
  }
  std::optional<InitConfiguration> FindInitConfiguration() const {
    return Find<InitConfiguration>({"initConfiguration"});
  }
  InitConfiguration MutableInitConfiguration() const { return Mutable<InitConfiguration>({"initConfiguration"}); }
  std::optional<JoinConfiguration> FindJoinConfiguration() const {
    return Find<JoinConfiguration>({"joinConfiguration"});
  }
  JoinConfiguration MutableJoinConfiguration() const { return Mutable<JoinConfiguration>({"joinConfiguration"}); }

  std::vector<std::string> PreKubeadmCommands() const { return ReadStringList(*o_, "preKubeadmCommands"); }
  void AppendPreKubeadmCommands(const std::vector<std::string>& c) const {
    AppendStringList(*o_, "preKubeadmCommands", c);
  }
  void SetPreKubeadmCommands(const std::vector<std::string>& c) const { WriteStringList(*o_, "preKubeadmCommands", c); }
  void AppendPostKubeadmCommands(const std::vector<std::string>& c) const {
    AppendStringList(*o_, "postKubeadmCommands", c);
  }

  void AppendFiles(const std::vector<File>& files) const;
  void SetUsers(const std::vector<User>& users) const;
  // Writes the ntp record anew from servers and enabled; nothing else of the
  // old record stays.
  void SetNTP(const std::vector<std::string>& servers, std::optional<bool> enabled) const;
};

// A KubeadmControlPlaneTemplate (controlplane.cluster.x-k8s.io/v1beta1).
class KubeadmControlPlaneTemplate : public ObjectView {
 public:
  using ObjectView::ObjectView;
  // spec.template.spec
  ObjectView MutableTemplateSpec() const { return Mutable<ObjectView>({"spec", "template", "spec"}); }
  std::optional<KubeadmConfigSpec> FindSpec() const {
    return Find<KubeadmConfigSpec>({"spec", "template", "spec", "kubeadmConfigSpec"});
  }
  KubeadmConfigSpec MutableSpec() const {
    return Mutable<KubeadmConfigSpec>({"spec", "template", "spec", "kubeadmConfigSpec"});
  }
  // Writes spec.template.spec.rolloutBefore anew with certificatesExpiryDays
  // alone: nothing else of the old record stays.
  void SetCertificatesExpiryDays(int64_t days) const;
};

// A KubeadmConfigTemplate (bootstrap.cluster.x-k8s.io/v1beta1).
class KubeadmConfigTemplate : public ObjectView {
 public:
  using ObjectView::ObjectView;
  std::optional<KubeadmConfigSpec> FindSpec() const { return Find<KubeadmConfigSpec>({"spec", "template", "spec"}); }
  KubeadmConfigSpec MutableSpec() const { return Mutable<KubeadmConfigSpec>({"spec", "template", "spec"}); }
};

// The part of a kubeadm template that the bootstrap provider renders into the
// node's user data (the kubeadm config spec), as it stands, whatever its kind;
// nullptr when the template has none. Never creates.
const json::value* FindUserData(const KubeadmControlPlaneTemplate& tpl);
const json::value* FindUserData(const KubeadmConfigTemplate& tpl);

}  // namespace orlan::api
