#include "api/templates.hpp"

namespace orlan::api {
namespace {

ObjectRef Path(ObjectRef ref, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) ref = ref.Child(k);
  return ref;
}

}  // namespace

ObjectRef ObjectRef::Child(std::string_view key) const {
  EnsureObject(Resolve(), key);
  ObjectRef child = *this;
  child.keys_.emplace_back(key);
  return child;
}

json::object& ObjectRef::Resolve() const {
  json::object* o = root_;
  for (const auto& k : keys_) o = &EnsureObject(*o, k);
  return *o;
}

StringMap ReadStringMap(const json::object& parent, std::string_view key) {
  StringMap m;
  if (const json::object* o = FindObject(parent, key)) {
    for (const auto& kv : *o) {
      m.emplace(std::string(kv.key()), kv.value().is_string() ? std::string(kv.value().get_string()) : std::string());
    }
  }
  return m;
}

void WriteStringMap(json::object& parent, std::string_view key, const StringMap& m) {
  if (m.empty()) {
    parent.erase(key);
    return;
  }
  json::object o(parent.storage());
  o.reserve(m.size());
  for (const auto& [k, v] : m) o[k] = v;
  parent[key] = std::move(o);
}

void SetStringMapEntry(json::object& parent, std::string_view key, std::string_view name, std::string_view value) {
  EnsureObject(parent, key)[name] = value;
}

std::vector<std::string> ReadStringList(const json::object& parent, std::string_view key) {
  std::vector<std::string> out;
  if (const json::array* a = FindArray(parent, key)) {
    out.reserve(a->size());
    for (const auto& v : *a) out.emplace_back(v.is_string() ? std::string_view(v.get_string()) : std::string_view());
  }
  return out;
}

void WriteStringList(json::object& parent, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) {
    parent.erase(key);
    return;
  }
  json::array a(parent.storage());
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  parent[key] = std::move(a);
}

void AppendStringList(json::object& parent, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  json::array& a = EnsureArray(parent, key);
  for (const auto& s : items) a.emplace_back(s);
}

void NodeRegistration::SetTaints(const std::vector<Taint>& taints) const {
  json::array a(o_->storage());
  for (const auto& t : taints) a.emplace_back(RecordObject(t, a.storage()));
  (*o_)["taints"] = std::move(a);
}

void NodeRegistration::SetCRISocket(std::string_view socket) const {
  if (socket.empty()) {
    o_->erase("criSocket");
  } else {
    (*o_)["criSocket"] = socket;
  }
}

void NodeRegistration::SetName(std::string_view name) const {
  if (name.empty()) {
    o_->erase("name");
  } else {
    (*o_)["name"] = name;
  }
}

void APIEndpoint::SetAdvertiseAddress(std::string_view address) const {
  if (address.empty()) {
    o_->erase("advertiseAddress");
  } else {
    (*o_)["advertiseAddress"] = address;
  }
}

void ControlPlaneComponent::AppendExtraVolumes(const std::vector<HostPathMount>& volumes) const {
  if (volumes.empty()) return;
  json::array& a = EnsureArray(*o_, "extraVolumes");
  for (const auto& v : volumes) a.emplace_back(RecordObject(v, a.storage()));
}

void ControlPlaneComponent::SetExtraVolumes(const std::vector<HostPathMount>& volumes) const {
  if (volumes.empty()) {
    o_->erase("extraVolumes");
    return;
  }
  json::array a(o_->storage());
  for (const auto& v : volumes) a.emplace_back(RecordObject(v, a.storage()));
  (*o_)["extraVolumes"] = std::move(a);
}

void KubeadmConfigSpec::AppendFiles(const std::vector<File>& files) const {
  if (files.empty()) return;
  json::array& a = EnsureArray(*o_, "files");
  for (const auto& f : files) a.emplace_back(RecordObject(f, a.storage()));
}

size_t KubeadmConfigSpec::FileCount() const {
  const json::array* a = FindArray(*o_, "files");
  return a == nullptr ? 0 : a->size();
}

void KubeadmConfigSpec::AppendUsers(const std::vector<User>& users) const {
  if (users.empty()) return;
  json::array& a = EnsureArray(*o_, "users");
  for (const auto& u : users) a.emplace_back(RecordObject(u, a.storage()));
}

void KubeadmConfigSpec::SetUsers(const std::vector<User>& users) const {
  if (users.empty()) {
    o_->erase("users");
    return;
  }
  json::array a(o_->storage());
  for (const auto& u : users) a.emplace_back(RecordObject(u, a.storage()));
  (*o_)["users"] = std::move(a);
}

void KubeadmConfigSpec::SetNTP(const std::vector<std::string>& servers, std::optional<bool> enabled) const {
  json::object& ntp = *Ensure("ntp");
  WriteStringList(ntp, "servers", servers);
  if (enabled) {
    ntp["enabled"] = *enabled;
  } else {
    ntp.erase("enabled");
  }
}

ObjectView KubeadmControlPlaneTemplate::TemplateSpec() const { return ObjectView(Path(o_, {"spec", "template", "spec"})); }

KubeadmConfigSpec KubeadmControlPlaneTemplate::Spec() const {
  return KubeadmConfigSpec(Path(o_, {"spec", "template", "spec", "kubeadmConfigSpec"}));
}

void KubeadmControlPlaneTemplate::SetCertificatesExpiryDays(int64_t days) const {
  (*Path(o_, {"spec", "template", "spec", "rolloutBefore"}))["certificatesExpiryDays"] = days;
}

KubeadmConfigSpec KubeadmConfigTemplate::Spec() const { return KubeadmConfigSpec(Path(o_, {"spec", "template", "spec"})); }

ObjectView NorvaneClusterTemplate::Spec() const { return ObjectView(Path(o_, {"spec", "template", "spec"})); }

ObjectView NorvaneMachineTemplate::Spec() const { return ObjectView(Path(o_, {"spec", "template", "spec"})); }

}  // namespace orlan::api
